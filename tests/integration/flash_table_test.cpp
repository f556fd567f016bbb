// The block-level view of the flash: protect map (12h), flash table (13h)
// and its reserved marks, block read (14h), block write (15h) and the
// completion call (16h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashdrv/core/strings.h"
#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;

// The `using` lines make Firmware, Global and Switch public, so the setup lambdas in the case
// tables below, which take a FlashTableTest& from outside the class, can reach them.
class FlashTableTest : public FirmwareTest {
 public:
  using FirmwareTest::Firmware;
  using FlashDriverTest::Global;
  using FlashDriverTest::Switch;

 protected:
  // Copies FlashTableCount entries from the driver's "FlashTable" global. The vector is a
  // snapshot, so a later 13h call does not change it.
  std::vector<FLASH_TABLE_ENTRY> Table() {
    auto *table = &Global<FLASH_TABLE_ENTRY>("FlashTable");
    return std::vector<FLASH_TABLE_ENTRY>(table, table + Global<UINT32>("FlashTableCount"));
  }
  // One character per table entry, 'R' when Reserved is set. For example, the default 512 KB part
  // with only its last 64 KB block kept reads ".......R".
  std::string Reserved() {
    std::string marks;
    for (const FLASH_TABLE_ENTRY &e : Table()) marks += e.Reserved ? 'R' : '.';
    return marks;
  }
  // The protect map and the flash table, as InitialSmi reads them.
  void ReadMaps() {
    // An ASSERT in a void helper returns only from this helper. A caller that goes on after a
    // failed 12h still reads the 13h state.
    ASSERT_TRUE(DRV(*driver_, FuncVorta_12h)());
    ASSERT_TRUE(DRV(*driver_, FuncVorta_13h)());
  }
};

// Each case sets the size code, the device record's size field and the block map, then checks what
// 13h builds. A run's `units` is in 256-byte steps: 0x100 is 64 KB and 0x10 is 4 KB.
TEST_F(FlashTableTest, FlashTableFollowsTheBlockMap) {
  Boot();
  struct Case {
    const char *name;
    uint8_t code;
    uint32_t size_field;
    std::vector<vp::BlockRun> map;
    bool built;
    uint32_t rom_size;
    size_t entries;
    uint32_t unit;
    // Checked only when `built` is false; it must appear in the log text written during that case.
    const char *refusal = nullptr;  // exit trace when the table is not built
  } cases[] = {
      {"512 KB of 64 KB blocks", 3, 0, {{0x100, 8}}, true, 0x80000, 8, 0x10000},
      {"size from the device record", 0xFF, 0x800000, {{0x100, 128}}, true, 0x800000, 128, 0x10000},
      // Blocks beyond the ROM would lie at wrapped addresses past 4 GB.
      {"unknown size code", 9, 0, {{0x10, 4}}, false, 0, 0, 0, "<=== FuncVorta_13h (Block map larger than ROM)\r\n"},
      {"map larger than the ROM",
       3,
       0,
       {{0x100, 8}, {0x10, 1}},
       false,
       0x80000,
       0,
       0,
       "<=== FuncVorta_13h (Block map larger than ROM)\r\n"},
      {"map smaller than the ROM", 3, 0, {{0x100, 7}}, true, 0x80000, 7, 0x10000},
      {"4 KB and 64 KB blocks", 5, 0, {{0x10, 16}, {0x100, 30}, {0x10, 16}}, true, 0x200000, 62, 0x10000},
      {"4 KB blocks only", 0, 0, {{0x10, 16}}, true, 0x10000, 16, 0x1000},
      {"end mark 0xFFFF", 3, 0, {{0x100, 2}, {0xFFFF, 3}, {0x100, 6}}, true, 0x80000, 2, 0x10000},
      {"exactly 4,096 blocks", 8, 0, {{0x10, 4096}}, true, 0x1000000, 4096, 0x1000},
      {"4,097 blocks",
       8,
       0,
       {{0x10, 4096}, {0x10, 1}},
       false,
       0x1000000,
       0,
       0,
       "<=== FuncVorta_13h (Flash table size not enough)\r\n"},
      {"more than 64 map entries", 8, 0, std::vector<vp::BlockRun>(70, {0x10, 1}), true, 0x1000000, 64, 0x1000},
  };
  // One log is opened for all cases. Each case searches only the text past its own log_before
  // offset, so an earlier case's refusal cannot satisfy a later one.
  auto log = OpenDriverLog(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().Config().size_code = c.code;
    Firmware().Config().rom_size_field = c.size_field;
    Firmware().Config().block_map = c.map;
    size_t log_before = ReadFile(log).size();
    NoLeaks leaks(platform_);
    // The cases share one loaded driver and only rewrite the firmware config, so the globals read
    // below come from this call alone.
    EXPECT_EQ(DRV(*driver_, FuncVorta_13h)(), c.built);
    EXPECT_EQ(Global<UINT32>("RomSize"), c.rom_size);
    // The base wraps in 32 bits. For a size of 0x80000, 0 - 0x80000 = 0xFFF80000. The unknown size
    // code gives a ROM size of 0 and so a base of 0.
    EXPECT_EQ(Global<UINT32>("RomBaseAddress"), static_cast<uint32_t>(0u - c.rom_size));
    EXPECT_EQ(Global<UINT32>("FlashTableCount"), c.entries);
    // A refused table must also leave FlashTableCount at 0; that was already checked above.
    if (!c.built) {
      EXPECT_NE(ReadFile(log).find(c.refusal, log_before), std::string::npos) << ReadFile(log).substr(log_before);
      continue;
    }
    // In these cases the unit is the largest block size in the map: 0x10000 for the mixed 4 KB/64
    // KB map, and 0x1000 when only 4 KB blocks exist.
    EXPECT_EQ(Global<UINT32>("FlashUnitSize"), c.unit);
    // Blocks follow each other from the ROM base, in map order.
    std::vector<FLASH_TABLE_ENTRY> table = Table();
    uint32_t address = 0u - c.rom_size;
    // `left` counts the blocks still due from run `run`. The walk stops after FlashTableCount
    // entries, so the end-mark case never reaches its 0xFFFF run, and the 70-run case uses only
    // the first 64 runs.
    size_t run = 0, left = c.map[0].count;
    for (const FLASH_TABLE_ENTRY &e : table) {
      while (left == 0) left = c.map[++run].count;
      EXPECT_EQ(e.Address, address);
      // For example, a run of units 0x10 gives entries of 0x10 * 256 = 0x1000 bytes.
      EXPECT_EQ(e.Size, c.map[run].units * 256u);
      EXPECT_EQ(e.Reserved, 0);
      address += e.Size;
      left--;
    }
  }
}

