// The flash-descriptor region map: the firmware's 17h answer decoded from
// the descriptor in the flash part and in the new image, the region checks,
// the flash table marks of a region selection, and standalone region images
// placed at their region's offset.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/descriptor_builder.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::DescriptorBuilder;
using test::FirmwareTest;
using test::NoLeaks;

constexpr uint32_t k8Mb = 0x800000;
constexpr uint32_t kBufferBytes = 4096;

// The 8 MB part of the examples: DESC 4 KB, GbE 8 KB, ME up to 2 MB, BIOS above.
DescriptorBuilder Part8Mb(uint8_t seed = 0x31) {
  return DescriptorBuilder(k8Mb, seed)
      .Region(0, 0, 0x1000)
      .Region(1, 0x200000, 0x600000)
      .Region(2, 0x3000, 0x1FD000)
      .Region(3, 0x1000, 0x2000);
}

class RegionMapTest : public FirmwareTest {
 public:
  using FirmwareTest::Firmware;
  using FlashDriverTest::Global;
  using FlashDriverTest::Switch;

 protected:
  // An 8 MB part of 64 KB blocks holding `current`.
  void BootPart(const std::vector<uint8_t> &current, uint8_t size_code = 7, uint16_t blocks = 128) {
    config_.size_code = size_code;
    config_.block_map = {{0x100, blocks}};
    Boot();
    Firmware().Flash() = current;
    DRV(*driver_, InitialFunctionalSwitch)(TRUE);
    ASSERT_TRUE(DRV(*driver_, FuncVorta_12h)());
    ASSERT_TRUE(DRV(*driver_, FuncVorta_13h)());
  }
  uint8_t *NewImage() { return Global<UINT8 *>("m_pbyNewBiosImage"); }
  void LoadNewImage(const std::vector<uint8_t> &image) { memcpy(NewImage(), image.data(), image.size()); }
  std::string Reserved() {
    auto *table = &Global<FLASH_TABLE_ENTRY>("FlashTable");
    std::string marks;
    for (UINT32 i = 0; i < Global<UINT32>("FlashTableCount"); i++) marks += table[i].Reserved ? 'R' : '.';
    return marks;
  }
  REGION_ENTRY Current(int slot) { return (&Global<REGION_ENTRY>("CurrentRegionMap"))[slot]; }
  REGION_ENTRY New(int slot) { return (&Global<REGION_ENTRY>("NewRegionMap"))[slot]; }
  void SelectNone() { Switch().Bios = Switch().ME = Switch().GbE = Switch().DESC = Switch().PlatformData = 0; }
};

// ------------------------------------------------------------ the firmware

// The descriptor's registers as the chipset defines them, written by hand:
// regions in 4 KB units, base 14:0 and limit 30:16, BIOS master permissions
// read 23:16 and write 31:24.
TEST_F(RegionMapTest, FirmwareDecodesTheStoredDescriptor) {
  config_.me_ignition = vp::FlashRange{0x10000, 0x8000};
  config_.descriptor_regions = 6;
  Boot();
  std::vector<uint8_t> part(k8Mb / 16, 0xFF);  // 512 KB, the default part
  auto put = [&](uint32_t at, uint32_t v) { memcpy(&part[at], &v, 4); };
  put(0x10, 0x0FF0A55A);
  put(0x14, 0x00050003);  // regions at 0x50
  put(0x18, 0x00000208);  // masters at 0x80
  put(0x50, 0x00000000);  // DESC 0 to 0xFFF
  put(0x54, 0x007F0040);  // BIOS 0x40000 to 0x7FFFF
  put(0x58, 0x003F0003);  // ME 0x3000 to 0x3FFFF
  put(0x5C, 0x00000001);  // GbE base 1 > limit 0: unused
  put(0x60, 0x00027FFF);  // Platform Data unused
  put(0x64, 0x00020002);  // region 5: 0x2000 to 0x2FFF
  put(0x80, 0x2A2B0000);  // read 0,1,3,5; write 1,3,5
  Firmware().Flash() = part;
  Firmware().Config().region_access = {{2, 7}};

  UINT8 *out = nullptr;
  UINT8 *in = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF, b = 0xFFFFFFFF;
  ASSERT_EQ(platform_.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  ASSERT_EQ(platform_.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &b), EFI_SUCCESS);
  out = reinterpret_cast<UINT8 *>(a);
  in = reinterpret_cast<UINT8 *>(b);
  memset(in, 0, kBufferBytes);
  ASSERT_EQ(DRV(*driver_, VortaStub17h)(a, b, kBufferBytes) & 0xFF, 0u);

  struct Want {
    uint8_t type;
    uint32_t offset, size;
    uint8_t access;
  } want[] = {{0, 0, 0x1000, 0},
              {1, 0x40000, 0x40000, 1},
              {2, 0x3000, 0x3D000, 7},
              {5, 0x2000, 0x1000, 1},
              {0x20, 0x10000, 0x8000, 1}};
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    REGION_LIST_ENTRY e;
    memcpy(&e, out + i * 10, 10);
    EXPECT_EQ(e.Type, want[i].type);
    EXPECT_EQ(e.Offset, want[i].offset);
    EXPECT_EQ(e.Size, want[i].size);
    EXPECT_EQ(e.Access, want[i].access);
  }
  EXPECT_EQ(out[50], 0xFF);
  // The zeros sent carry no descriptor: an empty new list.
  EXPECT_EQ(out[0x100], 0xFF);

  // What a real firmware checks: the size in ECX and both buffers in memory.
  EXPECT_EQ(DRV(*driver_, VortaStub17h)(a, b, 0x800) & 0xFF, vp::kVortaBadRequest);
  EXPECT_EQ(DRV(*driver_, VortaStub17h)(a, 0x7000000, kBufferBytes) & 0xFF, vp::kVortaBadBuffer);
  EXPECT_EQ(DRV(*driver_, VortaStub17h)(a + 0x800, b, kBufferBytes) & 0xFF, vp::kVortaBadBuffer);
  platform_.BootServices()->FreePages(a, 1);
  platform_.BootServices()->FreePages(b, 1);
}

