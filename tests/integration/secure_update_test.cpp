// The separate secure update (operation 6): an unpacked BIOS image and an
// optional EC image written by the block engine in a session of its own,
// with the region and query switches, the factory-copy restore and the
// bounds of every size the caller hands over.
#include <algorithm>
#include <string>
#include <vector>

#include "flashdrv/core/embedded.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/update/secure.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;
using test::image::Bytes;
namespace img = test::image;

constexpr uint32_t kRom = 0x80000;         // the default virtual part
constexpr uint32_t kBiosRegion = 0x40000;  // the board's BIOS region: the upper half
constexpr uint32_t kEcBuffer = 0x200000;
constexpr uint32_t kImageBuffer = 0x1000000;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class SecureUpdateTest : public FirmwareTest {
 protected:
  // The caller's images live in its pool.
  EFI_STATUS Run(const Bytes &bios, const Bytes &ec = {}) {
    UINT8 *b = Copy(bios), *e = ec.empty() ? nullptr : Copy(ec);
    EFI_STATUS status =
        protocol_->RunSecureUpdate(b, static_cast<UINT32>(bios.size()), e, static_cast<UINT32>(ec.size()));
    FreePool(b);
    if (e) FreePool(e);
    return status;
  }
  UINT8 *Copy(const Bytes &bytes) {
    UINT8 *at = Pool(std::max<size_t>(bytes.size(), 1));
    std::copy(bytes.begin(), bytes.end(), at);
    return at;
  }
  Bytes Rom() { return img::BiosImage(kRom, "1.00.07", "VP-2000", 0x40100); }
  // The packaging tool's EC area size: the driver then flashes a given EC image.
  void EmbedEcImage(uint32_t size) { Global<DRIVER_DATA_BLOCK>("gDriverDataBlock").EcArea.Size = size; }
  // The block engine and the firmware hooks are in the driver (their
  // placeholders refuse every write).
  bool FlowPresent() { return driver_->Symbol("RunShellUpdate") != nullptr; }
  void PowerOff() {
    driver_->Unload();
    driver_.reset();
    firmware_.reset();
  }
};

