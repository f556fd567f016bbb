// The shell update through operation 1: consent of the firmware and of the
// user, the refusals before any write with their messages, the firmware
// hooks (19h, 1Ah, 1Bh, 49h), the EC-only and partial paths, and the
// completion call that closes the session.
#include "flashdrv/update/update_flow.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flashdrv/update/image.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;
using test::image::Bytes;
namespace img = test::image;

constexpr uint32_t kRom = 0x80000;  // the default virtual part: 8 blocks of 64 KB
constexpr uint32_t kRomBase = 0xFFF80000;
constexpr uint32_t kPage = 0x1000;
const char kPrompt[] = "                Dangerous! Do you want to flash BIOS? (Y/N)\r";
const char kExitByUser[] = "                Exit by user.\r";

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class UpdateFlowTest : public FirmwareTest {
 protected:
  // Boots, opens the log and a flash session, and forgets the firmware calls
  // made so far.
  void Start() {
    Boot();
    log_ = OpenDriverLog(4);
    ASSERT_TRUE(protocol_->InitialSmi());
    Firmware().ClearRecord();
    log_start_ = Log().size();
  }
  std::string Log() { return ReadFile(log_); }
  std::string NewLog() {
    std::string text = Log();
    return log_start_ < text.size() ? text.substr(log_start_) : "";
  }
  // A fresh platform, firmware and log for the next case of a table.
  void Fresh() {
    image_in_pool_ = false;
    driver_.reset();
    firmware_.reset();
    firmware_buffers_.clear();
    if (!log_dir_.empty()) std::filesystem::remove_all(log_dir_);
    platform_.~Platform();
    new (&platform_) vp::Platform();
  }
  // An image of the running model, one version up, in memory the firmware
  // can reach (the partial flash writes from it). Up to ROM size it is the
  // BIOS; a larger one carries an EC part in front of a ROM-sized BIOS. The
  // BIOS bytes sum to 0.
  UINT8 *Image(size_t size = kRom, const std::string &model = "VP-2000") {
    Bytes bios = img::BiosImage(std::min<size_t>(size, kRom), "VP2K.1.00.06", model, 0x40100);
    img::ZeroByteSum(bios, 0x20);
    Bytes image = size > kRom ? img::Filler(size - kRom, 0x61) : Bytes();
    image.insert(image.end(), bios.begin(), bios.end());
    UINT8 *buffer = image_in_pool_ ? Pool(size) : FirmwareBuffer(size);
    memcpy(buffer, image.data(), size);
    return buffer;
  }
  // Operation 1 as the shell utility calls it; fails the test on a hang.
  EFI_STATUS Update(UINT8 *image, UINT32 size) {
    EFI_STATUS status = EFI_ABORTED;
    EXPECT_TRUE(driver_->Run([&] { status = protocol_->ShellUpdate(image, size); })) << "the update hung";
    return status;
  }
  std::vector<uint8_t> Part() const { return firmware_->Flash(); }
  std::vector<std::pair<int, int>> Hooks() const {
    std::vector<std::pair<int, int>> out;
    for (const vp::OemHookCall &c : firmware_->OemHookCalls()) out.emplace_back(c.phase, c.argument);
    return out;
  }
  // The completion calls as {clear CMOS, action, finish value}.
  std::vector<std::vector<int>> Completions() const {
    std::vector<std::vector<int>> out;
    for (const vp::CompletionCall &c : firmware_->Completions())
      out.push_back({c.clear_cmos, c.action, c.finish_value});
    return out;
  }
  std::filesystem::path log_;
  size_t log_start_ = 0;
  bool image_in_pool_ = false;     // as the shell front end allocates it: above 4 GB
  std::vector<int> changed_only_;  // blocks whose new data differs from the part's
};

// ------------------------------------------------------- consent and prompt

struct ConsentCase {
  const char *name;
  std::function<void()> setup;
  EFI_STATUS status;
  size_t consent_calls;  // 19h calls the firmware accepted
  bool prompt;
  bool exit_by_user;
  const char *log;
};

// With Confirm the firmware is asked first; its refusal ends the update as
// done without a prompt or a write, while any answer of the user but Y or y,
// or no answer at all, ends it as failed. Nothing is written either way.
TEST_F(UpdateFlowTest, ConsentOfFirmwareAndUser) {
  auto confirm = [this] { Switch().Confirm = 1; };
  ConsentCase cases[] = {
      {"user answers n",
       [&, this] {
         confirm();
         platform_.PushKey(u'n');
       },
       EFI_UNSUPPORTED, 1, true, true, "<=== FlashROM (Exit by user)\r\n"},
      {"user answers with a function key",
       [&, this] {
         confirm();
         platform_.PushKey(0, 0x0B);
       },
       EFI_UNSUPPORTED, 1, true, true, "<=== FlashROM (Exit by user)\r\n"},
      {"firmware refuses the flash",
       [&, this] {
         confirm();
         Firmware().Config().consent_answer = 0x01;
         platform_.PushKey(u'y');
       },
       EFI_SUCCESS, 5, false, false,
       "<=== SMI_FlashBeforeConfirm (BIOS return error code)\r\n<=== FlashROM (SMI_FlashBeforeConfirm fail)\r\n"
       "===> FunctionsAfterFlash"},
      {"no retries: the firmware is still asked once",
       [&, this] {
         confirm();
         Switch().SMIErrorRetryCount = 0;
         platform_.PushKey(u'n');
       },
       EFI_UNSUPPORTED, 1, true, true, "<=== SMI_FlashBeforeConfirm\r\n"},
      {"firmware without the consent function asks the user",
       [&, this] {
         confirm();
         Firmware().Config().unsupported.insert(0x19);
         platform_.PushKey(u'N');
       },
       EFI_UNSUPPORTED, 0, true, true, "<=== SMI_FlashBeforeConfirm\r\n"},
      {"nobody at the console", [&, this] { confirm(); }, EFI_UNSUPPORTED, 1, true, true,
       "<=== FlashROM (Exit by user)\r\n"},
      {"no console input at all",
       [&, this] {
         confirm();
         platform_.RemoveConsole();
       },
       EFI_UNSUPPORTED, 1, false, false, "<=== FlashROM (Exit by user)\r\n"},
  };
  for (const ConsentCase &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    c.setup();
    std::vector<uint8_t> before = Part();
    UINT8 *image = Image();
    EXPECT_EQ(Update(image, kRom), c.status);
    EXPECT_EQ(Firmware().ConsentRequests(), c.consent_calls);
    EXPECT_EQ(Contains(Console(), kPrompt), c.prompt) << Console();
    EXPECT_EQ(Contains(Console(), kExitByUser), c.exit_by_user);
    EXPECT_TRUE(Contains(NewLog(), c.log)) << NewLog();
    EXPECT_EQ(Part(), before);
    EXPECT_TRUE(Firmware().FlashWrites().empty());
    EXPECT_TRUE(Hooks().empty());
    // Done without a write still closes the session with the final action.
    std::vector<std::vector<int>> completion = {
        {0, c.status == EFI_SUCCESS ? FINISH_ACTION_REBOOT : 0, c.status == EFI_SUCCESS ? FINISH_VALUE_BIOS : 0}};
    EXPECT_EQ(Completions(), completion);
  }
}