// The built-in board: a descriptor, its regions and the version table the
// firmware reports as the platform's identity, inside the BIOS region.
TEST_F(RegionMapTest, BoardPartCarriesDescriptorRegionsAndVersionTable) {
  Boot();
  const std::vector<uint8_t> &part = Firmware().Flash();
  auto regions = vp::DecodeDescriptor(part.data(), part.size());
  ASSERT_TRUE(regions);
  ASSERT_EQ(regions->size(), 4u);
  std::vector<std::pair<uint32_t, uint32_t>> layout;
  for (const auto &r : *regions) layout.push_back({r.offset, r.size});
  EXPECT_EQ(layout, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {0, 0x1000}, {0x40000, 0x40000}, {0x3000, 0x3D000}, {0x1000, 0x2000}}));
  auto bvdt = std::search(part.begin(), part.end(), std::begin("$BVDT"), std::end("$BVDT") - 1);
  ASSERT_NE(bvdt, part.end());
  size_t at = bvdt - part.begin();
  EXPECT_GE(at, 0x40000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&part[at + 13])), "$VP2K.1.00.05");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&part[at + 38])), "$VP-2000");
}

// ----------------------------------------------------------- the checks

TEST_F(RegionMapTest, SelectedRegionsAreCheckedAgainstBothLayouts) {
  struct Case {
    const char *name;
    std::function<void(FUNCTIONAL_SWITCH &)> select;
    DescriptorBuilder current, incoming;
    INT32 result;
    const char *logged;
  } cases[] = {
      {"BIOS in both", [](auto &s) { s.Bios = 1; }, Part8Mb(), Part8Mb(0x77), 1, nullptr},
      {"new ME 4 KB smaller", [](auto &s) { s.ME = 1; }, Part8Mb(),
       DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x600000).Region(2, 0x3000, 0x1FC000), -1, nullptr},
      {"no current GbE", [](auto &s) { s.GbE = 1; },
       DescriptorBuilder(k8Mb).Region(0, 0, 0x1000).Region(1, 0x200000, 0x600000), Part8Mb(), -4,
       "FuncVorta_17h(): Current GbE region not found. \r\n"},
      {"no new GbE", [](auto &s) { s.GbE = 1; }, Part8Mb(), DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x600000), -4,
       "FuncVorta_17h(): New GbE region not found. \r\n"},
      {"new image without descriptor", [](auto &s) { s.Bios = 1; }, Part8Mb(), DescriptorBuilder(k8Mb).NoDescriptor(),
       -4, "FuncVorta_17h(): New BIOS region not found. \r\n"},
      {"current DESC not writable", [](auto &s) { s.DESC = 1; },
       DescriptorBuilder(k8Mb).Region(0, 0, 0x1000, false).Region(1, 0x200000, 0x600000), Part8Mb(), 0, nullptr},
      {"new BIOS not writable", [](auto &s) { s.Bios = 1; }, Part8Mb(),
       DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x600000, false), 1,
       "FuncVorta_17h(): New BIOS region do not have full access right."},
      {"new PD offset moved", [](auto &s) { s.PlatformData = 1; }, Part8Mb().Region(4, 0x100000, 0x10000),
       Part8Mb().Region(4, 0x110000, 0x10000), -1, nullptr},
      {"ME checked before GbE", [](auto &s) { s.ME = s.GbE = 1; },
       DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x600000), Part8Mb(), -4,
       "FuncVorta_17h(): Current ME region not found. \r\n"},
      {"DESC checked after GbE", [](auto &s) { s.DESC = s.GbE = 1; },
       DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x600000), Part8Mb(), -4,
       "FuncVorta_17h(): Current GbE region not found. \r\n"},
      {"PD checked last", [](auto &s) { s.PlatformData = s.DESC = 1; }, Part8Mb(), Part8Mb(), -4,
       "FuncVorta_17h(): Current Platform Data region not found. \r\n"},
      {"nothing selected", [](auto &) {}, Part8Mb(), DescriptorBuilder(k8Mb).NoDescriptor(), 1, nullptr},
      // A region reaching past the end of the ROM is not a place to write.
      {"new BIOS past the ROM end", [](auto &s) { s.Bios = 1; }, Part8Mb(),
       DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x601000), -4, "FuncVorta_17h(): New BIOS region not found. \r\n"},
      {"current PD past the ROM end", [](auto &s) { s.PlatformData = 1; }, Part8Mb().Region(4, 0x7F0000, 0x20000),
       Part8Mb().Region(4, 0x7F0000, 0x20000), -4, "FuncVorta_17h(): Current Platform Data region not found. \r\n"},
      {"DESC missing in the new image", [](auto &s) { s.DESC = 1; }, Part8Mb(),
       DescriptorBuilder(k8Mb).Region(1, 0x200000, 0x600000), -4, "FuncVorta_17h(): New DESC region not found. \r\n"},
  };
  BootPart(Part8Mb().Build());
  auto log = OpenDriverLog(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SelectNone();
    c.select(Switch());
    Firmware().Flash() = c.current.Build();
    LoadNewImage(c.incoming.Build());
    size_t before = ReadFile(log).size();
    NoLeaks leaks(platform_);
    EXPECT_EQ(DRV(*driver_, FuncVorta_17h)(), c.result);
    std::string text = ReadFile(log).substr(before);
    if (c.logged) EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    if (!c.logged || !strstr(c.logged, "not found")) EXPECT_EQ(text.find("not found"), std::string::npos) << text;
    EXPECT_EQ(Console(), "");
  }
}