// The whole image is written and the session ends with finish value 1; an
// EC image given alongside is flashed after it when the driver carries an EC
// area, in blocks with the progress setting and in one write without.
TEST_F(SecureUpdateTest, WritesTheBiosAndTheEcImageThatComesWithIt) {
  struct Case {
    const char *name;
    uint32_t ec_size;
    uint32_t ec_area;
    uint8_t progress_bar;
    size_t ec_writes;
  } cases[] = {
      {"no EC image", 0, 0x100, 1, 0},
      {"EC image, no EC area", 0x10000, 0, 1, 0},
      {"EC image in blocks", 0x20000, 0x100, 1, 2},
      {"EC image in one write", 0x10000, 0x100, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot();
    if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
    EmbedEcImage(c.ec_area);
    auto &ini = Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings");
    ini.Progress_Bar = c.progress_bar;
    Bytes rom = Rom(), ec = img::Filler(c.ec_size, 0x13);
    EXPECT_EQ(Run(rom, ec), EFI_SUCCESS) << Console();
    EXPECT_EQ(Firmware().Flash(), rom);
    EXPECT_EQ(Firmware().EcWrites().size(), c.ec_writes);
    if (c.ec_writes) EXPECT_TRUE(std::equal(ec.begin(), ec.end(), Firmware().EcPart().begin()));
    ASSERT_EQ(Firmware().Completions().size(), 1u);
    EXPECT_EQ(Firmware().Completions()[0].finish_value, 1);
    EXPECT_FALSE(Firmware().SessionOpen());
    PowerOff();
  }
}

// A second update runs in a session of its own, and the kept copy of the
// caller's image grows with a larger image; nothing else stays behind.
TEST_F(SecureUpdateTest, RepeatedUpdatesGrowTheKeptCopyAndLeakNothing) {
  Boot();
  if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
  Switch().GbE = 1;  // a small region image first
  Bytes gbe = img::Filler(0x2000, 0x21);
  EXPECT_EQ(Run(gbe), EFI_UNSUPPORTED);  // no version table in a GbE region
  EXPECT_EQ(Global<UINT32>("SecureInputCopySize"), 0x2000u);
  Switch().GbE = 0;
  Bytes rom = Rom();
  {
    NoLeaks leaks(platform_);
    EXPECT_EQ(Run(rom), EFI_SUCCESS) << Console();
  }
  EXPECT_EQ(Global<UINT32>("SecureInputCopySize"), kRom);
  EXPECT_EQ(Firmware().Flash(), rom);
  Bytes second = img::BiosImage(kRom, "1.00.08", "VP-2000", 0x40100);
  {
    NoLeaks leaks(platform_);
    EXPECT_EQ(Run(second), EFI_SUCCESS) << Console();
  }
  EXPECT_EQ(Firmware().Flash(), second);
  EXPECT_EQ(Firmware().Completions().size(), 3u);
  EXPECT_EQ(platform_.PoolOverruns(), 0u);
}

// With a query switch only the query runs and its session is closed.
TEST_F(SecureUpdateTest, QuerySwitchOnlyQueries) {
  struct Case {
    UINT8 FUNCTIONAL_SWITCH::*query;
    uint8_t function;
    bool fail;
    EFI_STATUS status;
  } cases[] = {
      {&FUNCTIONAL_SWITCH::QueryRegionMap, 0x17, false, EFI_SUCCESS},
      {&FUNCTIONAL_SWITCH::QueryProtectMap, 0x12, false, EFI_SUCCESS},
      {&FUNCTIONAL_SWITCH::QueryRegionMap, 0x17, true, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    Boot();
    Switch().*c.query = 1;
    if (c.fail) Firmware().FailAlways(c.function, 0x01);
    Firmware().ClearRecord();
    Bytes flash = Firmware().Flash();
    EXPECT_EQ(Run(Rom()), c.status);
    EXPECT_EQ(Firmware().CallCount(c.function), c.fail ? 1u + Switch().SMIErrorRetryCount : 1u);
    EXPECT_EQ(Firmware().CallCount(0x13) + Firmware().CallCount(0x15), 0u);
    EXPECT_FALSE(Firmware().SessionOpen());
    EXPECT_EQ(Firmware().Flash(), flash);
    PowerOff();
  }
}

// A region image goes to its region of the part (an EC image in front of
// a BIOS region image to the EC buffer); a size that matches no selected
// region ends the session before anything is written.
TEST_F(SecureUpdateTest, RegionSwitchesPlaceTheRegionImage) {
  Boot();
  if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
  Bytes before = Firmware().Flash();
  Switch().Bios = 1;
  Switch().UpdateEcWithBios = 1;
  Bytes region = img::BiosImage(kBiosRegion, "1.00.07", "VP-2000");
  Bytes ec = img::Filler(0x3000, 0x31);
  Bytes input = ec;
  input.insert(input.end(), region.begin(), region.end());
  EXPECT_EQ(Run(input), EFI_SUCCESS) << Console();
  Bytes expected = before;
  std::copy(region.begin(), region.end(), expected.begin() + (kRom - kBiosRegion));
  EXPECT_EQ(Firmware().Flash(), expected);
  EXPECT_EQ(Global<UINT32>("EcImageSize"), ec.size());
  const UINT8 *ec_buffer = Global<UINT8 *>("m_pbyEcImage");
  EXPECT_TRUE(std::equal(ec.begin(), ec.end(), ec_buffer));

  Firmware().ClearRecord();
  Switch().UpdateEcWithBios = 0;
  EXPECT_EQ(Run(img::Filler(kBiosRegion - 0x1000)), EFI_UNSUPPORTED);
  EXPECT_EQ(Firmware().CallCount(0x15), 0u);
  ASSERT_EQ(Firmware().Completions().size(), 1u);
  EXPECT_EQ(Firmware().Completions()[0].action, 0);
  EXPECT_FALSE(Firmware().SessionOpen());
}

// A factory copy that cannot be restored stops the update after telling the
// user; the key wait ends with a key, and is skipped on a machine without
// console input.
TEST_F(SecureUpdateTest, FailedFactoryCopyRestoreWaitsForAKeyOnlyWithConsoleInput) {
  for (bool console : {true, false}) {
    SCOPED_TRACE(console);
    Boot();
    if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
    Firmware().FailAlways(0x49, 0x01);
    Switch().RestoreFactoryCopy = 1;
    if (console) {
      platform_.PushKey(u' ');
    } else {
      platform_.RemoveConsole();
    }
    EFI_STATUS status = 0;
    Bytes rom = Rom();
    ASSERT_TRUE(driver_->Run([&] { status = Run(rom); })) << "hung waiting for a key";
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(platform_.PendingKeys(), 0u);
    EXPECT_GE(Firmware().CallCount(0x49), 1u);
    if (console) EXPECT_TRUE(Contains(Console(), "Restoring factory copy failed.")) << Console();
    EXPECT_FALSE(Firmware().SessionOpen());
    PowerOff();
  }
}

// Every size the caller hands over is bounded by the buffer it lands in and
// an EC image must fit the EC part: nothing is written and nothing overruns.
TEST_F(SecureUpdateTest, SizesBeyondTheImageBuffersAreRefused) {
  struct Case {
    const char *name;
    uint32_t lead;  // bytes in front of the BIOS image
    uint32_t bios_size;
    uint32_t ec_size;
    bool ec_with_bios;
    bool gbe;
  } cases[] = {
      {"EC image beyond its buffer", 0, kRom, kEcBuffer + 1, false, false},
      {"EC image the EC part does not take", 0, kRom, 0x9000, false, false},
      {"leading EC part beyond its buffer", kEcBuffer + 1, kRom, 0, true, false},
      {"region image beyond the image buffer", 0, kImageBuffer + 0x1000, 0, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot();
    Switch().UpdateEcWithBios = c.ec_with_bios;
    Switch().GbE = c.gbe;
    Bytes flash = Firmware().Flash();
    Bytes input = img::Filler(c.lead, 0x17), bios = img::BiosImage(c.bios_size, "1.00.07", "VP-2000", 0x40100);
    input.insert(input.end(), bios.begin(), bios.end());
    EXPECT_EQ(Run(input, img::Filler(c.ec_size)), EFI_UNSUPPORTED);
    EXPECT_EQ(Firmware().CallCount(0x15) + Firmware().CallCount(0x20), 0u);
    EXPECT_EQ(Firmware().Flash(), flash);
    EXPECT_EQ(platform_.PoolOverruns(), 0u);
    EXPECT_FALSE(Firmware().SessionOpen());
    PowerOff();
  }
}

}  // namespace