// With SMIErrorRetryCount 2 there are 1 + 2 = 3 attempts, which the log reports as "times=3". The
// status 0x07 is printed without leading zeros as 0x7.
TEST_F(FlashTableTest, FailedFlashTableQueryIsLoggedWithItsAttempts) {
  Boot();
  auto log = OpenDriverLog(4);
  Switch().SMIErrorRetryCount = 2;
  Firmware().FailAlways(0x13, 0x07);
  NoLeaks leaks(platform_);
  EXPECT_FALSE(DRV(*driver_, FuncVorta_13h)());
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("Vorta_13h fail. (0x7), times=3\r\n<=== Vorta_13h (VORTA Fail)\r\n<=== FuncVorta_13h\r\n"),
            std::string::npos)
      << text;
}

TEST_F(FlashTableTest, RomTableInTheLog) {
  // Base 0xFFFE0000. The range at 0xFFFE1000 of size 0x2000 covers 4 KB blocks 1 and 2, hence
  // ".RR". The second range covers the single 64 KB block at index 16.
  config_.size_code = 1;  // 128 KB: 16 blocks of 4 KB, then one of 64 KB
  config_.block_map = {{0x10, 16}, {0x100, 1}};
  config_.protect_ranges = {{0xFFFE1000, 0x2000}, {0xFFFF0000, 0x10000}};
  Boot();
  auto log = OpenDriverLog(4);
  ReadMaps();
  std::string text = ReadFile(log);
  // The expected dump prints sixteen 4 KB blocks on one line, split into two groups of eight by
  // '-', followed by their marks in the same grouping.
  EXPECT_NE(text.find("===== Rom Table ===== \r\n"
                      "[      0 ] FFFE0000:   4K  4K  4K  4K  4K  4K  4K  4K - 4K  4K  4K  4K  4K  4K  4K  4K      "
                      ".RR.....-........\r\n"
                      "[     16 ] FFFF0000:  64K      R\r\n\r\n"
                      "===== Rom Table ===== \r\n"),
            std::string::npos)
      << text;
}

struct MarkCase {
  const char *name;
  std::vector<vp::FlashRange> ranges;
  std::vector<vp::ProtectArea> areas;
  std::function<void(FlashTableTest &)> setup;
  // Compared with Reserved(), so its length must equal the table's 8 entries of the default 512 KB
  // part.
  const char *reserved;  // one mark per 64 KB block from 0xFFF80000
  // The number of 12h calls the firmware records in the case; 0 means the protect map is never
  // queried.
  size_t protect_calls;
};