TEST_F(RegionMapTest, FailedQueryGivesMinusOne) {
  BootPart(Part8Mb().Build());
  auto log = OpenDriverLog(2);
  Switch().Bios = 1;
  Switch().SMIErrorRetryCount = 2;
  Switch().SMIErrorRetryDelay = 0;
  Firmware().FailAlways(0x17, 0x01);
  NoLeaks leaks(platform_);
  EXPECT_EQ(DRV(*driver_, FuncVorta_17h)(), -1);
  EXPECT_EQ(Firmware().CallCount(0x17), 3u);  // rule A: count + 1 attempts
  EXPECT_NE(ReadFile(log).find("<=== Vorta_17h (VORTA fail)\n\r\n<=== FuncVorta_17h\r\n"), std::string::npos)
      << ReadFile(log);
}

// The request carries the new image's first 4 KB through buffers below 4 GB.
TEST_F(RegionMapTest, RequestCarriesTheNewImageHead) {
  BootPart(Part8Mb().Build());
  // Its sections at the end of the 4 KB: all of them must arrive.
  std::vector<uint8_t> image = Part8Mb(0x55).Sections(0xFE0, 0xFF8).Build();
  LoadNewImage(image);
  Switch().SMIErrorRetryCount = 0;
  ASSERT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
  ASSERT_EQ(Firmware().CallCount(0x17), 1u);
  const vp::VortaCall &call = Firmware().Calls().back();
  EXPECT_EQ(call.in.Rcx & 0xFFFFFFFF, kBufferBytes);
  EXPECT_LT(call.in.Rsi, vp::kFourGb);
  EXPECT_LT(call.in.Rdi, vp::kFourGb);
  // The map shows the new image's regions as sent.
  EXPECT_EQ(New(1).Offset, 0x200000u);
  EXPECT_EQ(New(3).Size, 0x2000u);
}