// The unanswered prompt gives up after its bound of virtual time, polling
// the keyboard rather than spinning on it.
TEST_F(UpdateFlowTest, UnansweredPromptEndsAfterFiveMinutes) {
  Start();
  Switch().Confirm = 1;
  uint64_t start = platform_.NowNs();
  EXPECT_EQ(Update(Image(), kRom), EFI_UNSUPPORTED);
  uint64_t waited = platform_.NowNs() - start;
  EXPECT_GE(waited, 300ull * 1000000000ull);
  EXPECT_LT(waited, 301ull * 1000000000ull);
}

// The consent request: a page below 16 MB holding 0x00, 0xFF and 98 zero
// bytes, asked up to SMIErrorRetryCount times with the retry delay between.
TEST_F(UpdateFlowTest, ConsentRetriesAndTakesNotSupportedAsYes) {
  Start();
  struct {
    std::vector<uint8_t> answers;
    bool result;
    size_t calls;
  } cases[] = {
      {{0x00}, true, 1},
      {{0x01, 0x01, 0x00}, true, 3},
      {{0x01, 0x01, 0x01, 0x01, 0xEF}, true, 5},
      {{0xEF, 0xEF, 0xEF, 0xEF, 0x01}, false, 5},
  };
  for (auto &c : cases) {
    Firmware().ClearRecord();
    size_t stalls = platform_.Stalls().size();
    Firmware().Config().consent_answer = 0x00;
    Firmware().ScriptStatus(0x19, c.answers);
    {
      NoLeaks no_leaks(platform_);
      EXPECT_EQ(DRV(*driver_, SMI_FlashBeforeConfirm)(), c.result);
    }
    EXPECT_EQ(Firmware().CallCount(0x19), c.calls);
    std::vector<uint64_t> waits;
    for (size_t i = stalls; i < platform_.Stalls().size(); i++) waits.push_back(platform_.Stalls()[i].microseconds);
    EXPECT_EQ(waits, std::vector<uint64_t>(c.answers.back() == 0 ? c.calls - 1 : c.calls, 100));
    Firmware().ClearFaults();
  }
  // The request the model checks for itself.
  Firmware().ClearRecord();
  EXPECT_TRUE(DRV(*driver_, SMI_FlashBeforeConfirm)());
  ASSERT_EQ(Firmware().ConsentRequests(), 1u);
  const vp::VortaCall &call = Firmware().Calls().at(0);
  EXPECT_LT(call.in.Rdi + EFI_PAGE_SIZE, 0x1000001u);
  EXPECT_EQ(call.in.Rdi % EFI_PAGE_SIZE, 0u);
  // A page the driver could not get below 16 MB stops before any call.
  Firmware().ClearRecord();
  platform_.FailPageAllocations(1);
  EXPECT_FALSE(DRV(*driver_, SMI_FlashBeforeConfirm)());
  EXPECT_EQ(Firmware().CallCount(0x19), 0u);
}

// ------------------------------------------------------- refusals

struct RefusalCase {
  const char *name;
  std::function<void()> setup;
  UINT32 size;        // of the caller's image (0: none, the size passed is the ROM's)
  const char *model;  // in the image's version table
  const char *log;
  const char *console;
  std::vector<std::pair<int, int>> hooks;
};

// Every refusal ends the update before a block is written, reports failure,
// and aborts the session without a final action.
TEST_F(UpdateFlowTest, RefusalsBeforeAnyWrite) {
  auto none = [] {};
  RefusalCase cases[] = {
      {"no image", none, 0, "", "<=== RunShellUpdate (Input buffer is NULL)\r\n", "", {}},
      {"image of another size",
       none,
       kRom - 0x10000,
       "VP-2000",
       "<=== LoadFileEx (NewROMFileCheck fail)\r\n<=== RunShellUpdate (Load file fail)\r\n",
       "Error: Size not match!",
       {}},
      {"image of another model",
       none,
       kRom,
       "VP-3000",
       "<=== LoadFileEx (CheckNewRomFVPlatformInfo fail)\r\n<=== RunShellUpdate (Load file fail)\r\n",
       "",
       {}},
      {"EC part larger than the firmware's EC part",
       [this] {
         Switch().UpdateEcWithBios = 1;
         Switch().VORTAVersion = 0x1806;
       },
       kRom + 0x30000,
       "VP-2000",  // 192 KB of EC in front; the part holds 128 KB
       "<=== LoadFileEx (Check EC size fail)\r\n<=== RunShellUpdate (Load file fail)\r\n",
       "",
       {}},
      {"protected area: nothing loaded, no version table",
       [this] { Switch().FlashProtectArea = 1; },
       kRom,
       "VP-2000",
       "<=== LoadFileEx (Flash protect area success)\r\n<=== RunShellUpdate (Get new image info fail)\r\n",
       "",
       {}},
      {"firmware refuses the unchecked model",
       [this] {
         Switch().CheckModelName = 0;
         Firmware().Config().approval_default = 0x01;
       },
       kRom,
       "VP-2000",
       "<=== FlashROM (SMI_SkipModelCheckVerify fail)\r\n<=== RunShellUpdate (Update BIOS Fail!)\r\n",
       "",
       {}},
      {"normal image on a secure platform",
       [this] { Global<BOOLEAN>("SecurePlatform") = TRUE; },
       kRom,
       "VP-2000",
       "<=== FlashROM (Flash normal BIOS on secure platform.)\r\n",
       "It only supports to flash secure BIOS on current platform.\r\nThe image to be updated is not a secure BIOS.\r",
       {}},
      {"OEM hook refuses the flash",
       [this] { Firmware().Config().oem_hook_answer = 0x01; },
       kRom,
       "VP-2000",
       "<=== SMI_OemOdmCustom2 (byBiosReturn != VORTA_SUCCESS)\r\n<=== FlashROM (SMI_OemOdmCustom2 before flash "
       "fail)\r\n",
       "",
       {{1, 0}}},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    c.setup();
    UINT32 size = c.size != 0 ? c.size : kRom;
    UINT8 *image = c.size != 0 ? Image(c.size, c.model) : nullptr;
    std::vector<uint8_t> before = Part();
    EXPECT_EQ(Update(image, size), EFI_UNSUPPORTED);
    EXPECT_TRUE(Contains(NewLog(), c.log)) << NewLog();
    EXPECT_TRUE(Contains(Console(), c.console)) << Console();
    EXPECT_EQ(Hooks(), c.hooks);
    EXPECT_TRUE(Firmware().FlashWrites().empty());
    EXPECT_TRUE(Firmware().EcWrites().empty());
    EXPECT_EQ(Part(), before);
    EXPECT_EQ(Completions(), (std::vector<std::vector<int>>{{0, 0, 0}}));
    EXPECT_EQ(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);
  }
}