// Each case sets firmware ranges and typed areas, applies optional switch or global overrides,
// then reads both maps and compares the reserved marks.
TEST_F(FlashTableTest, ProtectMapDecidesWhichBlocksAreKept) {
  Boot();
  const auto nothing = [](FlashTableTest &) {};
  const MarkCase cases[] = {
      {"nothing protected", {}, {}, nothing, "........", 1},
      {"the last block", {{0xFFFF0000, 0x10000}}, {}, nothing, ".......R", 1},
      {"a range that starts inside a block", {{0xFFF88000, 0x10000}}, {}, nothing, ".R......", 1},
      {"a range past 4 GB ends there", {{0xFFFF0000, 0x20000}}, {}, nothing, ".......R", 1},
      {"a typed area past 4 GB ends there", {}, {{0x01, 0xFFFE0000, 0x40000}}, nothing, "......RR", 1},
      {"an empty range keeps its slot", {{0xFFF80000, 0}, {0xFFF90000, 0x10000}}, {}, nothing, ".R......", 1},
      // Stale entries of an earlier answer follow the end mark.
      {"range list ended by a zero entry",
       {{0xFFFF0000, 0x10000}},
       {},
       [](FlashTableTest &t) { t.Firmware().Config().ranges_end_with_zero = true; },
       ".......R",
       1},
      {"typed microcode area", {}, {{0x01, 0xFFFA0000, 0x20000}}, nothing, "..RR....", 1},
      {"typed area of a forced type",
       {},
       {{0x01, 0xFFFA0000, 0x20000}},
       [](FlashTableTest &t) { t.Switch().FlashType[1] = 1; },
       "........",
       1},
      {"typed areas with FlashAll",
       {{0xFFF80000, 0x10000}},
       {{0x02, 0xFFFA0000, 0x10000}, {0x05, 0xFFFC0000, 0x10000}},
       [](FlashTableTest &t) { t.Switch().FlashAll = 1; },
       "R.......",
       1},
      {"ALP: no protect map at all",
       {{0xFFF80000, 0x80000}},
       {},
       [](FlashTableTest &t) { t.Switch().AllowAlp = 1; },
       "........",
       0},
      {"NV storage of a secure-boot platform",
       {},
       {},
       [](FlashTableTest &t) {
         // No protect range is given. With secure boot, the NV storage range
         // 0xFFFB0000..0xFFFCFFFF alone reserves blocks 3 and 4.
         t.Global<UINT8>("SecureBootSupported") = 1;
         t.Global<ADDRESS_RANGE>("NvStorageRange") = {0xFFFB0000, 0xFFFCFFFF};
       },
       "...RR...",
       1},
      {"NV storage updated on request",
       {{0xFFFB0000, 0x20000}},
       {},
       [](FlashTableTest &t) {
         t.Global<UINT8>("SecureBootSupported") = 1;
         t.Global<ADDRESS_RANGE>("NvStorageRange") = {0xFFFB0000, 0xFFFCFFFF};
         // The protect map covers exactly the NV blocks, yet UpdateNvStorage is expected to leave
         // both writable.
         t.Switch().UpdateNvStorage = 1;
       },
       "........",
       1},
      {"factory copy updated on request",
       {{0xFFFD0000, 0x30000}},
       {},
       [](FlashTableTest &t) {
         t.Global<ADDRESS_RANGE>("FactoryCopyRange") = {0xFFFE0000, 0xFFFEFFFF};
         // The protected range spans blocks 5, 6 and 7. The UpdateFactoryCopy request frees only
         // block 6, which holds the factory copy range.
         t.Switch().UpdateFactoryCopy = 1;
       },
       ".....R.R",
       1},
      {"factory copy kept without the request",
       {{0xFFFD0000, 0x30000}},
       {},
       [](FlashTableTest &t) {
         t.Global<ADDRESS_RANGE>("FactoryCopyRange") = {0xFFFE0000, 0xFFFEFFFF};
       },
       ".....RRR",
       1},
  };
  for (const MarkCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Switches, globals and the firmware list settings are reset on every pass because the
    // previous case's setup may have changed them.
    DRV(*driver_, InitialFunctionalSwitch)(TRUE);
    Global<UINT8>("SecureBootSupported") = 0;
    Global<ADDRESS_RANGE>("NvStorageRange") = {};
    Global<ADDRESS_RANGE>("FactoryCopyRange") = {};
    Firmware().Config().protect_ranges = c.ranges;
    Firmware().Config().protect_areas = c.areas;
    Firmware().Config().ranges_end_with_zero = false;
    c.setup(*this);
    // Clears the firmware's call record so that CallCount(0x12) counts only this case's calls.
    Firmware().ClearRecord();
    NoLeaks leaks(platform_);
    ReadMaps();
    EXPECT_EQ(Reserved(), c.reserved);
    EXPECT_EQ(Firmware().CallCount(0x12), c.protect_calls);
  }
}