// The query lists the regions of the flash as they are and checks nothing.
TEST_F(RegionMapTest, QueryListsTheCurrentRegions) {
  config_.me_ignition = vp::FlashRange{0x100000, 0x10000};
  config_.descriptor_regions = 6;
  BootPart(DescriptorBuilder(k8Mb)
               .RegionCount(6)
               .Region(0, 0, 0x1000)
               .Region(1, 0x200000, 0x600000)
               .Region(2, 0x3000, 0x1FD000)
               .Region(5, 0x1000, 0x2000)
               .Build());
  auto log = OpenDriverLog(4);
  Switch().QueryRegionMap = 1;
  Switch().PlatformData = 1;  // missing in both: a check would fail
  LoadNewImage(DescriptorBuilder(k8Mb).NoDescriptor().Build());
  NoLeaks leaks(platform_);
  EXPECT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
  EXPECT_EQ(Console(),
            "TYPE:  0  DESP: DESC           Offset:        0 Size:     1000  Access: 1\r\n"
            "TYPE:  1  DESP: BIOS           Offset:   200000 Size:   600000  Access: 1\r\n"
            "TYPE:  2  DESP: ME             Offset:     3000 Size:   1FD000  Access: 1\r\n");
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("FuncVorta_17h(): Current region MAP \r\nFuncVorta_17h(): just query\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("not found"), std::string::npos);
  // Region 5 (no name) is skipped; ME ign is the fifth entry read and kept.
  EXPECT_TRUE(Global<BOOLEAN>("MeIgnPresent"));
  EXPECT_EQ(Current(5).Offset, 0x100000u);
  EXPECT_EQ(New(1).Size, 0u);

  platform_.ClearConsole();
  Firmware().Flash() = Part8Mb().Region(4, 0x100000, 0x10000).Build();
  Firmware().Config().me_ignition.reset();
  Firmware().Config().region_access = {{4, 0}};
  EXPECT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
  EXPECT_NE(Console().find("TYPE:  3  DESP: GbE            Offset:     1000 Size:     2000  Access: 1\r\n"
                           "TYPE:  4  DESP: Platform Data  Offset:   100000 Size:    10000  Access: 0\r\n"),
            std::string::npos)
      << Console();
}

// Only five entries of a list are read: a sixth (here the ME ign range
// after five regions) is not seen.
TEST_F(RegionMapTest, AtMostFiveEntriesAreRead) {
  config_.me_ignition = vp::FlashRange{0x100000, 0x10000};
  BootPart(Part8Mb().Region(4, 0x1F0000, 0x10000).Build());
  Switch().QueryRegionMap = 1;
  ASSERT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
  EXPECT_EQ(Current(4).Size, 0x10000u);
  EXPECT_FALSE(Global<BOOLEAN>("MeIgnPresent"));
  EXPECT_EQ(Current(5).Size, 0u);
}

// ------------------------------------------------------ flash table marks

// A 1 MB part of sixteen 64 KB blocks: DESC and GbE in the first, ME in
// blocks 1 to 7, BIOS in 8 to 15; a protect range over block 12.
class RegionMarksTest : public RegionMapTest {
 protected:
  void SetUp() override {
    config_.protect_ranges = {{0xFFFC0000, 0x10000}};
    BootPart(Layout().Build(), 4, 16);
  }
  static DescriptorBuilder Layout() {
    return DescriptorBuilder(0x100000)
        .Region(0, 0, 0x1000)
        .Region(3, 0x1000, 0x2000)
        .Region(2, 0x10000, 0x70000)
        .Region(1, 0x80000, 0x80000)
        .Region(4, 0x3000, 0xD000);
  }
};

TEST_F(RegionMarksTest, SelectionTurnsIntoReservedMarks) {
  struct Case {
    const char *name;
    std::function<void(FUNCTIONAL_SWITCH &)> select;
    const char *whole;  // after the checks of a whole image
    const char *alone;  // for a standalone region image
  } cases[] = {
      {"BIOS", [](auto &s) { s.Bios = 1; }, "RRRRRRRR....R...", "RRRRRRRR....R..."},
      {"ME", [](auto &s) { s.ME = 1; }, "R.......RRRRRRRR", "R.......RRRRRRRR"},
      {"BIOS and ME", [](auto &s) { s.Bios = s.ME = 1; }, "R...........R...", "R...........R..."},
      {"GbE", [](auto &s) { s.GbE = 1; }, "RRRRRRRRRRRRRRRR", "RRRRRRRRRRRRRRRR"},
      {"DESC", [](auto &s) { s.DESC = 1; }, ".RRRRRRRRRRRRRRR", ".RRRRRRRRRRRRRRR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SelectNone();
    c.select(Switch());
    ASSERT_TRUE(DRV(*driver_, FuncVorta_13h)());
    LoadNewImage(Layout().Build());
    ASSERT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
    EXPECT_EQ(Reserved(), c.whole);
    DRV(*driver_, SetAloneFlashTableForRegionsMap)();
    DRV(*driver_, MarkReservedBlock)();
    EXPECT_EQ(Reserved(), c.alone);
  }
}

// The example of an 8 MB part: with BIOS selected every block below
// 0xFFA00000 is reserved, the blocks above keep the protect map's marks.
TEST_F(RegionMapTest, BiosSelectionReservesEverythingBelowTheBiosRegion) {
  config_.protect_ranges = {{0xFFF00000, 0x20000}};
  BootPart(Part8Mb().Build());
  Switch().Bios = 1;
  LoadNewImage(Part8Mb(0x44).Build());
  ASSERT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
  EXPECT_EQ(Reserved(), std::string(32, 'R') + std::string(80, '.') + "RR" + std::string(14, '.'));
}

// With the ME ignition range reported, a standalone ME image opens that
// range instead of the ME region.
TEST_F(RegionMarksTest, StandaloneMeUsesTheIgnitionRange) {
  Firmware().Config().me_ignition = vp::FlashRange{0x30000, 0x20000};
  Firmware().Flash() = DescriptorBuilder(0x100000).Region(1, 0x80000, 0x80000).Region(2, 0x10000, 0x70000).Build();
  SelectNone();
  Switch().ME = 1;
  Switch().QueryRegionMap = 1;
  ASSERT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);
  ASSERT_TRUE(Global<BOOLEAN>("MeIgnPresent"));
  DRV(*driver_, SetAloneFlashTableForRegionsMap)();
  EXPECT_EQ(Reserved(), "RRR..RRRRRRRRRRR");
}

// ------------------------------------------------------ region images

class RegionImageTest : public RegionMapTest {
 protected:
  // `input` as the caller's image; returns AloneFlashRegionMap's result.
  // `input` (its first `size` bytes, all by default) as the caller's image;
  // returns AloneFlashRegionMap's result.
  INT32 Place(std::vector<uint8_t> &input, std::optional<uint32_t> size = std::nullopt) {
    UINT32 bytes = size.value_or(static_cast<UINT32>(input.size()));
    Global<UINT8 *>("InputImage") = input.data();
    Global<UINT32>("InputImageSize") = bytes;
    return DRV(*driver_, AloneFlashRegionMap)(Global<UINT32>("RomSize"), bytes);
  }
};

TEST_F(RegionImageTest, RegionImageIsPlacedAtItsRegion) {
  struct Case {
    const char *name;
    std::function<void(FUNCTIONAL_SWITCH &)> select;
    uint32_t region_offset, size;
    std::optional<vp::FlashRange> me_ignition;
    uint32_t placed_at;
  } cases[] = {
      {"BIOS region", [](auto &s) { s.Bios = 1; }, 0x200000, 0x600000, std::nullopt, 0x200000},
      {"GbE region", [](auto &s) { s.GbE = 1; }, 0x1000, 0x2000, std::nullopt, 0x1000},
      {"ME image smaller than its region", [](auto &s) { s.ME = 1; }, 0x3000, 0x100000, std::nullopt, 0x3000},
      {"ME ign range", [](auto &s) { s.ME = 1; }, 0x40000, 0x20000, vp::FlashRange{0x40000, 0x20000}, 0x40000},
      {"DESC region", [](auto &s) { s.DESC = 1; }, 0, 0x1000, std::nullopt, 0},
  };
  BootPart(Part8Mb().Build());
  auto log = OpenDriverLog(4);
  // The ME ign range, once reported, stays known: its case comes last.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().Config().me_ignition = c.me_ignition;
    SelectNone();
    c.select(Switch());
    std::vector<uint8_t> before(NewImage(), NewImage() + 0x1000000);
    std::vector<uint8_t> input = Part8Mb(0x99).Slice(c.region_offset, c.size);
    Firmware().ClearRecord();
    size_t log_before = ReadFile(log).size();
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(Place(input), 0);
    }
    EXPECT_EQ(Firmware().Sequence(), std::vector<uint8_t>{0x17});
    std::vector<uint8_t> expected = before;
    std::copy(input.begin(), input.end(), expected.begin() + c.placed_at);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), NewImage())) << "the rest of the buffer changed";
    EXPECT_TRUE(Global<BOOLEAN>("RegionMapQueryOnly"));
    std::string text = ReadFile(log).substr(log_before);
    char lines[160];
    snprintf(lines, sizeof lines, "2\r\n Region Start Offset - %X\r\n Input Image Size - %X\r\n Buffer Offset - 0\r\n",
             c.placed_at, c.size);
    EXPECT_NE(text.find(lines), std::string::npos) << text;
    EXPECT_NE(text.find("AloneFlashRegionMap (FuncVorta_17h return : 1)\r\n"), std::string::npos);
  }
}