// The image buffers go with the first update; a second update in the same
// load is refused instead of writing through a released buffer.
TEST_F(UpdateFlowTest, SecondUpdateWithoutImageBuffersIsRefused) {
  Start();
  Firmware().Config().consent_answer = 0x01;
  Switch().Confirm = 1;
  UINT8 *image = Image();
  EXPECT_EQ(Update(image, kRom), EFI_SUCCESS);
  Switch().UpdateEc = 1;
  EXPECT_EQ(Update(image, kRom), EFI_UNSUPPORTED);
  EXPECT_TRUE(Contains(NewLog(), "<=== RunShellUpdate (Image buffer is NULL)\r\n"));
  EXPECT_TRUE(Firmware().EcWrites().empty());
}

// A secure image the firmware's capsule service refuses: the user learns
// why, nothing is written block by block, and the OEM hook hears the failure.
TEST_F(UpdateFlowTest, SecureCapsuleRefusal) {
  Start();
  Firmware().Config().unsupported.insert(0x48);
  Global<BOOLEAN>("SecurePlatform") = TRUE;
  Global<BOOLEAN>("SecureImage") = TRUE;
  UINT8 *rom = Image();
  Bytes image = img::SecureContainer(Bytes(rom, rom + kRom));
  UINT8 *buffer = FirmwareBuffer(image.size());
  memcpy(buffer, image.data(), image.size());
  EXPECT_EQ(Update(buffer, static_cast<UINT32>(image.size())), EFI_UNSUPPORTED);
  EXPECT_TRUE(Contains(Console(),
                       "The BIOS image to be updated is invalid or\r\r\nonboard BIOS does not support Secure "
                       "Flash.\r"))
      << Console();
  EXPECT_TRUE(Contains(NewLog(), "<=== FlashROM (Invalid image, can't run secure flash)\r\n")) << NewLog();
  EXPECT_EQ(Hooks(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 2}}));
  EXPECT_TRUE(Firmware().FlashWrites().empty());
  EXPECT_EQ(Completions(), (std::vector<std::vector<int>>{{0, 0, 0}}));
}

// A platform.ini text for the secure-platform refusal is printed as it
// stands, a '%' included.
TEST_F(UpdateFlowTest, SecurePlatformRefusalUsesTheMessageTable) {
  Boot();
  std::string ini = "[MessageStringTable]\nMessageStringA00=Signed images only (100%)\\n\n";
  UINT32 ini_size = static_cast<UINT32>(ini.size());
  protocol_->LoadSettings(ini.data(), &ini_size);
  ASSERT_TRUE(protocol_->InitialSmi());
  Global<BOOLEAN>("SecurePlatform") = TRUE;
  EXPECT_EQ(Update(Image(), kRom), EFI_UNSUPPORTED);
  EXPECT_TRUE(Contains(Console(), "Signed images only (100%)\r\n")) << Console();
  EXPECT_EQ(Firmware().CallCount(0x1A), 0u);
}

// ------------------------------------------------------- model-check approval

struct ApprovalCase {
  const char *name;
  std::function<void()> setup;
  uint32_t ec_size;
  bool result;
  std::vector<uint32_t> places;  // of the pages offered, in order
};

