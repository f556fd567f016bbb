// Image primitives: the byte search and sum, the version data table, the ROM
// read, the query options, the new-image check and its container forms, the
// partial-flash arguments, and the secure image test, through the protocol
// where an operation reaches them.
#include "flashdrv/update/image.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flashdrv/update/image_check.h"
#include "flashdrv/update/secure.h"
#include "flashdrv/update/update_flow.h"
#include "tests/support/descriptor_builder.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;
using test::image::Bytes;
namespace img = test::image;

// 0x80000 is 524288 bytes. It is both the ROM size passed to NewROMFileCheck and the size a
// size-only onboard read reports.
constexpr uint32_t kRom = 0x80000;  // the default virtual part: 8 blocks of 64 KB

// Tests match log and console lines as substrings, so other text the driver writes around them
// does not affect the result.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Adds driver-log capture to FirmwareTest, plus accessors for the driver globals that hold the
// caller's input and the images the checks copy out of it.
class ImageTest : public FirmwareTest {
 protected:
  // Level 4 of the driver log is opened only after Boot. Tests that read the log must use this
  // instead of Boot, or log_ stays empty.
  void BootWithLog() {
    Boot();
    log_ = OpenDriverLog(4);
  }
  // Reads the whole log file on each call. Tests take its size before an operation and pass it to
  // LogSince to see only what that operation wrote.
  std::string Log() { return ReadFile(log_); }
  std::string LogSince(size_t from) {
    std::string text = Log();
    // An offset at or past the end gives an empty string: a 100-byte log read from 100 gives "",
    // so Contains then fails rather than throwing.
    return from < text.size() ? text.substr(from) : "";
  }
  // The caller's image of the running update.
  void SetInput(Bytes &image) {
    // Only the vector's data pointer is stored, so the Bytes must stay alive and unresized until
    // the driver call that reads InputImage returns.
    Global<UINT8 *>("InputImage") = image.data();
    Global<UINT32>("InputImageSize") = static_cast<UINT32>(image.size());
  }
  // Copies the first size bytes of the driver's 16 MB new-image buffer, so a comparison is not
  // affected by a later case reusing that buffer.
  Bytes NewImage(size_t size) {
    UINT8 *buffer = Global<UINT8 *>("m_pbyNewBiosImage");
    return Bytes(buffer, buffer + size);
  }
  // Same for the EC buffer. A size of 0 gives an empty vector, which the tests compare against an
  // empty expected range.
  Bytes EcImage(size_t size) {
    UINT8 *buffer = Global<UINT8 *>("m_pbyEcImage");
    return Bytes(buffer, buffer + size);
  }
  std::filesystem::path log_;
};

// ---------------------------------------------------------------- search

size_t ByteScan(const Bytes &data, const Bytes &pattern) {
  // The reference search for the driver's FindPattern. It returns the first matching offset, or
  // 0xFFFFFFFF, the value the driver stores in its output when nothing is found.
  if (pattern.size() > data.size()) return 0xFFFFFFFF;
  // Tries each start i at which the whole pattern fits. For data of 5 bytes and a pattern of 3, i
  // runs over 0, 1 and 2.
  for (size_t i = 0; i + pattern.size() <= data.size(); i++)
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + i)) return i;
  return 0xFFFFFFFF;
}

// The word-wise search gives the byte scan's answer for every alignment,
// length and position, including partial matches that share first or last
// bytes with the pattern, matches at the very end, and data shorter than the pattern.
TEST_F(ImageTest, FindPatternGivesTheByteScansAnswer) {
  // LoadDriver without Boot is enough, since the search and sum routines are called directly and
  // need no firmware session.
  LoadDriver();
  // A fixed seed makes each failing round number repeat on every run.
  std::mt19937 random(7);
  auto find = DRV(*driver_, FindPattern);
  for (int round = 0; round < 4000; round++) {
    // Length 0 to 79, so empty data and data shorter than the pattern both occur.
    size_t length = random() % 80;
    // Pattern length 1 to 9; an empty pattern is never tried.
    size_t pattern_length = 1 + random() % 9;
    // A small alphabet makes near-matches and repeats frequent.
    Bytes data(length + 16), pattern(pattern_length);
    for (auto &b : pattern) b = "$ABZ"[random() % 4];
    for (auto &b : data) b = "$ABZ"[random() % 4];
    // The 16 spare bytes keep offset + length within data: 15 + 79 is below 79 + 16.
    size_t offset = random() % 16;  // the data need not be aligned
    Bytes view(data.begin() + offset, data.begin() + offset + length);
    // Preset to a value neither answer can take, so a driver that leaves found unwritten on a miss
    // fails the comparison.
    UINT32 found = 0x1234;
    BOOLEAN result = find(data.data() + offset, length, pattern.data(), pattern_length, &found);
    size_t expected = ByteScan(view, pattern);
    // Compared on misses too, so the driver must write 0xFFFFFFFF when there is no match, not just
    // return FALSE.
    ASSERT_EQ(found, expected) << "round " << round;
    // The return value must be TRUE exactly when the reference finds a position.
    ASSERT_EQ(result, expected != 0xFFFFFFFF);
  }
  // The pattern as the last bytes of 16 MB; a pattern longer than the data.
  Bytes big = img::Filler(0x1000000);
  // Placed at size - 5, so the marker's last byte is the buffer's last byte, the final position a
  // scan may test.
  img::Put(big, big.size() - 5, "$BVDT");
  UINT32 found = 0;
  EXPECT_TRUE(DRV(*driver_, FindBvdt)(big.data(), big.size(), &found));
  EXPECT_EQ(found, big.size() - 5);
  // Four bytes cannot hold the five-byte marker. The search fails and still sets found to the miss
  // value.
  EXPECT_FALSE(DRV(*driver_, FindBvdt)(big.data(), 4, &found));
  EXPECT_EQ(found, 0xFFFFFFFFu);
}