TEST_F(RegionImageTest, EcImageInFrontOfTheBiosRegion) {
  config_.protect_ranges = {{0xFFF00000, 0x20000}};
  BootPart(Part8Mb().Build());
  auto log = OpenDriverLog(4);
  Switch().Bios = 1;
  Switch().UpdateEcWithBios = 1;
  std::vector<uint8_t> ec(0x20000);
  for (size_t i = 0; i < ec.size(); i++) ec[i] = static_cast<uint8_t>(i * 3 + 1);
  std::vector<uint8_t> bios = Part8Mb(0x99).Slice(0x200000, 0x600000);
  std::vector<uint8_t> input = ec;
  input.insert(input.end(), bios.begin(), bios.end());
  EXPECT_EQ(Place(input), 0);
  EXPECT_EQ(Global<UINT32>("EcImageSize"), 0x20000u);
  EXPECT_EQ(memcmp(Global<UINT8 *>("m_pbyEcImage"), ec.data(), ec.size()), 0);
  EXPECT_EQ(memcmp(NewImage() + 0x200000, bios.data(), bios.size()), 0);
  EXPECT_NE(ReadFile(log).find("BIOS region match : 1\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(log).find(" Buffer Offset - 20000\r\n"), std::string::npos);
  // Only the BIOS region is written, less what the protect map keeps.
  EXPECT_EQ(Reserved(), std::string(32, 'R') + std::string(80, '.') + "RR" + std::string(14, '.'));
}

TEST_F(RegionImageTest, RefusedRegionImagesLeaveTheBuffersAlone) {
  struct Case {
    const char *name;
    std::function<void(FUNCTIONAL_SWITCH &)> select;
    DescriptorBuilder current;
    uint32_t size;
    std::vector<uint8_t> calls;
    const char *exit;
  } cases[] = {
      {"size of no selected region",
       [](auto &s) { s.GbE = 1; },
       Part8Mb(),
       0x3000,
       {0x17},
       "<=== AloneFlashRegionMap (region not match)\r\n"},
      {"empty image", [](auto &s) { s.Bios = 1; }, Part8Mb(), 0, {}, "<=== AloneFlashRegionMap (empty image)\r\n"},
      // The EC part may not be larger than the EC buffer (2 MB).
      {"EC part over 2 MB",
       [](auto &s) { s.Bios = s.UpdateEcWithBios = 1; },
       DescriptorBuilder(k8Mb).Region(1, 0x700000, 0x100000),
       0x300001,
       {0x17},
       "<=== AloneFlashRegionMap (EC image too large)\r\n"},
      // A region that passes the end of the ROM is not there.
      {"BIOS region past the ROM end",
       [](auto &s) { s.Bios = 1; },
       DescriptorBuilder(k8Mb).Region(1, 0x7FF000, 0x2000),
       0x2000,
       {0x17},
       "<=== AloneFlashRegionMap (region not match)\r\n"},
      // One region image, several regions selected: the others would be
      // written from whatever the buffer holds.
      {"GbE image, BIOS and GbE selected",
       [](auto &s) { s.Bios = s.GbE = 1; },
       Part8Mb(),
       0x2000,
       {0x17},
       "<=== AloneFlashRegionMap (more than one region selected)\r\n"},
      {"BIOS image, BIOS and ME selected",
       [](auto &s) { s.Bios = s.ME = 1; },
       Part8Mb(),
       0x600000,
       {0x17},
       "<=== AloneFlashRegionMap (more than one region selected)\r\n"},
  };
  BootPart(Part8Mb().Build());
  auto log = OpenDriverLog(2);
  uint8_t *ec = Global<UINT8 *>("m_pbyEcImage");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SelectNone();
    Switch().UpdateEcWithBios = 0;
    c.select(Switch());
    Firmware().Flash() = c.current.Build();
    memset(NewImage(), 0x3C, 0x1000000);
    memset(ec, 0x3C, 0x200000);
    std::vector<uint8_t> input(std::max<uint32_t>(c.size, 1), 0xE7);
    Firmware().ClearRecord();
    size_t before = ReadFile(log).size();
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(Place(input, c.size), -1);
    }
    EXPECT_EQ(Firmware().Sequence(), c.calls);
    EXPECT_EQ(std::count(NewImage(), NewImage() + 0x1000000, 0x3C), 0x1000000) << "image buffer written";
    EXPECT_EQ(std::count(ec, ec + 0x200000, 0x3C), 0x200000) << "EC buffer written";
    EXPECT_EQ(Global<UINT32>("EcImageSize"), 0u);
    EXPECT_NE(ReadFile(log).find(c.exit, before), std::string::npos) << ReadFile(log).substr(before);
  }
}