// Pages go to the firmware EC first, then BIOS; the first approval ends the
// walk, 0x28 moves on, any other answer refuses. BIOS page j is offered at
// the ROM base + j * 4 KB: on this part of 64 KB blocks that is inside the
// flash-table block holding it, and a table that covers less of the part
// does not shorten the walk.
TEST_F(UpdateFlowTest, SkipModelCheckVerifyWalksThePages) {
  Start();
  auto answers = [this](std::map<uint32_t, uint8_t> by_place, uint8_t fallback = 0x28) {
    return [=, this] {
      Firmware().Config().approval_answers = by_place;
      Firmware().Config().approval_default = fallback;
    };
  };
  auto ec_with_bios = [this] { Switch().UpdateEcWithBios = 1; };
  std::vector<uint32_t> all_bios;
  for (uint32_t at = 0; at < kRom; at += kPage) all_bios.push_back(kRomBase + at);
  ApprovalCase cases[] = {
      {"first page approved", answers({}, 0x00), 0, true, {kRomBase}},
      {"second page approved", answers({{kRomBase + kPage, 0x00}}), 0, true, {kRomBase, kRomBase + kPage}},
      {"first page refused", answers({{kRomBase, 0x01}}), 0, false, {kRomBase}},
      {"not supported counts as approval", answers({}, 0xEF), 0, true, {kRomBase}},
      {"no page approved", answers({}), 0, false, all_bios},
      {"a table of one 64 KB block",
       [&, this] {
         answers({})();
         Global<UINT32>("FlashTableCount") = 1;
       },
       0, false, all_bios},
      {"EC of 4095 bytes sends no EC page",
       [&, this] {
         ec_with_bios();
         answers({}, 0x00)();
       },
       4095,
       true,
       {kRomBase}},
      {"EC pages first",
       [&, this] {
         ec_with_bios();
         answers({{kRomBase, 0x00}})();
       },
       0x2FFF,
       true,
       {0, kPage, kRomBase}},
      {"EC without the EC-with-BIOS switch",
       [&, this] {
         answers({{kRomBase, 0x00}})();
       },
       0x2000,
       true,
       {kRomBase}},
      {"EC-only update", [this] { Switch().UpdateEc = 1; }, 0, false, {}},
      {"EC-only update with progress", [this] { Switch().UpdateEcWithPercentage = 1; }, 0, false, {}},
      {"no retries", [this] { Switch().SMIErrorRetryCount = 0; }, 0, false, {}},
  };
  UINT8 *bios = Global<UINT8 *>("m_pbyNewBiosImage");
  UINT8 *ec = Global<UINT8 *>("m_pbyEcImage");
  for (uint32_t i = 0; i < kRom; i++) bios[i] = static_cast<uint8_t>(i / kPage + 1);
  for (uint32_t i = 0; i < 0x3000; i++) ec[i] = static_cast<uint8_t>(0x80 + i / kPage);
  const FLASH_TABLE_ENTRY *table = Global<FLASH_TABLE_ENTRY[FLASH_TABLE_MAX_ENTRIES]>("FlashTable");
  FUNCTIONAL_SWITCH saved = Switch();
  const UINT32 entries = Global<UINT32>("FlashTableCount");
  ASSERT_EQ(table[1].Address - table[0].Address, 0x10000u);
  for (const ApprovalCase &c : cases) {
    SCOPED_TRACE(c.name);
    Switch() = saved;
    Global<UINT32>("FlashTableCount") = entries;
    Switch().SMIErrorRetryCount = 1;
    c.setup();
    Firmware().ClearRecord();
    EXPECT_EQ(DRV(*driver_, SMI_SkipModelCheckVerify)(kRom, c.ec_size, table, bios, ec), c.result);
    std::vector<uint32_t> places;
    for (const vp::ApprovalPage &page : Firmware().ApprovalPages()) {
      places.push_back(page.place);
      // The page's data is the image's (or the EC image's) page for that place.
      const UINT8 *expected = page.place >= kRomBase ? bios + (page.place - kRomBase) : ec + page.place;
      EXPECT_EQ(0, memcmp(page.data.data(), expected, kPage)) << std::hex << page.place;
    }
    EXPECT_EQ(places, c.places);
  }
  // Each page gets up to SMIErrorRetryCount attempts, with the delay after each.
  Switch() = saved;
  Switch().SMIErrorRetryCount = 3;
  Firmware().Config().approval_answers = {{kRomBase + kPage, 0x00}};
  Firmware().Config().approval_default = 0x28;
  Firmware().ClearRecord();
  size_t stalls = platform_.Stalls().size();
  EXPECT_TRUE(DRV(*driver_, SMI_SkipModelCheckVerify)(kRom, 0, table, bios, ec));
  EXPECT_EQ(Firmware().CallCount(0x1B), 4u);
  EXPECT_EQ(platform_.Stalls().size() - stalls, 3u);
}

// ------------------------------------------------------- factory copy restore