TEST_F(FlashTableTest, ProtectMapListingOnTheConsole) {
  config_.protect_ranges = {{0xFFF80000, 0x10000}};
  config_.protect_areas = {{0x01, 0xFFFA0000, 0x20000}, {0x30, 0xFFFC0000, 0x1000}, {0x02, 0xFFFD0000, 0}};
  Boot();
  Switch().QueryProtectMap = 1;
  ASSERT_TRUE(DRV(*driver_, FuncVorta_12h)());
  // Only typed areas with a nonzero size are listed. The untyped range and the size-0 area are
  // absent, and type 0x30 prints as 48 with an empty description.
  EXPECT_EQ(Console(),
            "        ROM MAP Protection\r\r\n"
            "  TYPE:  1  DESP: CPU Microcode  Addrss: FFFA0000  Size:    20000 \r\r\n"
            "  TYPE: 48  DESP:                Addrss: FFFC0000  Size:     1000 \r\r\n");
  auto *start = &Global<UINT32>("ProtectRangeStart");
  auto *end = &Global<UINT32>("ProtectRangeEnd");
  // One slot per entry, the size-0 area's included.
  EXPECT_EQ(std::vector<UINT32>(start, start + 5), (std::vector<UINT32>{0xFFF80000, 0xFFFA0000, 0xFFFC0000, 0, 0}));
  // Each end is start + size - 1; for example 0xFFFA0000 + 0x20000 - 1 = 0xFFFBFFFF.
  EXPECT_EQ(std::vector<UINT32>(end, end + 3), (std::vector<UINT32>{0xFFF8FFFF, 0xFFFBFFFF, 0xFFFC0FFF}));

  // With FlashAll the areas stay writable and are listed with start 0.
  platform_.ClearConsole();
  Switch().FlashAll = 1;
  ASSERT_TRUE(DRV(*driver_, FuncVorta_12h)());
  // With FlashAll the typed areas are still printed, but with address 0.
  EXPECT_EQ(Console(),
            "        ROM MAP Protection\r\r\n"
            "  TYPE:  1  DESP: CPU Microcode  Addrss: 0  Size:    20000 \r\r\n"
            "  TYPE: 48  DESP:                Addrss: 0  Size:     1000 \r\r\n");
}

// The firmware's lists may run past what the driver keeps: 254 slots.
TEST_F(FlashTableTest, ProtectMapKeepsAtMost254Ranges) {
  // 300 ranges of 4 KB step upward from 0xFF000000, more than the 254 slots.
  for (uint32_t i = 0; i < 300; i++) config_.protect_ranges.push_back({0xFF000000 + i * 0x1000, 0x1000});
  config_.protect_areas = {{0x01, 0xFFFA0000, 0x20000}};
  Boot();
  ASSERT_TRUE(DRV(*driver_, FuncVorta_12h)());
  auto *start = &Global<UINT32>("ProtectRangeStart");
  // Slot 253, the last kept slot, holds the 254th range.
  EXPECT_EQ(start[253], 0xFF000000u + 253 * 0x1000);
  // The typed area comes after all 300 ranges, so none of the 254 full slots may hold its start.
  EXPECT_EQ(std::count(start, start + 254, 0xFFFA0000u), 0);
}

// A failed query leaves no range of an earlier one behind.
TEST_F(FlashTableTest, FailedProtectMapQueryKeepsNoOldRange) {
  config_.protect_ranges = {{0xFFF80000, 0x10000}};
  Boot();
  ASSERT_TRUE(DRV(*driver_, FuncVorta_12h)());
  // Confirms an old range is present before the failing query, so the zero checks below prove it
  // was cleared.
  ASSERT_EQ(Global<UINT32>("ProtectRangeStart"), 0xFFF80000u);
  auto log = OpenDriverLog(2);
  Firmware().FailAlways(0x12, 0x01);
  NoLeaks leaks(platform_);
  EXPECT_FALSE(DRV(*driver_, FuncVorta_12h)());
  EXPECT_EQ(Global<UINT32>("ProtectRangeStart"), 0u);
  EXPECT_EQ(Global<UINT32>("ProtectRangeEnd"), 0u);
  EXPECT_NE(ReadFile(log).find("<=== Vorta_12h (Vorta failed)\r\n<=== FuncVorta_12h (vorta fail)\r\n"),
            std::string::npos)
      << ReadFile(log);
}