TEST_F(ImageTest, ByteSumGivesTheSumOfEveryByte) {
  LoadDriver();
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 random(3);
  Bytes data(70000);
  for (auto &b : data) b = static_cast<uint8_t>(random());
  // Lengths around the word size and the lanes' fold, at every alignment.
  for (size_t length : {0, 1, 7, 8, 9, 1023, 1024, 1025, 2048 + 3, 69990}) {
    // Offsets 0 to 7 start the data at each position within an 8-byte word. Length 69990 at offset
    // 7 ends at 69997, inside the 70000 bytes.
    for (size_t offset = 0; offset < 8; offset++) {
      Bytes part(data.begin() + offset, data.begin() + offset + length);
      // img::ByteSum over a copy of the same bytes is the reference. Length 0 checks that an empty
      // range sums to nothing.
      ASSERT_EQ(DRV(*driver_, ImageByteSum)(data.data() + offset, length), img::ByteSum(part)) << length;
    }
  }
  Bytes ones(0x1000000, 0xFF);  // the largest lane values over a whole 16 MB buffer
  // 0x1000000 bytes of 0xFF sum to 0xFF000000, still below 2^32. Replacing one byte with 0x12
  // lowers that by 0xED, so the result is not a simple multiple.
  ones[5] = 0x12;
  EXPECT_EQ(DRV(*driver_, ImageByteSum)(ones.data(), ones.size()), img::ByteSum(ones));
}

// ------------------------------------------------------ version data table