TEST_F(UpdateFlowTest, FactoryCopyRestore) {
  Start();
  struct {
    const char *name;
    std::function<void()> setup;
    bool result;
    size_t calls;
    const char *log;
  } cases[] = {
      {"restored", [] {}, true, 1, "<=== SMI_FactoryCopyRestore\r\n"},
      {"type not known", [this] { Firmware().Config().factory_restore_status = 0x8001; }, false, 1,
       "<=== SMI_FactoryCopyRestore (BIOS cannot recognize the new type)\r\n"},
      {"other status bits", [this] { Firmware().Config().factory_restore_status = 0x7FFF; }, true, 1,
       "<=== SMI_FactoryCopyRestore\r\n"},
      {"refused on every try", [this] { Firmware().FailAlways(0x49, 0x01); }, false, 5,
       "<=== SMI_FactoryCopyRestore (byBiosReturn != VORTA_SUCCESS)\r\n"},
      {"refused once", [this] { Firmware().ScriptStatus(0x49, {0x01}); }, true, 2, "<=== SMI_FactoryCopyRestore\r\n"},
      {"no retries", [this] { Switch().SMIErrorRetryCount = 0; }, false, 0,
       "<=== SMI_FactoryCopyRestore (byBiosReturn != VORTA_SUCCESS)\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Switch().SMIErrorRetryCount = 5;
    Firmware().Config().factory_restore_status = 0;
    Firmware().ClearFaults();
    Firmware().ClearRecord();
    c.setup();
    size_t from = Log().size();
    {
      NoLeaks no_leaks(platform_);
      EXPECT_EQ(DRV(*driver_, SMI_FactoryCopyRestore)(), c.result);
    }
    EXPECT_EQ(Firmware().CallCount(0x49), c.calls);
    EXPECT_TRUE(Contains(Log().substr(from), c.log)) << Log().substr(from);
  }
  // The model took the request only when it was well formed, below 4 GB.
  Switch().SMIErrorRetryCount = 5;
  Firmware().ClearFaults();
  Firmware().ClearRecord();
  EXPECT_TRUE(DRV(*driver_, SMI_FactoryCopyRestore)());
  EXPECT_EQ(Firmware().FactoryRestores(), 1u);
  EXPECT_LT(Firmware().Calls().at(0).in.Rcx, vp::kFourGb);
}

// The firmware model refuses hook requests that a real firmware refuses.
TEST_F(UpdateFlowTest, FirmwareChecksHookRequests) {
  Start();
  uint8_t *low = FirmwareBuffer(kPage);  // below 4 GB, above 16 MB
  auto *pool = Pool(kPage);              // above 4 GB
  EFI_PHYSICAL_ADDRESS page16 = 0xFFFFFF;
  ASSERT_EQ(platform_.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &page16), EFI_SUCCESS);
  uint8_t *below16 = vp::Phys(page16);
  memset(below16, 0, kPage);
  below16[1] = 0xFF;
  auto status = [](UINT32 eax) { return static_cast<uint8_t>(eax); };
  EXPECT_EQ(status(DRV(*driver_, VortaStub19h)(page16)), vp::kVortaSuccess);
  EXPECT_EQ(status(DRV(*driver_, VortaStub19h)(reinterpret_cast<UINTN>(low))), vp::kVortaBadBuffer);
  below16[1] = 0xFE;
  EXPECT_EQ(status(DRV(*driver_, VortaStub19h)(page16)), vp::kVortaBadRequest);
  below16[1] = 0xFF;
  below16[99] = 1;
  EXPECT_EQ(status(DRV(*driver_, VortaStub19h)(page16)), vp::kVortaBadRequest);

  memset(low, 0x11, kPage);
  EXPECT_EQ(status(DRV(*driver_, VortaStub1Bh)(kPage, reinterpret_cast<UINTN>(low), kRomBase)), vp::kVortaSuccess);
  EXPECT_EQ(status(DRV(*driver_, VortaStub1Bh)(0x800, reinterpret_cast<UINTN>(low), kRomBase)), vp::kVortaBadRequest);
  if (vp::kPoolAboveFourGb) {  // pool lies out of a 32-bit firmware's reach, whole or cut
    EXPECT_EQ(status(DRV(*driver_, VortaStub1Bh)(kPage, reinterpret_cast<UINTN>(pool), kRomBase)), vp::kVortaBadBuffer);
    EXPECT_EQ(status(DRV(*driver_, VortaStub1Bh)(kPage, reinterpret_cast<UINTN>(pool) & 0xFFFFFFFF, kRomBase)),
              vp::kVortaBadBuffer);
  }
  EXPECT_EQ(status(DRV(*driver_, VortaStub1Bh)(kPage, reinterpret_cast<UINTN>(low), kRomBase + 0x800)),
            vp::kVortaOutOfRange);
  EXPECT_EQ(status(DRV(*driver_, VortaStub1Bh)(kPage, reinterpret_cast<UINTN>(low), 0x20000)), vp::kVortaOutOfRange);
  EXPECT_EQ(Firmware().ApprovalPages().size(), 1u);

  memset(low, 0, 16);
  memcpy(low, "$RDI", 4);
  low[4] = 16;
  low[8] = 4;
  low[9] = 0xFE;
  EXPECT_EQ(status(DRV(*driver_, VortaStub49h)(reinterpret_cast<UINTN>(low))), vp::kVortaSuccess);
  low[4] = 13;
  EXPECT_EQ(status(DRV(*driver_, VortaStub49h)(reinterpret_cast<UINTN>(low))), vp::kVortaBadRequest);
  low[4] = 16;
  low[9] = 0xFF;
  EXPECT_EQ(status(DRV(*driver_, VortaStub49h)(reinterpret_cast<UINTN>(low))), vp::kVortaBadRequest);
  memcpy(pool, low, 16);
  pool[9] = 0xFE;
  if (vp::kPoolAboveFourGb) {
    EXPECT_EQ(status(DRV(*driver_, VortaStub49h)(reinterpret_cast<UINTN>(pool))), vp::kVortaBadBuffer);
  }
  FreePool(pool);
  platform_.BootServices()->FreePages(page16, 1);
}

// ------------------------------------------------------- whole updates

struct WholeUpdateCase {
  const char *name;
  std::function<void()> setup;
  UINT32 size;  // of the caller's image
  EFI_STATUS status;
  std::vector<std::vector<int>> completions;
  std::vector<std::pair<int, int>> hooks;
  const char *log;
};