// A block read must hand back a buffer with the block's data. A read-locked block reads as all
// 0xFF, and a failed read returns no buffer.
TEST_F(FlashTableTest, BlockReadHandsBackTheBlock) {
  config_.read_locked = {{0xFFFC0000, 0x10000}};
  Boot();
  ASSERT_TRUE(protocol_->InitialSmi());  // block reads need a flash session
  struct Case {
    const char *name;
    uint32_t address;
    uint32_t size;
    std::optional<uint8_t> always;
    bool read;
    BOOLEAN locked;
    size_t attempts;
    // Default retries give 6 attempts (1 + 5) in these cases. Each failed attempt adds one stall,
    // and a locked answer (0x2A) stops at once with no stall.
    const char *failure;  // the last status as logged, if not success
  } cases[] = {
      {"plain block", 0xFFF90000, 0x10000, std::nullopt, true, FALSE, 1, nullptr},
      // A locked answer ends the retries at once, without a wait.
      {"read-locked block", 0xFFFC0000, 0x10000, std::nullopt, true, TRUE, 1, "Vorta_14h fail. (0x2A)\r\n"},
      {"failing firmware", 0xFFF90000, 0x1000, 0x01, false, FALSE, 6, "Vorta_14h fail. (0x1)\r\n"},
      {"outside the part", 0xFFF00000, 0x1000, std::nullopt, false, FALSE, 6, "Vorta_14h fail. (0x83)\r\n"},
  };
  auto log = OpenDriverLog(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().ClearRecord();
    Firmware().FailAlways(0x14, c.always);
    NoLeaks leaks(platform_);
    // A non-null value of 1 and a locked value of 0x55 prove the call writes both outputs instead
    // of leaving them untouched.
    UINT8 *block = reinterpret_cast<UINT8 *>(uintptr_t{1});
    BOOLEAN locked = 0x55;
    size_t log_before = ReadFile(log).size();
    size_t stalls_before = platform_.Stalls().size();
    EXPECT_EQ(DRV(*driver_, FuncVorta_14h)(c.address, c.size, &block, &locked), c.read);
    EXPECT_EQ(Firmware().CallCount(0x14), c.attempts);
    EXPECT_EQ(platform_.Stalls().size() - stalls_before, c.read ? 0u : c.attempts);
    std::string text = ReadFile(log).substr(log_before);
    if (c.failure)
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("Vorta_14h fail."), std::string::npos) << text;
    if (!c.read) {
      EXPECT_EQ(block, nullptr);
      continue;
    }
    EXPECT_EQ(locked, c.locked);
    // Points to the same address inside the firmware's flash copy, offset from its ROM base.
    const uint8_t *flash = Firmware().Flash().data() + (c.address - Firmware().RomBase());
    if (c.locked)
      EXPECT_EQ(std::vector<uint8_t>(block, block + c.size), std::vector<uint8_t>(c.size, 0xFF));
    else
      EXPECT_EQ(memcmp(block, flash, c.size), 0);
    // The buffer is freed inside the NoLeaks scope, passing the size that was read.
    DRV(*driver_, FreeFirmwareBuffer)(reinterpret_cast<VOID **>(&block), c.size);
  }
}

struct WriteCase {
  const char *name;
  std::function<void(FlashTableTest &)> setup;
  bool same_data;
  BOOLEAN result;
  // The firmware functions in call order: 14h is a compare or verify read, and 15h is the write.
  std::vector<uint8_t> calls;
  // Whether the flash ends up holding the new data, and whether exactly one flash write was
  // recorded.
  bool written;
  const char *trace;
};