// A region image inside a secure or RBU container is taken from the
// container's data; a container whose lengths do not fit is refused before
// any firmware call.
TEST_F(RegionImageTest, ContainedRegionImageIsTakenFromItsData) {
  namespace img = test::image;
  const std::vector<uint8_t> gbe = Part8Mb(0x99).Slice(0x1000, 0x2000);
  const std::vector<uint8_t> bios = Part8Mb(0x99).Slice(0x200000, 0x600000);
  const std::vector<uint8_t> ec = img::Filler(img::kRbuUnit, 0x17);
  std::vector<uint8_t> ec_and_bios = ec;
  ec_and_bios.insert(ec_and_bios.end(), bios.begin(), bios.end());
  // A GbE-sized image that announces an RBU header of the given length.
  auto rbu_header = [](uint8_t length) {
    std::vector<uint8_t> i = img::Filler(0x2000);
    img::Put(i, 0, "$RBU");
    i[4] = length;
    return i;
  };
  enum Form { kPlain, kSecure, kRbu, kTrimmedRbu };
  struct Case {
    const char *name;
    Form form;
    std::function<void(FUNCTIONAL_SWITCH &)> select;
    std::vector<uint8_t> input;
    INT32 result;
    const char *exit;
    uint32_t placed_at = 0;
    std::vector<uint8_t> placed = {};
    uint32_t data_offset = 0;  // of the placed bytes in the input
    uint32_t ec_size = 0;      // in front of them
  };
  auto gbe_only = [](FUNCTIONAL_SWITCH &s) { s.GbE = 1; };
  auto bios_only = [](FUNCTIONAL_SWITCH &s) { s.Bios = 1; };
  const char *placed = "<=== AloneFlashRegionMap\r\n";
  const char *secure_fail = "<=== AloneFlashRegionMap (GetSecureImage fail)\r\n";
  const char *rbu_fail = "<=== AloneFlashRegionMap (ParseRbuHeader fail)\r\n";
  const Case cases[] = {
      {"GbE image in a secure container", kSecure, gbe_only, img::SecureContainer(gbe), 0, placed, 0x1000, gbe,
       0x40 + 19 + 24},
      {"BIOS image in an RBU container", kRbu, bios_only, img::RbuImage(bios, {.header_length = 32}), 0, placed,
       0x200000, bios, 32},
      {"RBU container with its tail cut off", kTrimmedRbu, bios_only,
       img::RbuImage(bios, {.header_length = 8, .bis_length = 0x20, .tail = 0x1234}), 0, placed, 0x200000, bios, 0x28},
      {"EC and BIOS images in an RBU container", kRbu, [](auto &s) { s.Bios = s.UpdateEcWithBios = 1; },
       img::RbuImage(ec_and_bios), 0, placed, 0x200000, bios, 16 + img::kRbuUnit, img::kRbuUnit},
      // The flags tell a container; a plain image is plain whatever an earlier
      // image left in them, and one that starts with "$RBU" is a container.
      {"plain image after an RBU image", kTrimmedRbu, gbe_only, gbe, 0, placed, 0x1000, gbe, 0},
      {"RBU header past the end, no flag", kPlain, gbe_only, rbu_header(0xFF), -1, rbu_fail},
      {"secure container without a BIOS part", kSecure, gbe_only, img::Filler(0x3000), -1, secure_fail},
      {"secure BIOS size past the input", kSecure, gbe_only, img::SecureContainer(gbe, {}, {.bios_size = 0x2001}), -1,
       secure_fail},
      {"RBU header length below its own header", kRbu, gbe_only, rbu_header(3), -1, rbu_fail},
      // The BIOS data of an RBU container comes in whole 512 KB units.
      {"RBU data smaller than its unit", kTrimmedRbu, gbe_only, img::RbuImage(gbe), -1, rbu_fail},
  };
  BootPart(Part8Mb().Build());
  auto log = OpenDriverLog(4);
  uint8_t *ec_buffer = Global<UINT8 *>("m_pbyEcImage");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SelectNone();
    Switch().UpdateEcWithBios = 0;
    c.select(Switch());
    Global<BOOLEAN>("SecureImage") = c.form == kSecure;
    Global<BOOLEAN>("IsRbuImage") = c.form == kRbu;
    Global<BOOLEAN>("RbuTailTrimmed") = c.form == kTrimmedRbu;
    Global<UINT32>("EcImageSize") = 0;
    memset(NewImage(), 0x3C, 0x1000000);
    memset(ec_buffer, 0x3C, 0x200000);
    std::vector<uint8_t> input = c.input;
    Firmware().ClearRecord();
    size_t before = ReadFile(log).size();
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(Place(input), c.result);
    }
    std::string text = ReadFile(log).substr(before);
    EXPECT_NE(text.find(c.exit), std::string::npos) << text;
    EXPECT_EQ(Global<UINT32>("EcImageSize"), c.ec_size);
    if (c.result != 0) {
      EXPECT_TRUE(Firmware().Calls().empty());
      EXPECT_EQ(std::count(NewImage(), NewImage() + 0x1000000, 0x3C), 0x1000000) << "image buffer written";
      continue;
    }
    ASSERT_LE(c.data_offset + c.placed.size(), input.size());
    EXPECT_TRUE(std::equal(c.placed.begin(), c.placed.end(), input.begin() + c.data_offset)) << "the case's offset";
    EXPECT_EQ(memcmp(NewImage() + c.placed_at, c.placed.data(), c.placed.size()), 0);
    EXPECT_EQ(NewImage()[c.placed_at - 1], 0x3C);
    EXPECT_EQ(NewImage()[c.placed_at + c.placed.size()], 0x3C);
    EXPECT_EQ(memcmp(ec_buffer, input.data() + c.data_offset - c.ec_size, c.ec_size), 0);
    char line[64];
    snprintf(line, sizeof line, " Buffer Offset - %X\r\n", c.data_offset);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// A part larger than the 16 MB image buffer: a region beyond the buffer is