// Operation 1 from the caller's image to the completion call: which path
// runs, what the OEM hook hears, and the finish value that tells the
// firmware what was flashed (1 BIOS, 2 partial, 0 EC; abort after failure).
TEST_F(UpdateFlowTest, WholeUpdatesAndTheirCompletion) {
  auto partial = [this] {
    Switch().UpdateFSA = 1;
    Switch().UpdateOffset = 0x10000;
    Switch().UpdateSize = 0x10000;
    Switch().UpdateAddress = kRomBase + 0x10000;
  };
  WholeUpdateCase cases[] = {
      {"BIOS",
       [] {},
       kRom,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "Flash Completed\r\n<=== FlashROM\r\n"},
      {"BIOS with shutdown and CMOS clear",
       [this] {
         Switch().Shutdown = 1;
         Switch().ClearCMOS = 1;
       },
       kRom,
       EFI_SUCCESS,
       {{1, FINISH_ACTION_SHUTDOWN, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "<=== RunShellUpdate\r\n"},
      {"BIOS write fails",
       [this] { Firmware().FailAlways(0x15, 0x84); },
       kRom,
       EFI_UNSUPPORTED,
       {{0, 0, 0}},
       {{1, 0}, {2, 2}},
       "<=== RunShellUpdate (Update BIOS Fail!)\r\n"},
      {"confirmed by the user",
       [this] {
         Switch().Confirm = 1;
         platform_.PushKey(u'y');
       },
       kRom,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "Flash Completed\r\n"},
      {"model not checked, approved by the firmware",
       [this] { Switch().CheckModelName = 0; },
       kRom,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "Flash Completed\r\n"},
      {"partial",
       partial,
       kRom,
       EFI_SUCCESS,
       {{0, 0, FINISH_VALUE_PARTIAL}, {0, FINISH_ACTION_REBOOT, FINISH_VALUE_PARTIAL}},
       {{1, 0}, {2, 1}},
       "<=== UpdateFSAMain\r\n<=== RunShellUpdate (Update FSA)\r\n"},
      {"partial from an image in pool",
       [&, this] {
         partial();
         image_in_pool_ = true;
       },
       kRom,
       EFI_SUCCESS,
       {{0, 0, FINISH_VALUE_PARTIAL}, {0, FINISH_ACTION_REBOOT, FINISH_VALUE_PARTIAL}},
       {{1, 0}, {2, 1}},
       "<=== UpdateFSAMain\r\n<=== RunShellUpdate (Update FSA)\r\n"},
      {"BIOS from an image in pool",
       [this] { image_in_pool_ = true; },
       kRom,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "Flash Completed\r\n<=== FlashROM\r\n"},
      {"partial outside the part",
       [&, this] {
         partial();
         Switch().UpdateAddress = kRomBase - 0x10000;
       },
       kRom,
       EFI_UNSUPPORTED,
       {{0, 0, 0}, {0, 0, 0}},
       {},
       "<=== UpdateFSAMain (NewFSACheck fail)\r\n"},
      {"partial refused by the user",
       [&, this] {
         partial();
         Switch().Confirm = 1;
         platform_.PushKey(u'n');
       },
       kRom,
       EFI_UNSUPPORTED,
       {{0, 0, 0}, {0, 0, 0}},
       {},
       "<=== UpdateFSAMain (Flash ROM fail)\r\n"},
      {"EC only",
       [this] { Switch().UpdateEc = 1; },
       0x10000,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_EC}},
       {},
       "<=== RunShellUpdate (EcForceFlash)\r\n"},
      {"EC only with progress",
       [this] { Switch().UpdateEcWithPercentage = 1; },
       0x10000,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_EC}},
       {},
       "<=== RunShellUpdate (EcForceFlashWithPercentage)\r\n"},
      {"EC with the BIOS",
       [this] { Switch().UpdateEcWithBios = 1; },
       kRom + 0x10000,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "<=== EcForceFlash\r\n<=== FunctionsAfterFlash\r\n"},
      {"EC with the BIOS, with progress",
       [this] { Switch().UpdateEcWithBiosAndPercentage = 1; },
       kRom + 0x10000,
       EFI_SUCCESS,
       {{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}},
       {{1, 0}, {2, 1}},
       "<=== EcForceFlashWithPercentage\r\n<=== FunctionsAfterFlash\r\n"},
      {"EC with the BIOS fails after the BIOS",
       [this] {
         Switch().UpdateEcWithBios = 1;
         Firmware().FailAlways(0x20, 0x84);
       },
       kRom + 0x10000,
       EFI_UNSUPPORTED,
       {{0, 0, 0}},
       {{1, 0}, {2, 1}},
       "<=== FunctionsAfterFlash (Update EC fail)\r\n<=== RunShellUpdate (FunctionsAfterFlash Fail!)\r\n"},
  };
  for (const WholeUpdateCase &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    c.setup();
    UINT32 size = c.size;
    bool ec_only = Switch().UpdateEc || Switch().UpdateEcWithPercentage;
    UINT8 *image = ec_only ? FirmwareBuffer(size) : Image(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image) >= vp::kFourGb, image_in_pool_ && vp::kPoolAboveFourGb);
    for (UINT32 i = 0; ec_only && i < size; i++) image[i] = static_cast<UINT8>(i * 13);
    std::vector<uint8_t> before = Part();
    EXPECT_EQ(Update(image, size), c.status);
    EXPECT_TRUE(Contains(NewLog(), c.log)) << NewLog();
    EXPECT_EQ(Hooks(), c.hooks);
    EXPECT_EQ(Completions(), c.completions);
    // The EC-only and partial paths never load or check a BIOS image.
    EXPECT_EQ(Contains(NewLog(), "===> LoadFileEx"), !ec_only && !Switch().UpdateFSA);
    std::vector<uint8_t> after = Part();
    bool bios_written = Contains(c.log, "Update EC fail");  // the EC failed after the BIOS
    if ((c.status != EFI_SUCCESS && !bios_written) || ec_only) {
      // Nothing of the BIOS part was changed (a failed write changes nothing
      // on the model's part).
      EXPECT_EQ(after, before);
    } else if (Switch().UpdateFSA) {
      // Only the partial range, from the caller's image at UpdateOffset.
      EXPECT_TRUE(std::equal(after.begin() + 0x10000, after.begin() + 0x20000, image + 0x10000));
      EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x10000, before.begin()));
      EXPECT_TRUE(std::equal(after.begin() + 0x20000, after.end(), before.begin() + 0x20000));
    } else {
      // The whole BIOS: the image behind any EC part.
      const UINT8 *bios = image + (size - kRom);
      EXPECT_TRUE(std::equal(after.begin(), after.end(), bios));
    }
    // The EC part holds the EC image: the whole input of an EC-only update,
    // else what stood in front of the BIOS.
    size_t ec_bytes = ec_only ? size : size - std::min(size, kRom);
    if (ec_bytes != 0 && c.status == EFI_SUCCESS && !Contains(c.log, "Update EC fail")) {
      ASSERT_FALSE(Firmware().EcWrites().empty());
      EXPECT_TRUE(std::equal(image, image + ec_bytes, Firmware().EcPart().begin()));
    }
  }
}

// ------------------------------------------------------- the part after operation 1

struct PartCase {
  const char *name;
  std::function<void()> setup;
  bool rbu;  // the caller's image is the BIOS in an RBU container
  EFI_STATUS status;
  size_t changed_blocks;  // that a successful update writes
};