TEST_F(FlashTableTest, BlockWriteComparesWritesAndVerifies) {
  config_.write_locked = {{0xFFFF0000, 0x10000}};
  Boot();
  ASSERT_TRUE(protocol_->InitialSmi());
  const auto plain = [](FlashTableTest &) {};
  const std::vector<uint8_t> fail6(6, 0x15);
  const WriteCase cases[] = {
      {"unchanged block", plain, true, TRUE, {0x14}, false, "<=== FuncVorta_15h (same data)\r\n"},
      {"changed block", plain, false, TRUE, {0x14, 0x15, 0x14}, true, "<=== FuncVorta_15h\r\n"},
      {"without compare and verify",
       [](FlashTableTest &t) {
         t.Switch().CompareBeforeWrite = 0;
         t.Global<FUNCTIONAL_SWITCH>("g_sFunctionalSwitch").VerifyAfterWrite = 0;
       },
       false,
       TRUE,
       {0x15},
       true,
       "<=== FuncVorta_15h\r\n"},
      {"read-back differs once",
       [](FlashTableTest &t) { t.Firmware().CorruptReads(1, 1); },
       false,
       TRUE,
       {0x14, 0x15, 0x14, 0x14},
       true,
       "<=== FuncVorta_15h\r\n"},
      {"read-back never equal",
       [](FlashTableTest &t) {
         // Two verify retries give three verify reads in total before FALSE. The data stays
         // written.
         t.Switch().VerifyErrorRetryCount = 2;
         t.Firmware().CorruptReads(100, 1);
       },
       false,
       FALSE,
       {0x14, 0x15, 0x14, 0x14, 0x14},
       true,
       "<=== FuncVorta_15h (Verify error)\r\n"},
      {"negative verify count reads nothing back",
       [](FlashTableTest &t) { t.Switch().VerifyErrorRetryCount = 0xFFFFFFFF; },
       false,
       FALSE,
       {0x14, 0x15},
       true,
       "<=== FuncVorta_15h (Verify error)\r\n"},
      {"failing write", [](FlashTableTest &t) { t.Firmware().FailWrites(100); }, false, FALSE,
       [&] {
         std::vector<uint8_t> v{0x14};
         v.insert(v.end(), fail6.begin(), fail6.end());
         return v;
       }(),
       false, "<=== FuncVorta_15h\r\n"},
      {"compare read fails", [](FlashTableTest &t) { t.Firmware().FailAlways(0x14, 0x01); }, false, FALSE,
       std::vector<uint8_t>(6, 0x14), false, "<=== FuncVorta_15h (Read error while compare)\r\n"},
      {"verify read fails",
       [](FlashTableTest &t) {
         // The first 14h, the compare read, succeeds. The verify reads then fail six times after
         // the write has landed, so the flash is new but the result is FALSE.
         t.Firmware().ScriptStatus(0x14, {0, 1, 1, 1, 1, 1, 1});
       },
       false, FALSE,
       [] {
         std::vector<uint8_t> v{0x14, 0x15};
         v.insert(v.end(), 6, 0x14);
         return v;
       }(),
       true, "<=== FuncVorta_15h (Read error while verify)\r\n"},
  };
  ASSERT_TRUE(protocol_->InitialSmi());
  auto log = OpenDriverLog(2);
  // 0xFFF90000 lies outside the write-locked last block, so the lock does not affect these cases.
  const uint32_t address = 0xFFF90000, size = 0x1000;
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    DRV(*driver_, InitialFunctionalSwitch)(TRUE);
    Firmware().ClearFaults();
    Firmware().ClearRecord();
    c.setup(*this);
    uint8_t *flash = Firmware().Flash().data() + (address - Firmware().RomBase());
    std::vector<uint8_t> before(flash, flash + size);
    uint8_t *data = FirmwareBuffer(size);
    // XOR with 0xA5 changes every byte, so the compare read always sees a difference.
    for (uint32_t i = 0; i < size; i++) data[i] = c.same_data ? before[i] : static_cast<uint8_t>(before[i] ^ 0xA5);
    size_t log_before = ReadFile(log).size();
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(DRV(*driver_, FuncVorta_15h)(address, data, size), c.result);
    }
    EXPECT_EQ(Firmware().Sequence(), c.calls);
    EXPECT_EQ(memcmp(flash, c.written ? data : before.data(), size), 0);
    EXPECT_EQ(Firmware().FlashWrites().size(), c.written ? 1u : 0u);
    std::string text = ReadFile(log).substr(log_before);
    // The trace must be the tail of this case's log text, not just any match within it.
    EXPECT_EQ(
        text.size() >= strlen(c.trace) && text.compare(text.size() - strlen(c.trace), std::string::npos, c.trace) == 0,
        true)
        << text;
    ReleaseFirmwareBuffer(data);
  }
}