// refused, never copied past its end.
TEST_F(RegionImageTest, RegionBeyondTheImageBufferIsRefused) {
  config_.rom_size_field = 0x2000000;
  BootPart(DescriptorBuilder(0x2000000).Region(1, 0x1F00000, 0x100000).Build(), 0xFF, 512);
  Switch().Bios = 1;
  std::vector<uint8_t> input(0x100000, 0xE7);
  NoLeaks leaks(platform_);
  EXPECT_EQ(Place(input), -1);
  EXPECT_EQ(std::count(NewImage(), NewImage() + 0x1000000, 0xE7), 0);
}

TEST_F(RegionImageTest, RomSizedImageIsNoRegionImage) {
  BootPart(Part8Mb().Build());
  Switch().Bios = 1;
  std::vector<uint8_t> input(k8Mb, 0xE7);
  Firmware().ClearRecord();
  EXPECT_EQ(Place(input), 1);
  EXPECT_TRUE(Firmware().Calls().empty());
  EXPECT_FALSE(Global<BOOLEAN>("RegionMapQueryOnly"));
}

// A failed query ends the firmware session; and once a region image was
// placed, every later region check only reads the current layout.
TEST_F(RegionImageTest, FailedQueryEndsTheSessionAndQueryOnlyStays) {
  BootPart(Part8Mb().Build());
  Switch().GbE = 1;
  Switch().SMIErrorRetryCount = 0;
  std::vector<uint8_t> input(0x2000, 0xE7);
  Firmware().FailAlways(0x17, 0x01);
  Firmware().ClearRecord();
  EXPECT_EQ(Place(input), -1);
  EXPECT_EQ(Firmware().Sequence(), (std::vector<uint8_t>{0x17, 0x16}));
  ASSERT_EQ(Firmware().Completions().size(), 1u);
  EXPECT_EQ(Firmware().Completions()[0].action, 0);
  EXPECT_EQ(Firmware().Completions()[0].finish_value, 0);

  Firmware().FailAlways(0x17, std::nullopt);
  EXPECT_EQ(Place(input), 0);
  LoadNewImage(DescriptorBuilder(k8Mb).NoDescriptor().Build());
  EXPECT_EQ(DRV(*driver_, FuncVorta_17h)(), 1);  // the new image's GbE is not looked at
}

// ------------------------------------------------------- operation 1

TEST_F(RegionMapTest, ShellUpdateQueriesTheRegionMap) {
  BootPart(Part8Mb().Build());
  Switch().QueryRegionMap = 1;
  Firmware().ClearRecord();
  EXPECT_EQ(protocol_->ShellUpdate(nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Firmware().Sequence(), (std::vector<uint8_t>{0x17, 0x16}));
  EXPECT_NE(Console().find("TYPE:  1  DESP: BIOS           Offset:   200000 Size:   600000  Access: 1\r\n"),
            std::string::npos);
  EXPECT_EQ(Firmware().Completions().back().action, 0);
  EXPECT_EQ(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);

  // Again, with the image buffers already released.
  platform_.ClearConsole();
  EXPECT_EQ(protocol_->ShellUpdate(nullptr, 0), EFI_SUCCESS);
  EXPECT_NE(Console().find("DESP: BIOS"), std::string::npos);
}

}  // namespace