// What operation 1 leaves on the part: on success the new BIOS with the
// block SMIs at their floor (a compare read of every block, a write and a
// verify read of every changed one); after a refused write, a failed verify
// or a power cut every block holds entirely old or entirely new data (the
// block the power cut hit may also be erased), the update reports failure
// and the completion call aborts. Either way nothing is leaked.
TEST_F(UpdateFlowTest, WholeUpdatePartStateAndSmiFloor) {
  const size_t blocks = kRom / 0x10000;
  PartCase cases[] = {
      {"every block changed", [] {}, false, EFI_SUCCESS, blocks},
      {"RBU container", [] {}, true, EFI_SUCCESS, blocks},
      // The PFAT probe still asks once and hears there is no such service.
      {"no retries", [this] { Switch().SMIErrorRetryCount = 0; }, false, EFI_SUCCESS, blocks},
      {"two blocks changed",
       [this] {
         changed_only_ = {2, 5};
       },
       false, EFI_SUCCESS, 2},
      {"third write refused", [this] { Firmware().FailWrites(100, vp::kVortaDeviceError, 2); }, false, EFI_UNSUPPORTED,
       0},
      {"second block fails its verify",
       [this] {
         Switch().VerifyErrorRetryCount = 0;
         Firmware().CorruptReads(1, 3);  // compare, verify, compare, then the verify of block 1
       },
       false, EFI_UNSUPPORTED, 0},
      {"power cut at the fourth write", [this] { Firmware().PowerCutAtWrite(4); }, false, EFI_UNSUPPORTED, 0},
  };
  for (const PartCase &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    changed_only_.clear();
    c.setup();
    std::vector<uint8_t> before = Part();
    UINT8 *bios = Image();
    // Blocks not listed as changed already hold the new data.
    if (!changed_only_.empty()) {
      std::vector<uint8_t> part(bios, bios + kRom);
      for (int b : changed_only_) std::copy_n(before.begin() + b * 0x10000, 0x10000, part.begin() + b * 0x10000);
      Firmware().Flash() = before = part;
    }
    Bytes rbu = c.rbu ? img::RbuImage(Bytes(bios, bios + kRom)) : Bytes();
    UINT8 *image = c.rbu ? FirmwareBuffer(rbu.size()) : bios;
    if (c.rbu) memcpy(image, rbu.data(), rbu.size());
    UINT32 size = c.rbu ? static_cast<UINT32>(rbu.size()) : kRom;
    size_t pool = platform_.PoolBlocksInUse(), pages = platform_.PagesInUse();
    EXPECT_EQ(Update(image, size), c.status);
    // The update gives back its image buffers, and nothing else stays behind.
    EXPECT_EQ(platform_.PoolBlocksInUse(), pool);
    EXPECT_EQ(platform_.PagesInUse(),
              pages - EFI_SIZE_TO_PAGES(NEW_BIOS_IMAGE_BYTES) - EFI_SIZE_TO_PAGES(EC_IMAGE_BYTES));
    std::vector<uint8_t> after = Part();
    if (c.status == EFI_SUCCESS) {
      EXPECT_TRUE(std::equal(after.begin(), after.end(), bios));
      EXPECT_EQ(Firmware().CallCount(0x15), c.changed_blocks);
      EXPECT_EQ(Firmware().CallCount(0x14), blocks + c.changed_blocks);
      EXPECT_EQ(Completions(), (std::vector<std::vector<int>>{{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}}));
      continue;
    }
    size_t new_blocks = 0;
    for (size_t b = 0; b < blocks; b++) {
      auto from = after.begin() + b * 0x10000, to = from + 0x10000;
      bool is_new = std::equal(from, to, bios + b * 0x10000);
      bool is_old = std::equal(from, to, before.begin() + b * 0x10000);
      bool erased = std::all_of(from, to, [](uint8_t v) { return v == 0xFF; });
      EXPECT_TRUE(is_new || is_old || (Firmware().PoweredOff() && erased)) << "block " << b;
      new_blocks += is_new;
    }
    EXPECT_GT(new_blocks, 0u);  // failed part-way, after some blocks were written
    // The OEM hook hears of the failure and the completion call aborts; a
    // platform without power answers neither.
    if (!Firmware().PoweredOff())
      EXPECT_EQ(Hooks().back(), (std::pair<int, int>{OEM_HOOK_AFTER_FLASH, OEM_HOOK_AFTER_FAILURE}));
    std::vector<std::vector<int>> abort = {{0, 0, 0}};
    EXPECT_EQ(Completions(), Firmware().PoweredOff() ? std::vector<std::vector<int>>{} : abort);
  }
}

// Region updates through operation 1 on the built-in board (descriptor
// 0-4 KB, GbE 4-12 KB, ME 12-256 KB, BIOS 256-512 KB): with the BIOS region
// selected, from a whole image or from the region alone, only the BIOS
// region's blocks are written and the rest of the part keeps its contents.
TEST_F(UpdateFlowTest, BiosRegionUpdate) {
  constexpr uint32_t kBiosRegion = 0x40000, kBiosBytes = 0x40000;
  const struct {
    const char *name;
    uint32_t from, size;  // the part of the new whole image the caller passes
  } cases[] = {{"whole image", 0, kRom}, {"BIOS region alone", kBiosRegion, kBiosBytes}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    Switch().Bios = 1;
    std::vector<uint8_t> before = Part();
    Bytes whole(before.begin(), before.end());
    for (uint32_t i = 0x1000; i < kRom; i++) whole[i] ^= 0x5A;  // every region but the descriptor changes
    img::PutBvdt(whole, kBiosRegion + 0x200, "VP2K.1.00.06", "VP-2000");
    // The ROM the driver checks, the new region over the current part when
    // only the region comes, sums to 0.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < kRom; i++) sum += i < c.from ? before[i] : whole[i];
    whole[kBiosRegion + 0x20] -= sum;
    UINT8 *image = FirmwareBuffer(c.size);
    memcpy(image, whole.data() + c.from, c.size);
    EXPECT_EQ(Update(image, c.size), EFI_SUCCESS) << NewLog();
    std::vector<uint32_t> written;
    for (const vp::FlashWrite &w : Firmware().FlashWrites()) written.push_back(w.address);
    EXPECT_EQ(written,
              (std::vector<uint32_t>{kRomBase + 0x40000, kRomBase + 0x50000, kRomBase + 0x60000, kRomBase + 0x70000}));
    std::vector<uint8_t> after = Part();
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kBiosRegion, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + kBiosRegion, after.end(), whole.begin() + kBiosRegion));
  }
}