TEST_F(FlashTableTest, WriteLockedBlockEndsTheWriteWithoutReadBack) {
  config_.write_locked = {{0xFFFF0000, 0x10000}};
  Boot();
  ASSERT_TRUE(protocol_->InitialSmi());
  uint8_t *data = FirmwareBuffer(0x10000);
  memset(data, 0x3C, 0x10000);
  Firmware().ClearRecord();
  auto log = OpenDriverLog(4);
  size_t stalls_before = platform_.Stalls().size();
  {
    NoLeaks leaks(platform_);
    // A write-locked answer (0x29) counts as success for the caller. There is no retry, no stall
    // and no verify read, as the sequence and stall count below show.
    EXPECT_TRUE(DRV(*driver_, FuncVorta_15h)(0xFFFF0000, data, 0x10000));
  }
  EXPECT_EQ(Firmware().Sequence(), (std::vector<uint8_t>{0x14, 0x15}));
  EXPECT_TRUE(Firmware().FlashWrites().empty());
  EXPECT_EQ(platform_.Stalls().size(), stalls_before);
  EXPECT_NE(ReadFile(log).find("Updating Block (0xFFFF0000)\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(log).find("Vorta_15h fail. (0x29)\r\n<=== Vorta_15h\r\n<=== FuncVorta_15h\r\n"), std::string::npos)
      << ReadFile(log);
  ReleaseFirmwareBuffer(data);
}

// The completion record and the action of the final call.
TEST_F(FlashTableTest, CompletionCallCarriesTheFinalAction) {
  Boot();
  struct Case {
    const char *name;
    BOOLEAN abort;
    uint8_t finish;
    std::function<void(FlashTableTest &)> setup;
    uint8_t clear_cmos, action;
  } cases[] = {
      {"reboot by default", FALSE, 1, [](FlashTableTest &) {}, 0, 2},
      {"abort", TRUE, 0,
       [](FlashTableTest &t) {
         t.Switch().ClearCMOS = 1;
         t.Switch().Shutdown = 1;
       },
       0, 0},
      {"shutdown wins over reboot", FALSE, 2, [](FlashTableTest &t) { t.Switch().Shutdown = 1; }, 0, 1},
      {"no action", FALSE, 0, [](FlashTableTest &t) { t.Switch().Reboot = 0; }, 0, 0},
      {"clear CMOS", FALSE, 1, [](FlashTableTest &t) { t.Switch().ClearCMOS = 1; }, 1, 2},
      {"a refused common flash check shuts down", FALSE, 1,
       [](FlashTableTest &t) {
         t.Global<UINT8>("FlashCheckAnswered") = 1;
         // When the first field is 1, a third field of 2 gives action 1, overriding the default
         // reboot. In the next case a third field of 1 gives action 0 even with Shutdown set.
         t.Global<FLASH_CHECK_RESULT>("FlashCheckResult") = {1, 5, 2};
       },
       0, 1},
      {"... or does nothing", FALSE, 1,
       [](FlashTableTest &t) {
         t.Switch().Shutdown = 1;
         t.Global<UINT8>("FlashCheckAnswered") = 1;
         t.Global<FLASH_CHECK_RESULT>("FlashCheckResult") = {1, 5, 1};
       },
       0, 0},
      {"an allowed check changes nothing", FALSE, 1,
       [](FlashTableTest &t) {
         t.Global<UINT8>("FlashCheckAnswered") = 1;
         t.Global<FLASH_CHECK_RESULT>("FlashCheckResult") = {0, 5, 1};
       },
       0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DRV(*driver_, InitialFunctionalSwitch)(TRUE);
    // Reset on every pass because some setups set FlashCheckAnswered, and that global is not
    // restored by the switch reset.
    Global<UINT8>("FlashCheckAnswered") = 0;
    c.setup(*this);
    Firmware().ClearRecord();
    EXPECT_TRUE(protocol_->FuncVorta_16h(c.abort, c.finish));
    ASSERT_EQ(Firmware().Completions().size(), 1u);
    const vp::CompletionCall &done = Firmware().Completions()[0];
    EXPECT_EQ(done.clear_cmos, c.clear_cmos);
    EXPECT_EQ(done.action, c.action);
    EXPECT_EQ(done.finish_value, c.finish);
  }
}

TEST_F(FlashTableTest, CompletionWithoutTheFunctionStillCountsAsDone) {
  config_.unsupported = {0x16};
  Boot();
  // An unsupported 16h is tried six times, yet the completion still reports TRUE.
  EXPECT_TRUE(protocol_->FuncVorta_16h(FALSE, 1));
  EXPECT_EQ(Firmware().CallCount(0x16), 6u);
  // Vorta_16h reports an unsupported answer as TRUE and a failure status as FALSE. FuncVorta_16h
  // stays TRUE in both cases.
  EXPECT_TRUE(DRV(*driver_, Vorta_16h)(0, 2, 1));
  Firmware().FailAlways(0x16, 0x01);
  EXPECT_FALSE(DRV(*driver_, Vorta_16h)(0, 2, 1));
  EXPECT_TRUE(protocol_->FuncVorta_16h(FALSE, 1));
}

// Selection to action without overrides: 0 and 1 give 2, 2 gives 1, and 3 gives 0. When both
// OverrideS3 and OverrideDoNothing are set, OverrideS3 decides. ClearCMOS is set but never passed
// on.
TEST_F(FlashTableTest, SecureFlashShutDownFollowsTheOverrides) {
  Boot();
  struct Case {
    uint8_t selection;
    std::function<void(FUNCTIONAL_SWITCH &)> setup;
    uint8_t action;
  } cases[] = {
      {2, [](FUNCTIONAL_SWITCH &) {}, 1},
      {3, [](FUNCTIONAL_SWITCH &) {}, 0},
      {0, [](FUNCTIONAL_SWITCH &) {}, 2},
      {1, [](FUNCTIONAL_SWITCH &) {}, 2},
      {2, [](FUNCTIONAL_SWITCH &s) { s.OverrideS3 = 1; }, 2},
      {3, [](FUNCTIONAL_SWITCH &s) { s.OverrideReboot = 1; }, 2},
      {0, [](FUNCTIONAL_SWITCH &s) { s.OverrideShutdown = 1; }, 1},
      {2, [](FUNCTIONAL_SWITCH &s) { s.OverrideDoNothing = 1; }, 0},
      {2, [](FUNCTIONAL_SWITCH &s) { s.OverrideS3 = s.OverrideDoNothing = 1; }, 2},
  };
  for (const auto &c : cases) {
    DRV(*driver_, InitialFunctionalSwitch)(TRUE);
    Switch().ClearCMOS = 1;
    c.setup(Switch());
    Firmware().ClearRecord();
    DRV(*driver_, SecureFlashShutDown)(c.selection);
    ASSERT_EQ(Firmware().Completions().size(), 1u);
    EXPECT_EQ(Firmware().Completions()[0].action, c.action) << int(c.selection);
    EXPECT_EQ(Firmware().Completions()[0].clear_cmos, 0);
    EXPECT_EQ(Firmware().Completions()[0].finish_value, 0);
  }
}

TEST_F(FlashTableTest, FlashTableCopyBelongsToTheCaller) {
  Boot();
  ReadMaps();
  {
    NoLeaks leaks(platform_);
    // The caller owns the returned pool copy and frees it with FreePool inside the NoLeaks scope.
    FLASH_TABLE_ENTRY *copy = DRV(*driver_, GetFlashTable)();
    ASSERT_NE(copy, nullptr);
    // Expected at 36864 bytes, though only 8 entries are filled.
    EXPECT_EQ(platform_.FindAllocation(copy)->size, 36864u);
    EXPECT_EQ(copy[7].Address, 0xFFFF0000u);
    FreePool(copy);
  }
  EXPECT_EQ(DRV(*driver_, GetRomSize)(), 0x80000u);
  EXPECT_EQ(DRV(*driver_, GetRomBaseAddress)(), 0xFFF80000u);
  EXPECT_EQ(DRV(*driver_, GetFlashTableCount)(), 8u);
  EXPECT_EQ(DRV(*driver_, GetFlashUnitSize)(), 0x10000u);
  // Returns the driver's own array, not a copy.
  EXPECT_EQ(DRV(*driver_, GetProtectRangeStart)(), &Global<UINT32>("ProtectRangeStart"));
}

// The firmware serves block reads and writes only inside a flash session:
// from the protect map or flash table query until the completion call.
TEST_F(FlashTableTest, BlockAccessNeedsAFlashSession) {
  Boot();
  ASSERT_TRUE(Firmware().CallCount(0x12) == 0 && !Firmware().SessionOpen());
  // Compare, verify and retries are off, so each access is exactly one 14h call and one 15h call.
  Switch().CompareBeforeWrite = 0;
  Switch().VerifyAfterWrite = 0;
  Switch().SMIErrorRetryCount = 0;
  uint8_t *data = FirmwareBuffer(0x1000);
  auto access = [&] {
    UINT8 *block = nullptr;
    // A null `locked` pointer is passed; the read is expected to work without it.
    bool read = DRV(*driver_, FuncVorta_14h)(0xFFF90000, 0x1000, &block, nullptr);
    if (block) DRV(*driver_, FreeFirmwareBuffer)(reinterpret_cast<VOID **>(&block), 0x1000);
    bool written = DRV(*driver_, FuncVorta_15h)(0xFFF90000, data, 0x1000);
    EXPECT_EQ(read, written);
    return read && written;
  };
  EXPECT_FALSE(access());
  ASSERT_TRUE(protocol_->InitialSmi());
  EXPECT_TRUE(access());
  // Closing the session with an abort makes the next accesses fail with the no-session status.
  EXPECT_TRUE(protocol_->FuncVorta_16h(TRUE, 0));
  EXPECT_FALSE(access());
  EXPECT_EQ(Firmware().Calls().back().status, vp::kVortaNoSession);
  ReleaseFirmwareBuffer(data);
}

// CL of 13h carries the FlashDevice setting; the firmware describes the
// device it selects and refuses a selector it does not know.
TEST_F(FlashTableTest, FlashDeviceSelectsThePartThatIsDescribed) {
  // Device 2 describes 32 blocks of 64 KB, a 2 MB part.
  config_.other_devices[2] = vp::FlashDeviceRecord{5, 0, {{0x100, 32}}};
  Boot();
  auto log = OpenDriverLog(4);
  const struct {
    uint8_t device;
    bool built;
    uint32_t rom_size;
  } cases[] = {{0, true, 0x80000}, {2, true, 0x200000}, {7, false, 0x200000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.device));
    Switch().FlashDevice = c.device;
    Switch().SMIErrorRetryCount = 0;
    Firmware().ClearRecord();
    EXPECT_EQ(DRV(*driver_, FuncVorta_13h)(), c.built);
    ASSERT_EQ(Firmware().CallCount(0x13), 1u);
    // CL is the low byte of RCX and must carry the FlashDevice setting.
    EXPECT_EQ(Firmware().Calls()[0].in.Rcx & 0xFF, c.device);
    // Selector 7 is refused with 0x82, and RomSize keeps the 0x200000 of the case before it.
    EXPECT_EQ(Global<UINT32>("RomSize"), c.rom_size);
  }
  EXPECT_NE(ReadFile(log).find("Vorta_13h fail. (0x82), times=1\r\n"), std::string::npos);
}

}  // namespace