TEST_F(ImageTest, NewImagePlatformInfoFromTheVersionDataTable) {
  BootWithLog();
  // edit changes a fresh default image. model and version are checked only when status is
  // EFI_SUCCESS, and a null log skips the log check.
  struct Case {
    const char *name;
    std::function<void(Bytes &)> edit;
    EFI_STATUS status;
    std::u16string model, version;
    const char *log;
  } cases[] = {
      {"table in place", [](Bytes &) {}, EFI_SUCCESS, u"VP-2000", u"VP2K.1.00.06",
       " BVDT Location : 0x100\r\n BIOS Version : VP2K.1.00.06\r\n   Model Name : VP-2000\r\n"},
      {"the first of two tables", [](Bytes &i) { img::PutBvdt(i, 0x2000, "9.99", "OTHER"); }, EFI_SUCCESS, u"VP-2000",
       u"VP2K.1.00.06", " BVDT Location : 0x100\r\n"},
      {"no table", [](Bytes &i) { memcpy(&i[0x100], "$BVDX", 5); }, EFI_UNSUPPORTED, u"", u"",
       "<=== GetPlatformInfoFromImageBuffer (can't find BVDT)\r\n"},
      {"version without '$'", [](Bytes &i) { i[0x100 + 13] = 'V'; }, EFI_UNSUPPORTED, u"", u"",
       "<=== GetPlatformInfoFromImageBuffer (incorrect format)\r\n"},
      {"model name without '$'", [](Bytes &i) { i[0x100 + 38] = 'M'; }, EFI_UNSUPPORTED, u"", u"",
       "<=== GetPlatformInfoFromImageBuffer (incorrect format)\r\n"},
      // Fields cut by the image's end, without their NUL.
      {"model name runs past the end",
       [](Bytes &i) {
         // Cuts the image to 0x2000 bytes and rebuilds the table at 0x100, so that copy can then
         // be broken by its marker.
         i.resize(0x2000);
         img::PutBvdt(i, 0x100, "X", "Y");
         // Spoiling the first marker leaves the table 40 bytes before the end as the only one the
         // search finds.
         memcpy(&i[0x100], "$BVDX", 5);
         img::Put(i, i.size() - 40, "$BVDT");
         i[i.size() - 40 + 13] = '$';
         // The version field becomes a '$' followed at once by NUL, so the version itself ends
         // inside the image.
         i[i.size() - 40 + 14] = 0;
         // The model name's '$' sits at size - 2, and the next line puts a non-NUL in the last
         // byte. The model field therefore has no terminator inside the image and must be refused.
         i[i.size() - 40 + 38] = '$';
         i[i.size() - 1] = 'Q';
       },
       EFI_UNSUPPORTED, u"", u"", "<=== GetPlatformInfoFromImageBuffer (incorrect format)\r\n"},
      {"table whose fields lie beyond the end",
       [](Bytes &i) {
         // The only marker left sits 5 bytes before the end, so both fields, at +13 and +38, would
         // start past the image.
         memcpy(&i[0x100], "$BVDX", 5);
         img::Put(i, i.size() - 5, "$BVDT");
       },
       EFI_UNSUPPORTED, u"", u"", "<=== GetPlatformInfoFromImageBuffer (incorrect format)\r\n"},
      // A model name of 300 characters: the field is read as 255 characters, its '$' included.
      {"long model name", [](Bytes &i) { img::Put(i, 0x100 + 38, "$" + std::string(300, 'M') + '\0'); }, EFI_SUCCESS,
       std::u16string(254, u'M'), u"VP2K.1.00.06", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own image of 0x4000 bytes. The first case's log shows the table at
    // 0x100, which the +13 and +38 edits rely on.
    Bytes image = img::BiosImage(0x4000, "VP2K.1.00.06", "VP-2000");
    c.edit(image);
    PLATFORM_INFO_TEXT out;
    // Filling with 0xCC makes any field the driver did not write show up. The failure branch
    // checks that ModelName still holds it.
    memset(&out, 0xCC, sizeof out);
    size_t before = Log().size();
    NoLeaks leaks(platform_);
    ASSERT_EQ(protocol_->GetNewImagePlatformInfo(image.data(), static_cast<UINT32>(image.size()), &out), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(Text(out.ModelName), c.model);
      EXPECT_EQ(Text(out.ModelVersion), c.version);
      // A successful call also keeps the text in the driver's NewImagePlatformInfo global, not
      // only in the caller's structure.
      EXPECT_EQ(Text(Global<PLATFORM_INFO_TEXT>("NewImagePlatformInfo").ModelName), c.model);
    } else {
      EXPECT_EQ(out.ModelName[0], 0xCCCC);  // nothing copied out
    }
    // Only the part of the log written by this call is searched, so an earlier case's line cannot
    // satisfy the check.
    if (c.log) EXPECT_TRUE(Contains(LogSince(before), c.log)) << LogSince(before);
  }
  // A field's NUL just behind the image does not end the field inside it.
  Bytes image = img::Filler(0x1000);
  // The table starts 45 bytes before the end, so the '$', the five-letter model and its NUL end on
  // the buffer's last byte.
  img::PutBvdt(image, 0x1000 - 45, "1", "MODEL");
  PLATFORM_INFO_TEXT out;
  EXPECT_EQ(protocol_->GetNewImagePlatformInfo(image.data(), 0x1000, &out), EFI_SUCCESS);
  // Passing 0xFFF leaves that NUL outside the stated length. The same bytes are then refused, so
  // the driver stops at the length given rather than reading on to the NUL.
  EXPECT_EQ(protocol_->GetNewImagePlatformInfo(image.data(), 0xFFF, &out), EFI_UNSUPPORTED);
  // A null output is refused as a parameter error, whatever the image holds.
  EXPECT_EQ(protocol_->GetNewImagePlatformInfo(image.data(), 0x1000, nullptr), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- ROM read

TEST_F(ImageTest, OnboardImageIsReadInTableOrderWithProgress) {
  // The ROM ends at 4 GB, so its base is 0xFFF80000. This locked range therefore lies at buffer
  // offsets 0x20000 to 0x21000, the range filled with 0xFF below.
  config_.read_locked = {{0xFFFA0000, 0x1000}};
  BootWithLog();
  // Static because the callback is a captureless lambda used as a plain function pointer. It is
  // cleared since a static keeps its contents between tests.
  static std::vector<UINTN> progress;
  progress.clear();
  protocol_->SetProgressCallback([](UINTN percent) { progress.push_back(percent); });
  std::vector<uint8_t> &flash = Firmware().Flash();
  // The i >> 16 term makes each 64 KB block's bytes differ from the other blocks, so a block read
  // into the wrong place would show.
  for (size_t i = 0; i < flash.size(); i++) flash[i] = static_cast<uint8_t>(i * 31 + (i >> 16));

  // Without a buffer only the size comes back; the session is closed either way.
  UINT32 size = 0;
  ASSERT_TRUE(protocol_->GetOnboardBiosImage(nullptr, &size));
  EXPECT_EQ(size, kRom);
  // A size query makes no call 0x14, the call whose failure is logged by ReadRomData further down.
  EXPECT_EQ(Firmware().CallCount(0x14), 0u);
  ASSERT_EQ(Firmware().Completions().size(), 1u);
  EXPECT_EQ(Firmware().Completions()[0].action, 0);
  EXPECT_TRUE(Contains(Log(), "<=== GetOnboardBiosImage (Query success)\r\n"));

  // A buffer of exactly the ROM's size; one byte less is too small.
  UINT8 *buffer = Pool(kRom);
  // One byte short is refused before any block read, and the size the caller gave is left as it
  // was.
  size = kRom - 1;
  EXPECT_FALSE(protocol_->GetOnboardBiosImage(buffer, &size));
  EXPECT_EQ(size, kRom - 1);
  EXPECT_EQ(Firmware().CallCount(0x14), 0u);
  size = kRom;
  {
    NoLeaks leaks(platform_);
    ASSERT_TRUE(protocol_->GetOnboardBiosImage(buffer, &size));
  }
  Bytes expected(flash.begin(), flash.end());
  // The read returns 0xFF where the firmware refuses reads, rather than failing the whole image.
  std::fill(expected.begin() + 0x20000, expected.begin() + 0x21000, 0xFF);  // the read-locked range
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer));
  // One call per 64 KB block: 0x80000 / 0x10000 = 8.
  EXPECT_EQ(Firmware().CallCount(0x14), 8u);
  // After block k of 8 the percent is k * 100 / 8 in integer arithmetic, so 1 gives 12, 3 gives 37
  // and 7 gives 87.
  EXPECT_EQ(progress, (std::vector<UINTN>{0, 0, 12, 25, 37, 50, 62, 75, 87, 100}));
  EXPECT_TRUE(protocol_->GetMeLockStatus());
  EXPECT_TRUE(Contains(Log(), "ME lock status = 1\r\r\n"));
  // Three calls so far, counting the size query and the refused short buffer, and each closed its
  // own session.
  EXPECT_EQ(Firmware().Completions().size(), 3u);
  // Each read opened its own session: the protect map and flash table were read each time.
  EXPECT_EQ(Firmware().CallCount(0x13), 3u);
  // A null size pointer fails, yet it still opens and closes a session, as the fourth completion
  // shows.
  EXPECT_FALSE(protocol_->GetOnboardBiosImage(nullptr, nullptr));
  EXPECT_EQ(Firmware().Completions().size(), 4u);

  // A failed block read ends the read: no 100, the lock status is kept.
  progress.clear();
  // Dropping the locked range leaves the failing call as the only cause of the failure.
  Firmware().Config().read_locked.clear();
  Firmware().FailAlways(0x14, 0x84);
  EXPECT_FALSE(protocol_->GetOnboardBiosImage(buffer, &size));
  // Only the 0 reported before the first block comes through; the failure ends the read before any
  // other percentage.
  EXPECT_EQ(progress, (std::vector<UINTN>{0}));
  EXPECT_TRUE(protocol_->GetMeLockStatus());
  EXPECT_TRUE(Contains(Log(), "<=== ReadRomData (FuncVorta_14h fail)\r\n"));
  // The inner read routine refuses a null buffer on its own, without the size check done by
  // GetOnboardBiosImage.
  EXPECT_EQ(DRV(*driver_, ReadRomToBuffer)(nullptr, &size), EFI_INVALID_PARAMETER);
  FreePool(buffer);
}

TEST_F(ImageTest, OnboardImageNeedsTheSession) {
  // Marking call 0x12 unsupported makes the session start fail, so no size is reported and the
  // caller's 0 stays.
  config_.unsupported = {0x12};
  BootWithLog();
  UINT32 size = 0;
  EXPECT_FALSE(protocol_->GetOnboardBiosImage(nullptr, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Contains(Log(), "<=== GetOnboardBiosImage (InitialSmi fail)\r\n"));
}

// ---------------------------------------------------------- query options

TEST_F(ImageTest, QueryCommandRunsTheRequestedQuery) {
  BootWithLog();
  // result is 1 when a query ran and succeeded, -1 when it failed, and 0 when neither switch asked
  // for one. calls holds the firmware call codes with runs of repeats collapsed.
  struct Case {
    uint8_t protect, region;
    std::optional<uint8_t> protect_status, region_status;
    INT32 result;
    std::vector<uint8_t> calls;
    const char *log;
  } cases[] = {
      {1, 0, std::nullopt, std::nullopt, 1, {0x12}, "<=== ProcessQueryCommand (FuncVorta_12h success)\r\n"},
      {1, 0, 0x84, std::nullopt, -1, {0x12}, "<=== ProcessQueryCommand (FuncVorta_12h fail)\r\n"},
      {1, 1, std::nullopt, std::nullopt, 1, {0x12}, "<=== ProcessQueryCommand (FuncVorta_12h success)\r\n"},
      {0, 1, std::nullopt, std::nullopt, 1, {0x17}, "<=== ProcessQueryCommand (FuncVorta_17h success)\r\n"},
      {0, 1, std::nullopt, 0x84, -1, {0x17}, "<=== ProcessQueryCommand (FuncVorta_17h fail)\r\n"},
      {0, 0, std::nullopt, std::nullopt, 0, {}, "<=== ProcessQueryCommand\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.protect) << int(c.region));
    Switch().QueryProtectMap = c.protect;
    Switch().QueryRegionMap = c.region;
    // nullopt clears an earlier case's forced failure, so each case starts with both calls
    // succeeding unless it sets a status.
    Firmware().FailAlways(0x12, c.protect_status);
    Firmware().FailAlways(0x17, c.region_status);
    Firmware().ClearRecord();
    size_t before = Log().size();
    EXPECT_EQ(DRV(*driver_, ProcessQueryCommand)(), c.result);
    std::vector<uint8_t> calls = Firmware().Sequence();
    // std::unique removes only adjacent repeats, so a query that makes the same call several times
    // in a row counts once.
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    // With both switches set, only 0x12 is made: the protect-map query is chosen over the region
    // map.
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(Contains(LogSince(before), c.log)) << LogSince(before);
  }
}

// Operation 1 with the protect-map query reports the map and closes the
// session, also when the query fails; nothing is written.
TEST_F(ImageTest, ShellUpdateProtectMapQuery) {
  BootWithLog();
  // One pass with a working query and one with a failing status. ShellUpdate must report success
  // in both.
  for (std::optional<uint8_t> status : {std::optional<uint8_t>(), std::optional<uint8_t>(0x84)}) {
    Switch().QueryProtectMap = 1;
    Firmware().FailAlways(0x12, status);
    Firmware().ClearRecord();
    Bytes image = img::BiosImage(kRom, "1", "M");
    EXPECT_EQ(protocol_->ShellUpdate(image.data(), kRom), EFI_SUCCESS);
    // The session ends with call 0x16, the same last call seen after a refused region check.
    EXPECT_EQ(Firmware().Sequence().back(), 0x16);
    // Call 0x15 is never made, so the image is not written.
    EXPECT_EQ(Firmware().CallCount(0x15), 0u);
    ASSERT_EQ(Firmware().Completions().size(), 1u);
    EXPECT_EQ(Firmware().Completions()[0].action, 0);
    // The driver holds no new-image buffer after this operation.
    EXPECT_EQ(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);
  }
}

// ------------------------------------------------------ new image check

struct RomCheckCase {
  const char *name;
  std::function<Bytes()> image;
  std::function<void(FUNCTIONAL_SWITCH &)> settings;
  bool result;
  uint32_t data_offset;  // where the copied BIOS starts in the input; the EC part stands right before it
  // The EcImageSize value expected after a successful check. The EC bytes are compared over this
  // length ahead of data_offset.
  uint32_t ec_size;
  // A null log skips the log check; a null console skips the console check, while "" requires it
  // to stay empty.
  const char *log;
  const char *console;
  std::optional<uint32_t> size = std::nullopt;  // the size passed, when not the image's
  // Runs after the firmware is reset for the case, to give it a region-access rule or a forced
  // failure.
  std::function<void(vp::VortaFirmware &)> firmware = nullptr;
};

// The regions of the board's part: DESC, BIOS, ME and GbE.
test::DescriptorBuilder BoardLayout(uint32_t size) {
  // Region 2 ends at 0x3000 + 0x3D000 = 0x40000, where region 1 starts, and region 1 ends at
  // 0x80000, the ROM's size. Region 3 fills 0x1000 to 0x3000 after region 0.
  return test::DescriptorBuilder(size, 0x5D)
      .Region(0, 0, 0x1000)
      .Region(1, 0x40000, 0x40000)
      .Region(2, 0x3000, 0x3D000)
      .Region(3, 0x1000, 0x2000);
}

TEST_F(ImageTest, NewRomFileCheck) {
  auto none = [](FUNCTIONAL_SWITCH &) {};
  auto ec = [](FUNCTIONAL_SWITCH &s) { s.UpdateEcWithBios = 1; };
  auto checksum = [](FUNCTIONAL_SWITCH &s) { s.VerifyChecksum = 1; };
  auto gbe = [](FUNCTIONAL_SWITCH &s) { s.GbE = 1; };
  // The 'checksum 0' case needs an image whose byte sum comes to 0. The next case raises one byte
  // by 1 so the sum is no longer 0.
  auto summed = [] {
    Bytes i = img::BiosImage(kRom, "1", "M");
    img::ZeroByteSum(i, 0x1000);
    return i;
  };
  const RomCheckCase cases[] = {
      {"ROM-sized image", [] { return img::BiosImage(kRom, "1", "M"); }, none, true, 0, 0, "<=== NewROMFileCheck\r\n",
       ""},
      {"one byte longer", [] { return img::BiosImage(kRom + 1, "1", "M"); }, none, false, 0, 0,
       "<=== NewROMFileCheck (size not match)\r\n",
       "Error: Size not match!\r\nImage Size = 0x80001, ROM Size = 0x80000\r\r\n"},
      {"EC image in front", [] { return img::BiosImage(kRom + 0x10000, "1", "M"); }, ec, true, 0x10000, 0x10000,
       "NewROMFileCheck: Data Offset - 10000\r\nNewROMFileCheck: Input Image Size - 80000\r\n", ""},
      {"EC image with percentage", [] { return img::BiosImage(kRom + 0x100, "1", "M"); },
       [](FUNCTIONAL_SWITCH &s) { s.UpdateEcWithBiosAndPercentage = 1; }, true, 0x100, 0x100, nullptr, ""},
      // The EC part is copied into its 2 MB buffer: a larger one is refused.
      {"EC part larger than its buffer", [] { return img::BiosImage(kRom + 0x200001, "1", "M"); }, ec, false, 0, 0,
       "<=== NewROMFileCheck (EC image too large)\r\n", nullptr},
      {"shorter image with the EC switch", [] { return img::BiosImage(kRom - 0x10000, "1", "M"); }, ec, false, 0, 0,
       "<=== NewROMFileCheck (size not match)\r\n", nullptr},
      {"checksum 0", summed, checksum, true, 0, 0, "<=== NewROMFileCheck\r\n", ""},
      {"checksum not 0",
       [&] {
         Bytes i = summed();
         i[7]++;
         return i;
       },
       checksum, false, 0, 0, "<=== NewROMFileCheck (checksum incorrect)\r\n", ""},
      {"empty image", [] { return Bytes(1); },
       [](FUNCTIONAL_SWITCH &s) {
         // The 1-byte vector gives a non-null pointer, while the size passed is 0, the last field
         // of this case.
         s.VerifyChecksum = 1;
         s.GbE = 1;
       },
       false, 0, 0, "<=== NewROMFileCheck (checksum incorrect) 2\r\n", "", 0},
      // With a region switch any size is taken, up to the 16 MB buffer, and the
      // firmware's region map must accept the selection: here the new image
      // carries no descriptor, so its GbE region is missing.
      {"region image", [] { return img::BiosImage(0x2000, "1", "M"); }, [](FUNCTIONAL_SWITCH &s) { s.GbE = 1; }, false,
       0, 0, "<=== NewROMFileCheck (fail)\r\n", ""},
      {"GbE selected, same layout", [] { return BoardLayout(kRom).Build(); }, gbe, true, 0, 0,
       "<=== FuncVorta_17h\r\n<=== NewROMFileCheck\r\n", ""},
      {"smaller image, same layout", [] { return BoardLayout(0x2000).Build(); }, gbe, true, 0, 0,
       "<=== NewROMFileCheck\r\n", "", std::nullopt},
      {"new GbE moved", [] { return BoardLayout(kRom).Region(3, 0x2000, 0x1000).Build(); }, gbe, false, 0, 0,
       "<=== NewROMFileCheck (fail)\r\n", ""},
      {"current GbE without full access", [] { return BoardLayout(kRom).Build(); }, gbe, false, 0, 0,
       "<=== NewROMFileCheck (fail)\r\n", "", std::nullopt,
       [](vp::VortaFirmware &f) {
         // Region 3 gets an access value of 0, the case in which the firmware's map does not grant
         // full access to the current GbE region.
         f.Config().region_access = {{3, 0}};
       }},
      {"region map query fails", [] { return BoardLayout(kRom).Build(); }, gbe, false, 0, 0,
       "<=== Vorta_17h (VORTA fail)\n\r\n", "", std::nullopt, [](vp::VortaFirmware &f) { f.FailAlways(0x17, 0x01); }},
      {"region image larger than the buffer", [] { return img::Filler(0x1000001); },
       [](FUNCTIONAL_SWITCH &s) { s.Bios = 1; }, false, 0, 0, "<=== NewROMFileCheck (Image bigger than buffer)\r\n",
       nullptr},
      {"RBU image", [] { return img::RbuImage(img::BiosImage(kRom, "1", "M"), {.header_length = 32}); }, none, true, 32,
       0, nullptr, ""},
      {"RBU image with a BIS block",
       [] { return img::RbuImage(img::BiosImage(kRom, "1", "M"), {.header_length = 16, .bis_length = 0x40}); }, none,
       true, 0x50, 0, nullptr, ""},
      // An image that starts with "$RBU" but whose lengths do not fit is never taken as a plain image.
      {"RBU header longer than the image",
       [] {
         Bytes i = img::BiosImage(kRom, "1", "M");
         img::Put(i, 0, "$RBU");
         // Byte 4 holds the header length, as in the RBU parse test. A value of 3 makes the
         // lengths not fit, so the check must fail rather than fall back to a plain image.
         i[4] = 3;
         return i;
       },
       none, false, 0, 0, "<=== NewROMFileCheck (RBU header incorrect)\r\n", ""},
      {"secure container", [] { return img::SecureContainer(img::BiosImage(kRom, "1", "M")); },
       [](FUNCTIONAL_SWITCH &) {}, true, 0x40 + 19 + 24, 0, nullptr, ""},
      // The EC part of a container is the front of its data, not of its header.
      {"RBU image with an EC image in front",
       [] {
         // One RBU unit of filler ahead of the BIOS becomes the EC part. Its size is taken from
         // the container's data, after the 32-byte header.
         Bytes data = img::Filler(img::kRbuUnit, 0x17);
         Bytes bios = img::BiosImage(kRom, "1", "M");
         data.insert(data.end(), bios.begin(), bios.end());
         return img::RbuImage(data, {.header_length = 32});
       },
       ec, true, 32 + img::kRbuUnit, img::kRbuUnit, nullptr, ""},
  };
  BootWithLog();
  // Opens a firmware session once. Every case runs NewROMFileCheck inside it and may end it only
  // through a refused region check.
  ASSERT_TRUE(DRV(*driver_, InitialSmi)(0));
  FUNCTIONAL_SWITCH defaults = Switch();
  defaults.VerifyChecksum = 0;  // the platform's policy asks for it
  for (const RomCheckCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the shared defaults first, so one case's switches never carry into the next.
    Switch() = defaults;
    c.settings(Switch());
    Bytes image = c.image();
    SetInput(image);
    // Chosen by name: only the secure-container case runs with SecureImage set, and it is cleared
    // again at the end of the loop.
    Global<BOOLEAN>("SecureImage") = std::string(c.name) == "secure container";
    Global<UINT32>("EcImageSize") = 0;
    // Zeroing the whole 16 MB buffer keeps an earlier case's copy from passing this case's
    // comparison.
    memset(Global<UINT8 *>("m_pbyNewBiosImage"), 0, 0x1000000);
    Firmware().Config().region_access.clear();
    Firmware().FailAlways(0x17, std::nullopt);
    if (c.firmware) c.firmware(Firmware());
    platform_.ClearConsole();
    Firmware().ClearRecord();
    size_t before = Log().size();
    // The ROM size is always kRom. The image size is the vector's own unless the case gives one,
    // as the empty-image case does with 0.
    EXPECT_EQ(DRV(*driver_, NewROMFileCheck)(kRom, c.size.value_or(static_cast<UINT32>(image.size()))), c.result);
    std::string log = LogSince(before);
    if (c.log) EXPECT_TRUE(Contains(log, c.log)) << log;
    if (c.console) EXPECT_EQ(Console(), c.console);
    if (c.result) {
      // Copies at most the ROM size from data_offset. For 'EC image in front', 0x90000 - 0x10000 =
      // 0x80000; for the 0x2000 layout image, 0x2000.
      size_t copied = std::min<size_t>(kRom, image.size() - c.data_offset);
      EXPECT_EQ(NewImage(copied), Bytes(image.begin() + c.data_offset, image.begin() + c.data_offset + copied));
      EXPECT_EQ(Global<UINT32>("EcImageSize"), c.ec_size);
      // The EC bytes are the ec_size bytes just before the BIOS data. With ec_size 0 both sides
      // are empty.
      EXPECT_EQ(EcImage(c.ec_size), Bytes(image.begin() + c.data_offset - c.ec_size, image.begin() + c.data_offset));
    }
    // A region selection asks the firmware's region map once the image is
    // copied; a refusal of it closes the session with no action.
    bool region = Switch().Bios || Switch().GbE || Switch().ME || Switch().DESC || Switch().PlatformData;
    // The size-limit and checksum refusals end the check before the region map is queried, so
    // those cases make no call 0x17.
    bool asked = region && !Contains(log, "(Image bigger than buffer)") && !Contains(log, "(checksum incorrect)");
    EXPECT_EQ(Firmware().CallCount(0x17) != 0, asked);
    bool refused = Contains(log, "<=== NewROMFileCheck (fail)");
    // A refusal by the region map closes the session with action 0. Every other outcome leaves the
    // session from InitialSmi open.
    ASSERT_EQ(Firmware().Completions().size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(Firmware().Completions()[0].action, 0);
      EXPECT_EQ(Firmware().Sequence().back(), 0x16);
    }
    Global<BOOLEAN>("SecureImage") = FALSE;
  }
}

// The load step copies a plain image's first ROM-sized part into
// m_pbyNewBiosImage while it probes the image for PFAT, for the image check
// that follows it. The probe finds a PFAT header wherever it lies against the
// end of that part. A load refused in between (a header without certificate)
// leaves no copy behind: a later check of other contents in the same caller
// buffer copies them.
TEST_F(ImageTest, ProbeThatCopiesFindsTheHeaderAndLeavesNoCopyWhenRefused) {
  BootWithLog();
  ASSERT_TRUE(DRV(*driver_, InitialSmi)(0));
  Switch().VerifyChecksum = 0;
  // The 8-byte marker placed at 0, at kRom - 8 (ending exactly at the part's end), at kRom - 7 and
  // kRom - 1 (crossing it), at kRom (just past it), and in the last 8 bytes of the padding.
  for (uint32_t header : {0u, kRom - 8, kRom - 7, kRom - 1, kRom, kRom + 0xF8}) {
    SCOPED_TRACE(header);
    Bytes image = img::BiosImage(kRom, "1", "M");
    // The padding makes the image 0x100 bytes longer than the ROM, so headers past the ROM-sized
    // part still lie inside it.
    image.resize(kRom + 0x100, 0xFF);
    img::Put(image, header, "$PFATHDR");
    SetInput(image);
    platform_.ClearConsole();
    // Each header placement is refused as unsigned, with the same console line.
    EXPECT_FALSE(DRV(*driver_, LoadFileEx)(image.data(), static_cast<UINT32>(image.size())));
    EXPECT_EQ(Console(), "Error: PFAT is not signed\r\n");
    EXPECT_EQ(NewImage(kRom), Bytes(image.begin(), image.begin() + kRom));  // the probe's copy

    Bytes next = img::BiosImage(kRom, "2", "M");
    // Overwrites the first kRom bytes in place, so InputImage still points at the same buffer and
    // only its contents change.
    std::copy(next.begin(), next.end(), image.begin());
    EXPECT_TRUE(DRV(*driver_, NewROMFileCheck)(kRom, kRom));
    // The check copies the new contents again instead of keeping the probe's copy from the refused
    // load.
    EXPECT_EQ(NewImage(kRom), next);
  }
}

// ------------------------------------------------------------ containers

TEST_F(ImageTest, RbuHeaderLengthsStayInsideTheImage) {
  BootWithLog();
  // Two units of filler as BIOS data. The cases compare the parsed size with this length or expect
  // failure.
  Bytes bios = img::Filler(2 * img::kRbuUnit);
  struct Case {
    const char *name;
    Bytes image;
    bool result;
    uint32_t offset, size;
    bool trimmed;
  } cases[] = {
      {"plain image", bios, false, 0, 0x5555, false},
      {"header only", img::RbuImage(bios, {.header_length = 24}), true, 24, 2 * img::kRbuUnit, false},
      {"BIS block", img::RbuImage(bios, {.header_length = 8, .bis_length = 0x100}), true, 0x108, 2 * img::kRbuUnit,
       false},
      {"tail cut off", img::RbuImage(bios, {.tail = 0x1234}), true, 16, 2 * img::kRbuUnit, true},
      {"header length below its own header",
       [&] {
         Bytes i = img::RbuImage(bios);
         // A header length smaller than the fixed header itself is refused.
         i[4] = 4;
         return i;
       }(),
       false, 0, 0x5555, false},
      {"header length past the end", Bytes{'$', 'R', 'B', 'U', 200, 0, 0}, false, 0, 0x5555, false},
      {"BIS length past the end", img::RbuImage(Bytes(), {.header_length = 8, .bis_length = 0xFFF0}), false, 0, 0x5555,
       false},
      {"no room for the CRC values", Bytes{'$', 'R', 'B', 'U', 5, 1, 2, 3}, false, 0, 0x5555, false},
      {"BIOS smaller than its unit", img::RbuImage(img::Filler(0x1000)), false, 0, 0x5555, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinels: a failed parse must still set offset to 0, while size keeps 0x5555 as the cases
    // expect.
    UINT32 offset = 0x7777, size = 0x5555;
    EXPECT_EQ(DRV(*driver_, ParseRbuHeader)(c.image.data(), static_cast<UINT32>(c.image.size()), &offset, &size),
              c.result);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(Global<BOOLEAN>("IsRbuImage"), c.result);
    // The trimmed flag is checked only where a case expects a result or a trim. Otherwise its
    // value is left unchecked.
    if (c.result || c.trimmed) EXPECT_EQ(Global<BOOLEAN>("RbuTailTrimmed"), c.trimmed);
  }
}

TEST_F(ImageTest, SecureContainerParts) {
  BootWithLog();
  Bytes bios = img::BiosImage(0x4000, "1", "M");
  // A 64 KB EC part. The last case uses 0x40000 bytes, which call 0x21 refuses.
  Bytes ec = img::Filler(0x10000, 0x55);
  struct Case {
    const char *name;
    Bytes image;
    bool result;
    uint32_t bios_size;
    uint32_t ec_size;
    size_t ec_calls;
    const char *log;
  } cases[] = {
      {"BIOS only", img::SecureContainer(bios), true, 0x4000, 0, 0, "<=== GetSecureImage\r\n"},
      {"BIOS and EC", img::SecureContainer(bios, ec), true, 0x4000, 0x10000, 1, "<=== GetSecureImage\r\n"},
      {"EC size 0", img::SecureContainer(bios, {}, {.ec_size = 0}), true, 0x4000, 0, 0, nullptr},
      {"no BIOS part", img::Filler(0x1000), false, 0, 0, 0, "<=== GetSecureImage (Can't find BIOS image)\r\n"},
      {"BIOS size past the input", img::SecureContainer(bios, {}, {.bios_size = 0x4001}), false, 0, 0, 0,
       "<=== GetSecureImage (BIOS image size incorrect)\r\n"},
      {"BIOS size beyond 4 GB", img::SecureContainer(bios, {}, {.bios_size = 0xFFFFFFF0}), false, 0, 0, 0,
       "<=== GetSecureImage (BIOS image size incorrect)\r\n"},
      {"EC size past the input", img::SecureContainer(bios, ec, {.ec_size = 0x10001}), false, 0x4000, 0, 0,
       "<=== GetSecureImage (EC image size incorrect)\r\n"},
      {"EC part larger than the firmware's", img::SecureContainer(bios, img::Filler(0x40000)), false, 0x4000, 0, 1,
       "<=== GetSecureImage (FuncVorta_21h fail)\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, since a success sets both globals and a failing case must show them still at
    // 0 and FALSE.
    Global<UINT32>("EcImageSize") = 0;
    Global<BOOLEAN>("EcImagePresent") = FALSE;
    Firmware().ClearRecord();
    size_t before = Log().size();
    UINT32 offset = 0, size = 0;
    EXPECT_EQ(DRV(*driver_, GetSecureImage)(c.image.data(), static_cast<UINT32>(c.image.size()), &offset, &size),
              c.result);
    if (c.log) EXPECT_TRUE(Contains(LogSince(before), c.log)) << LogSince(before);
    // Call 0x21 is made only when the container carries an EC part of nonzero size that fits the
    // input.
    EXPECT_EQ(Firmware().CallCount(0x21), c.ec_calls);
    EXPECT_EQ(Global<UINT32>("EcImageSize"), c.ec_size);
    EXPECT_EQ(Global<BOOLEAN>("EcImagePresent"), c.ec_size != 0);
    if (c.result) {
      EXPECT_EQ(size, c.bios_size);
      // The offset and size returned must frame exactly the BIOS bytes the container was built
      // from.
      EXPECT_EQ(Bytes(c.image.begin() + offset, c.image.begin() + offset + size), bios);
      EXPECT_EQ(EcImage(c.ec_size), Bytes(ec.begin(), ec.begin() + c.ec_size));
    }
  }
}

// Operations 19 and 16: the secure container test and the version of the tool that signed it.
TEST_F(ImageTest, SecureImageCheckAndFlashToolVersion) {
  BootWithLog();
  Bytes bios = img::BiosImage(0x1000, "1", "M");
  struct Case {
    const char *name;
    Bytes image;
    bool secure, found;
    std::string version;
  } cases[] = {
      {"signed container", img::SecureContainer(bios), true, true, "1.2d"},
      {"long tool version", img::SecureContainer(bios, {}, {.tool_version = std::string(40, '7')}), true, true,
       std::string(15, '7')},
      {"container without the tool marker", img::SecureContainer(bios, {}, {.tool_version = std::nullopt}), true, false,
       ""},
      {"unsigned image with the marker", img::SecureContainer(bios, {}, {.signature = false}), false, true, "1.2d"},
      {"marker at the very end",
       [] {
         Bytes i = img::Filler(0x100);
         img::Put(i, 0xF8, "T#EFI#DRV_1.");
         return i;
       }(),
       false, true, "1."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sets all four EC switches to 1, so the test can see that a secure image clears them and a
    // normal one leaves them set.
    Switch().UpdateEc = Switch().UpdateEcWithBios = Switch().UpdateEcWithPercentage =
        Switch().UpdateEcWithBiosAndPercentage = 1;
    Global<BOOLEAN>("SecureImage") = FALSE;
    size_t before = Log().size();
    EXPECT_EQ(protocol_->IsSecureImageCheck(const_cast<UINT8 *>(c.image.data()), static_cast<UINT32>(c.image.size())),
              c.secure);
    EXPECT_TRUE(Contains(LogSince(before), c.secure ? "<=== IsSecureImageCheck (Secure BIOS)\r\n"
                                                    : "<=== IsSecureImageCheck (Normal BIOS)\r\n"));
    EXPECT_EQ(Global<BOOLEAN>("SecureImage"), c.secure);
    // A secure container turns every EC switch off; a normal image keeps the 1 set above.
    uint8_t ec_switches = c.secure ? 0 : 1;
    EXPECT_EQ(Switch().UpdateEc, ec_switches);
    EXPECT_EQ(Switch().UpdateEcWithBios, ec_switches);
    EXPECT_EQ(Switch().UpdateEcWithPercentage, ec_switches);
    EXPECT_EQ(Switch().UpdateEcWithBiosAndPercentage, ec_switches);
    CHAR8 out[16];
    // Filling with 0x55 means std::string(out) only ends at a NUL the driver wrote. When nothing
    // is found, that NUL must be at out[0].
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(protocol_->GetSecureFlashVersion(out), c.found);
    EXPECT_EQ(std::string(out), c.version);
    EXPECT_EQ(driver_->Var<CHAR8>("SecureFlashVersion")[15], 0) << "the field keeps its terminator";
  }
}

// ----------------------------------------------------- partial flash

TEST_F(ImageTest, PartialFlashArguments) {
  BootWithLog();
  ASSERT_TRUE(DRV(*driver_, InitialSmi)(0));
  // The base of the default ROM below 4 GB: 0x100000000 - 0x80000.
  const uint32_t base = 0xFFF80000;
  struct Case {
    const char *name;
    uint32_t offset, size, address, image;
    bool result;
    uint32_t size_after;
    const char *console;
    // size_after is UpdateSize after the check. A size of 0 becomes the rest of the file, 0x30000
    // - 0x10000 = 0x20000, in the first case.
    const char *log;
  } cases[] = {
      {"whole rest of the file", 0x10000, 0, base, 0x30000, true, 0x20000, "", "<=== NewFSACheck\r\n"},
      {"address 0", 0, 0x10000, 0, 0x30000, false, 0x10000, "Error: Bad argument. Update Address is 0 \r\r\n",
       "<=== NewFSACheck (Address is 0)\r\n"},
      {"address below the ROM", 0, 0x10000, base - 1, 0x30000, false, 0x10000,
       "Error: Bad argument. Update Address must higher than 0x00000000FFF80000\r\r\n",
       "<=== NewFSACheck (Address not in ROM area)\r\n"},
      {"address at the ROM base", 0, 0x10000, base, 0x30000, true, 0x10000, "", "<=== NewFSACheck\r\n"},
      {"offset beyond the file", 0x30001, 0, base, 0x30000, false, 0,
       "Error: File offest 0x30001 is bigger than file size 0x30000\r\r\n",
       "<=== NewFSACheck (Offset is bigger then image size)\r\n"},
      {"offset at the file's end", 0x30000, 0, base, 0x30000, true, 0, "", "<=== NewFSACheck\r\n"},
      {"range beyond the file", 0x20000, 0x20000, base, 0x30000, false, 0x20000,
       "Error: File offest + size 0x40000 is bigger than file size 0x30000\r\r\n",
       "<=== NewFSACheck (The end of update block is bigger the image size)\r\n"},
      {"range passing 4 GB", 0, 0x20000, 0xFFFF0000, 0x30000, false, 0x20000,
       "Error: Bad argument. Update Address + size 0x100010000 is beyond the ROM area\r\r\n",
       "<=== NewFSACheck (Address not in ROM area)\r\n"},
      // The write unit of the default part is 64 KB; the file's own size does not matter.
      {"size not a multiple of the write unit", 0, 0x11000, base, 0x30000, false, 0x11000,
       "Error: File size msut be sector size alignment.\r\r\n",
       "<=== NewFSACheck (Update size is not the multiple of 4KB)\r\n"},
      {"odd file, whole units", 0x1234, 0x20000, base, 0x30001, true, 0x20000, "", "<=== NewFSACheck\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Switch().UpdateOffset = c.offset;
    Switch().UpdateSize = c.size;
    Switch().UpdateAddress = c.address;
    platform_.ClearConsole();
    size_t before = Log().size();
    // The argument is the image's size. The offset, size and address come from the switch fields
    // set above.
    EXPECT_EQ(DRV(*driver_, NewFSACheck)(c.image), c.result);
    // Refusals leave UpdateSize as given, and 0 stays 0 when the offset is already at the file's
    // end.
    EXPECT_EQ(Switch().UpdateSize, c.size_after);
    EXPECT_EQ(Console(), c.console);
    EXPECT_TRUE(Contains(LogSince(before), c.log)) << LogSince(before);
  }
  // The first case's arguments are logged before the empty size is replaced, so the log shows Size
  // 0 while UpdateSize became 0x20000.
  EXPECT_TRUE(Contains(Log(), " Offset = 0x00010000\r\n Size = 0x00000000\r\n Address = 0xFFF80000\r\n"));
}

}  // namespace