// A PFAT image: the BIOS data (N blocks of D bytes), the header with one
// C-byte record per block, and the certificate with one B-byte signature per
// block and the 32-bit sum of all image bytes (taken with the field as 0).
Bytes PfatImage(const Bytes &bios, uint32_t block_bytes, bool checksum_valid = true) {
  const uint32_t blocks = static_cast<uint32_t>(bios.size() / block_bytes), record = 0x10, signature = 0x20;
  Bytes image = bios;
  size_t header = image.size();
  image.resize(header + 0x20 + blocks * record);
  img::Put(image, header, "$PFATHDR");
  img::Put32(image, header + 0x0C, blocks);
  img::Put32(image, header + 0x10, record);
  img::Put32(image, header + 0x14, block_bytes);
  for (uint32_t i = 0; i < blocks * record; i++) image[header + 0x20 + i] = static_cast<uint8_t>(0x30 + i);
  size_t certificate = image.size();
  image.resize(certificate + 0x20 + blocks * signature);
  img::Put(image, certificate, "$PFATCER");
  img::Put32(image, certificate + 0x10, signature);
  for (uint32_t i = 0; i < blocks * signature; i++) image[certificate + 0x20 + i] = static_cast<uint8_t>(0x80 + i);
  uint32_t sum = 0;
  for (uint8_t b : image) sum += b;
  img::Put32(image, certificate + 0x14, checksum_valid ? sum : sum + 1);
  return image;
}

struct PfatCase {
  const char *name;
  std::function<void(Bytes &, vp::PfatServiceConfig &)> edit;
  EFI_STATUS status;
  std::vector<std::pair<int, int>> hooks;
  const char *console;
};

// A platform with the PFAT service takes only a signed, intact PFAT image,
// block by block through the service; its refusals are reported by cause,
// and the OEM hook hears how the write ended.
TEST_F(UpdateFlowTest, PfatUpdate) {
  const std::pair<int, int> before{1, 0}, success{2, 1}, failure{2, 2};
  PfatCase cases[] = {
      {"signed image",
       [](Bytes &, vp::PfatServiceConfig &) {},
       EFI_SUCCESS,
       {before, success},
       "PFAT updating    100 %"},
      {"image without PFAT header",
       [](Bytes &i, vp::PfatServiceConfig &) { i.resize(kRom); },
       EFI_UNSUPPORTED,
       {before, failure},
       "Error : It only supports to flash signed PFAT image on current platform.\r\r\nThe image to be updated is not a "
       "PFAT image.\r"},
      {"sum does not match",
       [](Bytes &i, vp::PfatServiceConfig &) { i = PfatImage(Bytes(i.begin(), i.begin() + kRom), 0x10000, false); },
       EFI_UNSUPPORTED,
       {before, failure},
       "Error : PFAT image NOT valid.\r"},
      {"header without certificate",
       [](Bytes &i, vp::PfatServiceConfig &) { memcpy(&i[i.size() - 0x20 - 8 * 0x20], "$PFATXXX", 8); },
       EFI_UNSUPPORTED,
       {},
       "Error: PFAT is not signed\r\n"},
      {"announcement refused",
       [this](Bytes &, vp::PfatServiceConfig &p) {
         Switch().SMIErrorRetryCount = 1;  // one attempt of 41h: the refusal stands
         p.fail_announce_at = 1;
       },
       EFI_UNSUPPORTED,
       {before, failure},
       "Error : PFAT interface error.\r"},
      {"transfer refused",
       [this](Bytes &, vp::PfatServiceConfig &) { Firmware().FailAlways(0x42, 0x84); },
       EFI_UNSUPPORTED,
       {before, failure},
       "Error : PFAT write error.\r"},
      {"error word not delivered",
       [this](Bytes &, vp::PfatServiceConfig &p) {
         Switch().SMIErrorRetryCount = 1;  // one attempt of 41h: the refusal stands
         p.fail_query_at = 0;
       },
       EFI_UNSUPPORTED,
       {before, failure},
       "VORTA : Extra Data communcation error in SMI!\r"},
      {"block refused by the part",
       [](Bytes &, vp::PfatServiceConfig &p) { p.error_words[2] = 0x00000000DEADBEEFull; },
       EFI_UNSUPPORTED,
       {before, failure},
       "Error : PFAT update failed.\r\r\nError code : 0x00000000DEADBEEF\r"},
  };
  for (const PfatCase &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    UINT8 *rom = Image();
    Bytes bios(rom, rom + kRom);
    Bytes image = PfatImage(bios, 0x10000);
    vp::PfatServiceConfig service;
    c.edit(image, service);
    service.image = image;
    service.base = kRomBase;
    Firmware().Config().pfat = service;
    UINT8 *buffer = FirmwareBuffer(image.size());
    memcpy(buffer, image.data(), image.size());
    std::vector<uint8_t> part = Part();
    EXPECT_EQ(Update(buffer, static_cast<UINT32>(image.size())), c.status);
    EXPECT_TRUE(Contains(Console(), c.console)) << Console();
    EXPECT_EQ(Hooks(), c.hooks);
    EXPECT_TRUE(Firmware().FlashWrites().empty());  // never the block write
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(Part(), bios);
      EXPECT_EQ(Completions(), (std::vector<std::vector<int>>{{0, FINISH_ACTION_REBOOT, FINISH_VALUE_BIOS}}));
    } else {
      EXPECT_EQ(Completions(), (std::vector<std::vector<int>>{{0, 0, 0}}));
    }
  }
}

// An RBU container whose CRCs do not hold is refused before anything else:
// no image load, no firmware hook, no write.
TEST_F(UpdateFlowTest, RbuImageWithBrokenCrcIsRefusedFirst) {
  Start();
  UINT8 *rom = Image();
  Bytes image = img::RbuImage(Bytes(rom, rom + kRom));
  image[0x1000] ^= 0x01;
  UINT8 *buffer = FirmwareBuffer(image.size());
  memcpy(buffer, image.data(), image.size());
  EXPECT_EQ(Update(buffer, static_cast<UINT32>(image.size())), EFI_UNSUPPORTED);
  EXPECT_TRUE(Contains(NewLog(), "<=== RunShellUpdate (RBU image check fail)\r\n")) << NewLog();
  EXPECT_FALSE(Contains(NewLog(), "===> LoadFileEx"));
  EXPECT_TRUE(Hooks().empty());
  EXPECT_TRUE(Firmware().FlashWrites().empty());
  EXPECT_EQ(Completions(), (std::vector<std::vector<int>>{{0, 0, 0}}));
}

}  // namespace
