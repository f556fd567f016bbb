// Extended services: ROM map (1Eh) and the secure-boot rule, the common flash
// check (44h), EC part size (21h) and EC data (20h), extra data (41h, 42h).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashdrv/core/embedded.h"
#include "flashdrv/core/platform_ini.h"
#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;

// GUID under which the SetupMode variable is set below, so the driver's secure-boot rule can find
// it.
const EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;

// Text fields in the flash check request carry no terminating zero, so expected values are built
// from the string's characters alone; for example, "VP2K.1.00.06" gives exactly 12 bytes.
std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Adds the driver's platform settings and a builder for platform info records to the firmware
// fixture used by every test below.
class ExtendedTest : public FirmwareTest {
 protected:
  // Returns a reference to the driver's own global, so writes through it change what the driver
  // reads on its next call.
  PLATFORM_INI_SETTINGS &Ini() { return Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings"); }
  // The record starts zeroed, so text shorter than a field ends in zeros; std::copy does no bounds
  // check, so each text must fit its field.
  static PLATFORM_INFO_TEXT Info(const std::u16string &model, const std::u16string &version) {
    PLATFORM_INFO_TEXT info = {};
    std::copy(model.begin(), model.end(), info.ModelName);
    std::copy(version.begin(), version.end(), info.ModelVersion);
    return info;
  }
};

// With an 8 MB part, the ROM starts at 0xFF800000. A ROM offset is therefore Start - 0xFF800000;
// for example, 0xFFE80000 gives 0x680000. End is Start + Size - 1, so 0xFFE80000 + 0x40000 - 1 =
// 0xFFEBFFFF.
TEST_F(ExtendedTest, RomMapGivesNvStorageAndFactoryCopy) {
  config_.size_code = 7;  // 8 MB
  config_.block_map = {{0x100, 128}};
  // The type 0x06 entry after the end marker must be ignored; otherwise the NV storage range
  // checked below could come from 0xFF900000 instead.
  config_.rom_map = {{0x01, 0xFF800000, 0x10000, 3},
                     {0x06, 0xFFE80000, 0x40000, 0},
                     {0x16, 0xFFF00000, 0x10000, 0},
                     {0x20, 0, 0, 0},  // address and size 0 end the map
                     {0x06, 0xFF900000, 0x1000, 0}};
  Boot();
  ASSERT_TRUE(DRV(*driver_, FuncVorta_13h)());
  auto log = OpenDriverLog(4);
  NoLeaks leaks(platform_);
  // The caller offers 128 records and passes the same count, so the driver's copy is bounded only
  // by the end entry here.
  std::vector<ROM_MAP_RECORD> records(128);
  ASSERT_TRUE(DRV(*driver_, FuncVorta_1Eh)(records.data(), 128));
  EXPECT_EQ(records[1].Type, 0x06);
  EXPECT_EQ(records[1].RomOffset, 0x680000u);
  EXPECT_EQ(records[1].Start, 0xFFE80000u);
  EXPECT_EQ(records[1].End, 0xFFEBFFFFu);
  EXPECT_EQ(records[0].Attribute, 3u);
  EXPECT_EQ(records[3].Size, 0u);  // nothing after the end entry

  // The NV storage range is expected from the type 0x06 record and the factory copy from the type
  // 0x16 record, both taken from the map read above.
  ASSERT_TRUE(DRV(*driver_, GetProtectRegionInfoForSecureBootFeature)());
  auto nv = Global<ADDRESS_RANGE>("NvStorageRange");
  auto factory = Global<ADDRESS_RANGE>("FactoryCopyRange");
  EXPECT_EQ(nv.Start, 0xFFE80000u);
  EXPECT_EQ(nv.End, 0xFFEBFFFFu);
  EXPECT_EQ(factory.Start, 0xFFF00000u);
  EXPECT_EQ(factory.End, 0xFFF0FFFFu);
  // The dump at log level 4 lists the three entries before the end marker, then the routine's exit
  // line; neither the end entry nor anything after it appears.
  EXPECT_NE(ReadFile(log).find("1Eh map\r\nTYPE | StartAddr |  End Addr |    Size   \r\n"
                               "-----+-----------+-----------+-----------\r\n"
                               "  1h |  FF800000 |  FF80FFFF |    10000\r\n"
                               "  6h |  FFE80000 |  FFEBFFFF |    40000\r\n"
                               " 16h |  FFF00000 |  FFF0FFFF |    10000\r\n<==="),
            std::string::npos)
      << ReadFile(log);
}

// A firmware's map longer than the driver keeps: only Count records, and
// never past the firmware's buffer.
TEST_F(ExtendedTest, RomMapStopsAtTheRecordsTheCallerHas) {
  // Entry i starts at 0xFF000000 + i * 0x1000, so record 9 must read 0xFF009000.
  for (uint32_t i = 0; i < 400; i++) config_.rom_map.push_back({0x01, 0xFF000000 + i * 0x1000, 0x1000, 0});
  Boot();
  // One record more than the count passed: record 10 staying zero shows nothing was written past
  // Count.
  std::vector<ROM_MAP_RECORD> records(11);
  ASSERT_TRUE(DRV(*driver_, FuncVorta_1Eh)(records.data(), 10));
  EXPECT_EQ(records[9].Start, 0xFF009000u);
  EXPECT_EQ(records[10].Start, 0u);
  NoLeaks leaks(platform_);
  EXPECT_TRUE(DRV(*driver_, GetProtectRegionInfoForSecureBootFeature)());
}

// Each case sets or removes SetupMode, sets the 1Eh failure, and clears the call record. Without
// the variable, no map call is made. A failing map is asked six times and reports the missing map
// through the out parameter.
TEST_F(ExtendedTest, SecureBootRuleNeedsTheSetupModeVariable) {
  Boot();
  struct Case {
    const char *name;
    bool setup_mode;
    std::optional<uint8_t> map_status;
    BOOLEAN result;
    uint8_t supported, missing;
    size_t map_calls;
  } cases[] = {
      {"no SetupMode variable", false, std::nullopt, FALSE, 0, 0, 0},
      {"secure boot with a ROM map", true, std::nullopt, TRUE, 1, 0, 1},
      {"secure boot without a ROM map", true, 0xEF, FALSE, 1, 1, 6},
  };
  auto log = OpenDriverLog(2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty byte vector is the case with no SetupMode data; the others store a single byte 1.
    platform_.SetVariable(u"SetupMode", kGlobalVariableGuid, 6,
                          c.setup_mode ? std::vector<uint8_t>{1} : std::vector<uint8_t>{});
    // nullopt lets 1Eh succeed, while 0xEF makes every 1Eh call fail.
    Firmware().FailAlways(0x1E, c.map_status);
    Firmware().ClearRecord();
    // Starts at 0x55, so each case shows whether the driver wrote the out value, including a
    // written 0.
    UINT8 missing = 0x55;
    NoLeaks leaks(platform_);
    EXPECT_EQ(DRV(*driver_, IsSecureBootSupport)(&missing), c.result);
    EXPECT_EQ(Global<UINT8>("SecureBootSupported"), c.supported);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(Firmware().CallCount(0x1E), c.map_calls);
  }
  // The failing case must log its exits in this order, from the innermost 1Eh call up to
  // IsSecureBootSupport.
  EXPECT_NE(ReadFile(log).find("<=== Vorta_1Eh (VORTA Fail)\r\n<=== FuncVorta_1Eh\r\n"
                               "<=== GetProtectRegionInfoForSecureBootFeature (Get whole ROM map from VORTA failed)\r\n"
                               "<=== IsSecureBootSupport (Support, call 1E fail)\r\n"),
            std::string::npos)
      << ReadFile(log);
}

// What the driver tells the firmware's common flash check.
TEST_F(ExtendedTest, CommonFlashCheckRequest) {
  // The value 64 set here is what the request's field 3 must carry.
  config_.dc = 64;
  config_.flash_check = vp::FlashCheckAnswer{0, 0, 0};
  Boot();
  // Leading, doubled and trailing blanks and a tab must still give exactly the words A, B, C.
  strcpy(Ini().SwitchString, " A  B\tC ");
  // A version longer than its 100-byte field; a name as long as the record holds.
  PLATFORM_INFO_TEXT current = Info(u"VP-2000", std::u16string(150, u'7'));
  PLATFORM_INFO_TEXT next = Info(std::u16string(255, u'N'), u"VP2K.1.00.06");
  {
    NoLeaks leaks(platform_);
    EXPECT_TRUE(DRV(*driver_, CommonFlashFeatureCheck)(&current, &next));
  }
  ASSERT_EQ(Firmware().FlashChecks().size(), 1u);
  const vp::FlashCheckRequest &request = Firmware().FlashChecks()[0];
  // The request page must end below 16 MB: its start plus one 4096-byte page stays under
  // 0x1000000.
  EXPECT_LT(request.request_page + 4096, 0x1000000u);
  EXPECT_EQ(request.fields.at(1), (std::vector<uint8_t>{1}));
  EXPECT_EQ(request.fields.at(2), (std::vector<uint8_t>{1}));
  EXPECT_EQ(request.fields.at(3), (std::vector<uint8_t>{64}));
  EXPECT_EQ(request.fields.at(4), Bytes(std::string(100, '7')));
  EXPECT_EQ(request.fields.at(5), Bytes("VP2K.1.00.06"));
  EXPECT_EQ(request.fields.at(6), Bytes("VP-2000"));
  EXPECT_EQ(request.fields.at(7), Bytes(std::string(255, 'N')));
  EXPECT_EQ(request.switches, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Global<UINT8>("FlashCheckAnswered"), 1);
  // The setting itself is left as it was.
  EXPECT_STREQ(Ini().SwitchString, " A  B\tC ");
}

// Each word is followed by a 0, and the list ends with 0xFF. For "A  B\tC" this gives
// A,0,B,0,C,0,0xFF, seven bytes; empty or blank text gives only 0xFF.
TEST_F(ExtendedTest, SwitchWordListAndItsSize) {
  config_.flash_check = vp::FlashCheckAnswer{};
  Boot();
  struct Case {
    const char *text;
    std::vector<uint8_t> list;
  } cases[] = {
      {"A  B\tC", {'A', 0, 'B', 0, 'C', 0, 0xFF}},
      {"", {0xFF}},
      {"  \t ", {0xFF}},
      {"-skipsbp", {'-', 's', 'k', 'i', 'p', 's', 'b', 'p', 0, 0xFF}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    strcpy(Ini().SwitchString, c.text);
    ASSERT_TRUE(DRV(*driver_, CommonFlashFeatureCheck)(&Global<PLATFORM_INFO_TEXT>("CurrentPlatformInfo"),
                                                       &Global<PLATFORM_INFO_TEXT>("NewImagePlatformInfo")));
    EXPECT_EQ(Firmware().FlashChecks().back().switch_list, c.list);
  }
  // A text that fills its whole field without a terminator is read no
  // further than the field, as the list's block was sized.
  memset(Ini().SwitchString, 'W', sizeof Ini().SwitchString);
  strcpy(Ini().ErrorMsg[0], "X Y");
  {
    NoLeaks leaks(platform_);
    ASSERT_TRUE(DRV(*driver_, CommonFlashFeatureCheck)(&Global<PLATFORM_INFO_TEXT>("CurrentPlatformInfo"),
                                                       &Global<PLATFORM_INFO_TEXT>("NewImagePlatformInfo")));
  }
  // A field full of W with no terminator yields every field byte, then 0, then 0xFF.
  std::vector<uint8_t> full(sizeof Ini().SwitchString, 'W');
  full.push_back(0);
  full.push_back(0xFF);
  EXPECT_EQ(Firmware().FlashChecks().back().switch_list, full);
}

// A denial value of 1 refuses. The console then shows ErrorMsg at the message number if that entry
// is non-empty, and otherwise a generic line with the number in 16 hex digits. Number 0x20 lies
// beyond the list and gets the generic line.
TEST_F(ExtendedTest, CommonFlashCheckRefusalAndItsMessage) {
  Boot();
  struct Case {
    const char *name;
    std::optional<vp::FlashCheckAnswer> answer;
    const char *message5;
    BOOLEAN allowed;
    const char *console;
    uint8_t answered;
  } cases[] = {
      {"allowed", vp::FlashCheckAnswer{0, 5, 2}, "", TRUE, "", 1},
      {"refused, own message", vp::FlashCheckAnswer{1, 5, 2}, "Battery too weak for this update", FALSE,
       "Battery too weak for this update\r\r\n", 1},
      {"refused, no message", vp::FlashCheckAnswer{1, 5, 2}, "", FALSE,
       "Not allow flash.\r\r\nMessage Number: 0x0000000000000005", 1},
      {"refused, number beyond the list", vp::FlashCheckAnswer{1, 0x20, 0}, "x", FALSE,
       "Not allow flash.\r\r\nMessage Number: 0x0000000000000020", 1},
      {"any denial value but 1 allows", vp::FlashCheckAnswer{2, 5, 2}, "", TRUE, "", 1},
      {"firmware without the check", std::nullopt, "", TRUE, "", 0},
  };
  auto log = OpenDriverLog(2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().Config().flash_check = c.answer;
    // Rewritten in every case, so the message set by an earlier case cannot leak into the next.
    strcpy(Ini().ErrorMsg[5], c.message5);
    platform_.ClearConsole();
    Firmware().ClearRecord();
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(DRV(*driver_, CommonFlashFeatureCheck)(&Global<PLATFORM_INFO_TEXT>("CurrentPlatformInfo"),
                                                       &Global<PLATFORM_INFO_TEXT>("NewImagePlatformInfo")),
                c.allowed);
    }
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(Global<UINT8>("FlashCheckAnswered"), c.answered);
    // Rule B: with the default count of 5 a missing function is asked 5 times.
    EXPECT_EQ(Firmware().CallCount(0x44), c.answer ? 1u : 5u);
  }
  EXPECT_NE(ReadFile(log).find("<=== SMI_FlashByBiosCheck (byBiosReturn == VORTA_FUN_NOT_SUPPORTED)\r\n"),
            std::string::npos);
}

// Both paths return TRUE: when the driver cannot ask, whether from no attempts or no request page,
// the flash is allowed and 44h is never called.
TEST_F(ExtendedTest, CommonFlashCheckWithoutAttemptsOrPage) {
  config_.flash_check = vp::FlashCheckAnswer{1, 5, 2};
  Boot();
  auto log = OpenDriverLog(2);
  Switch().SMIErrorRetryCount = 0;
  EXPECT_TRUE(DRV(*driver_, CommonFlashFeatureCheck)(&Global<PLATFORM_INFO_TEXT>("CurrentPlatformInfo"),
                                                     &Global<PLATFORM_INFO_TEXT>("NewImagePlatformInfo")));
  EXPECT_EQ(Firmware().CallCount(0x44), 0u);
  EXPECT_NE(ReadFile(log).find("<=== SMI_FlashByBiosCheck (byBiosReturn != VORTA_SUCCESS)\r\n"), std::string::npos);

  // The retry count is restored first, so in this half only the failed page allocation stops the
  // call.
  Switch().SMIErrorRetryCount = 5;
  platform_.FailPageAllocations(1);
  EXPECT_TRUE(DRV(*driver_, CommonFlashFeatureCheck)(&Global<PLATFORM_INFO_TEXT>("CurrentPlatformInfo"),
                                                     &Global<PLATFORM_INFO_TEXT>("NewImagePlatformInfo")));
  EXPECT_EQ(Firmware().CallCount(0x44), 0u);
  EXPECT_NE(ReadFile(log).find("<=== SMI_FlashByBiosCheck (allocate page fail)\r\n"), std::string::npos);
}

// Code 2 gives a 0x40000 part. Images of 0x20000 and 0x40000 fit and return the part size. An
// image of 0x80000 is asked once and refused. Sizes 0x30000 and 0 are refused before any call. A
// failing 21h is asked six times.
TEST_F(ExtendedTest, EcPartSize) {
  config_.ec_size_code = 2;  // 256 KB
  Boot();
  struct Case {
    uint32_t ec_size;
    std::optional<uint8_t> failing;
    uint32_t result;
    size_t calls;
  } cases[] = {
      {0x20000, std::nullopt, 0x40000, 1},    {0x40000, std::nullopt, 0x40000, 1},
      {0x80000, std::nullopt, 0xFFFFFFFF, 1}, {0x30000, std::nullopt, 0xFFFFFFFF, 0},
      {0, std::nullopt, 0xFFFFFFFF, 0},       {0x10000, 0x01, 0xFFFFFFFF, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ec_size);
    Firmware().FailAlways(0x21, c.failing);
    Firmware().ClearRecord();
    EXPECT_EQ(DRV(*driver_, FuncVorta_21h)(c.ec_size), c.result);
    EXPECT_EQ(Firmware().CallCount(0x21), c.calls);
    // 21h carries the driver's size code for the image shifted left by 8 bits in Rcx.
    if (c.calls) EXPECT_EQ(Firmware().Calls()[0].in.Rcx, UINTN{DRV(*driver_, VortaCodeOfSize)(c.ec_size)} << 8);
  }
}

TEST_F(ExtendedTest, EcPartSizeInTheLog) {
  config_.ec_size_code = 2;
  Boot();
  auto log = OpenDriverLog(4);
  Switch().SMIErrorRetryCount = 0;
  // Even with a retry count of 0, this call reaches the firmware once, because 0x40000 can only
  // come from its answer.
  EXPECT_EQ(DRV(*driver_, FuncVorta_21h)(0x20000), 0x40000u);
  Firmware().FailAlways(0x21, 0x07);
  EXPECT_EQ(DRV(*driver_, FuncVorta_21h)(0x10000), 0xFFFFFFFFu);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("EC rom size : 0x20000, in Byte 1\r\n===> Vorta_21h ["), std::string::npos) << text;
  EXPECT_NE(text.find("Ec Size Index. (0x2)\r\n<=== Vorta_21h\r\n<=== FuncVorta_21h\r\n"), std::string::npos);
  // On failure the size index is logged as 0xFF, and SMI_EcIsSupport names the image as larger
  // than the part.
  EXPECT_NE(text.find("Vorta_21h fail. (0x7)\r\nEc Size Index. (0xFF)\r\n<=== Vorta_21h\r\n"
                      "<=== SMI_EcIsSupport (Ec file is larger than Ec rom part)\r\n"),
            std::string::npos);
}

// Operation 11 asks about the EC image patched into the driver file.
TEST_F(ExtendedTest, EmbeddedEcImageQuery) {
  // Code 1 gives a 128 KB part. An area of 0x10000 fits and reports 0x20000. An area of 0x40000 is
  // refused and leaves the caller's value at 9.
  config_.ec_size_code = 1;
  Boot();
  auto &block = Global<DRIVER_DATA_BLOCK>("gDriverDataBlock");
  UINTN value = 0;
  EXPECT_FALSE(protocol_->QueryEmbeddedEcImage(&value));
  block.EcArea.Size = 0x10000;
  EXPECT_TRUE(protocol_->QueryEmbeddedEcImage(&value));
  EXPECT_EQ(value, 0x20000u);
  value = 9;
  block.EcArea.Size = 0x40000;
  EXPECT_FALSE(protocol_->QueryEmbeddedEcImage(&value));
  EXPECT_EQ(value, 9u);
}

TEST_F(ExtendedTest, EcDataBlocksComeFromTheEcImage) {
  config_.ec_size_code = 1;  // 128 KB
  Boot();
  UINT8 *ec = Global<UINT8 *>("m_pbyEcImage");
  // Byte i is i * 13 + 1, so the first four are 1, 14, 27, 40, which the dump shows as 01 0E 1B
  // 28.
  for (uint32_t i = 0; i < 0x20000; i++) ec[i] = static_cast<uint8_t>(i * 13 + 1);
  auto log = OpenDriverLog(4);
  {
    NoLeaks leaks(platform_);
    // Block 0 of 0x10000 bytes and block 1 of 0x8000 bytes, the last, together fill 0x18000 bytes
    // of the part.
    EXPECT_TRUE(DRV(*driver_, FuncVorta_20h)(0, 0x10000, 0));
    EXPECT_TRUE(DRV(*driver_, FuncVorta_20h)(1, 0x8000, 1));
  }
  ASSERT_EQ(Firmware().EcWrites().size(), 2u);
  EXPECT_FALSE(Firmware().EcWrites()[0].final);
  EXPECT_TRUE(Firmware().EcWrites()[1].final);
  EXPECT_EQ(memcmp(Firmware().EcPart().data(), ec, 0x18000), 0);
  EXPECT_NE(ReadFile(log).find("===== EC Data ===== \r\n0000:  01 0E 1B 28"), std::string::npos);

  // A block beyond the 2 MB EC image is never read, nor sent.
  Firmware().ClearRecord();
  // Block 40 would start at 40 * 0x10000 = 0x280000, and block 31 with 0x10001 bytes would end at
  // 0x200001. Both lie past 2 MB and are refused with no call.
  EXPECT_FALSE(DRV(*driver_, FuncVorta_20h)(40, 0x10000, 1));
  EXPECT_FALSE(DRV(*driver_, FuncVorta_20h)(31, 0x10001, 1));
  EXPECT_TRUE(Firmware().Calls().empty());
  // A short block dumps only what it holds.
  EXPECT_TRUE(DRV(*driver_, FuncVorta_20h)(0, 16, 1));
  Firmware().FailAlways(0x20, 0x01);
  EXPECT_FALSE(DRV(*driver_, FuncVorta_20h)(0, 16, 1));
  EXPECT_NE(ReadFile(log).find("<=== Vorta_20h (VORTA Fail)\r\n"), std::string::npos);
}

// One 41h reply from the virtual firmware with the size of data to write, the expected result, the
// returned value, and the console text.
struct ExtraCase {
  const char *name;
  vp::ExtraDataReply reply;
  uint32_t data_size;
  BOOLEAN result;
  uint64_t value;
  const char *console;
};

TEST_F(ExtendedTest, ExtraDataRequestAnswers) {
  Boot();
  // Physical size 0x100000 allows 0x80000 but not 0x200000. Size index 3 allows 0x80000, while
  // index 2 reports 0x40000, too small. A reply holding both a block size and an index is refused.
  // A value is returned only when the reply length of 24 leaves room for it.
  const ExtraCase cases[] = {
      {"physical size reported", {16, 0xFF, 0xFF, 0x100000, 0, 0}, 0x80000, TRUE, 0, ""},
      {"physical size too small",
       {16, 0xFF, 0xFF, 0x100000, 0, 0},
       0x200000,
       FALSE,
       0,
       "BIOS report physical size = 0x0000000000100000\r\nData size for write request = 0x0000000000200000\r\r\n"},
      {"size index reported", {16, 0xFF, 3, 0, 0, 0}, 0x80000, TRUE, 0, ""},
      {"size index too small",
       {16, 0xFF, 2, 0, 0, 0},
       0x80000,
       FALSE,
       0,
       "BIOS report physical size = 0x0000000000040000\r\nData size for write request = 0x0000000000080000\r\r\n"},
      {"block size and index both reported",
       {16, 1, 3, 0, 0, 0},
       0x80000,
       FALSE,
       0,
       "BIOS report block size = 0x0000000000000001\r\nData size index = 0x0000000000000003\r\r\n"},
      {"value returned", {24, 0xFF, 0xFF, 0x1000, 0x2000, 0x1122334455667788}, 0, TRUE, 0x1122334455667788, ""},
      {"value flag without room for it",
       {16, 0xFF, 0xFF, 0x1000, 0x2000, 7},
       0,
       FALSE,
       0,
       "BIOS return data incorrect!"},
      {"type not supported", {16, 0xFF, 0xFF, 0x1000, 0x8000, 0}, 0, FALSE, 0, "Type not support.\r\r\n"},
  };
  for (const ExtraCase &c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().Config().extra_data[0x58] = c.reply;
    platform_.ClearConsole();
    UINT64 value = 0;
    EXPECT_EQ(DRV(*driver_, FuncVorta_41h)(0x58, 0xFF, c.data_size, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(Console(), c.console);
  }
  // The request the firmware read.
  const vp::VortaCall &call = Firmware().Calls().back();
  EXPECT_EQ(call.function, 0x41);
  // On the caller's stack, passed as it is (above 4 GB on a 64-bit host).
  if (sizeof(UINTN) == 8) EXPECT_GE(uint64_t{call.in.Rcx}, 0x100000000u);

  // With no reply set up for type 0x58, the call fails and prints the generic 41h error; the null
  // value pointer is passed on this path.
  Firmware().Config().extra_data.clear();
  platform_.ClearConsole();
  EXPECT_FALSE(DRV(*driver_, FuncVorta_41h)(0x58, 0xFF, 0, nullptr));
  EXPECT_EQ(Console(), "\r\nError: VORTA 41h failed.\r\r\n");
}

TEST_F(ExtendedTest, ExtraDataProbeAndTransfer) {
  Boot();
  EXPECT_FALSE(DRV(*driver_, IsVorta41hSupported)());
  Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{};
  EXPECT_TRUE(DRV(*driver_, IsVorta41hSupported)());
  // With no retries the probe still asks once, and the answer stands.
  Switch().SMIErrorRetryCount = 0;
  for (bool service : {true, false}) {
    SCOPED_TRACE(service);
    Firmware().Config().extra_data.clear();
    if (service) Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{};
    Firmware().ClearRecord();
    EXPECT_EQ(DRV(*driver_, IsVorta41hSupported)(), service);
    EXPECT_EQ(Firmware().CallCount(0x41), 1u);
  }
  Switch().SMIErrorRetryCount = 5;

  Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{};
  uint8_t *data = FirmwareBuffer(0x100);
  for (int i = 0; i < 0x100; i++) data[i] = static_cast<uint8_t>(i);
  // The 0x100 bytes sent as block 7 of type 0x58 must arrive unchanged, which the record checks
  // byte by byte.
  EXPECT_TRUE(DRV(*driver_, Vorta_42h)(0x58, data, 0x100, 7));
  ASSERT_EQ(Firmware().ExtraDataTransfers().size(), 1u);
  EXPECT_EQ(Firmware().ExtraDataTransfers()[0].type, 0x58);
  EXPECT_EQ(Firmware().ExtraDataTransfers()[0].block, 7);
  EXPECT_EQ(Firmware().ExtraDataTransfers()[0].data, std::vector<uint8_t>(data, data + 0x100));
  platform_.ClearConsole();
  Firmware().FailAlways(0x42, 0x01);
  EXPECT_FALSE(DRV(*driver_, Vorta_42h)(0x58, data, 0x100, 7));
  // On failure, the block number passed is printed as a 16-digit offset.
  EXPECT_EQ(Console(), "\r\nError: VORTA 42h failed. Offset:0000000000000007\r\r\n");
  ReleaseFirmwareBuffer(data);
}

// The firmware takes the 20h block flag only as 0x00 (last block) or 0xEF,
// and checks and records the size index and data size of every 41h request.
TEST_F(ExtendedTest, FirmwareChecksTheEcFlagAndTheExtraDataRequest) {
  // The older block protocol: a short block, then the closing write.
  config_.interface_version = 0x1807;
  Boot();
  auto &d = *driver_;
  Switch().SMIErrorRetryCount = 1;
  UINT8 *ec = Global<UINT8 *>("m_pbyEcImage");
  memset(ec, 0x5A, 0x100);
  Firmware().ClearRecord();
  // Rcx holds the block index in bits 8 to 15 and the flag in the low byte. Block 0, not last,
  // gives 0x00EF; block 1, last, gives 0x0100.
  EXPECT_TRUE(DRV(d, FuncVorta_20h)(0, 0x100, 0));
  EXPECT_TRUE(DRV(d, FuncVorta_20h)(1, 0x100, 1));
  ASSERT_EQ(Firmware().CallCount(0x20), 2u);
  EXPECT_EQ(Firmware().Calls()[0].in.Rcx, 0x00EFu);
  EXPECT_EQ(Firmware().Calls()[1].in.Rcx, 0x0100u);
  uint8_t *block = FirmwareBuffer(0x100);
  const struct {
    uint8_t cl;
    uint8_t status;
  } flags[] = {{0x00, vp::kVortaSuccess}, {0xEF, vp::kVortaSuccess}, {0x01, vp::kVortaBadRequest}};
  for (const auto &f : flags) {
    Firmware().ClearRecord();
    DRV(d, VortaStub20h)(reinterpret_cast<UINTN>(block), 0x100, f.cl, 0);
    EXPECT_EQ(Firmware().Calls().back().status, f.status) << int(f.cl);
  }
  ReleaseFirmwareBuffer(block);

  Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{16, 0xFF, 0xFF, 0x100000, 0, 0};
  Firmware().ClearRecord();
  UINT64 value = 0;
  // The explicit request carries data size 0x12345. The probe that follows makes a second request
  // with data size 0, and both are recorded.
  EXPECT_TRUE(DRV(d, FuncVorta_41h)(0x58, 0xFF, 0x12345, &value));
  EXPECT_TRUE(DRV(d, IsVorta41hSupported)());
  ASSERT_EQ(Firmware().ExtraDataRequests().size(), 2u);
  EXPECT_EQ(Firmware().ExtraDataRequests()[0].type, 0x58);
  EXPECT_EQ(Firmware().ExtraDataRequests()[0].size_index, 0xFF);
  EXPECT_EQ(Firmware().ExtraDataRequests()[0].data_size, 0x12345u);
  EXPECT_EQ(Firmware().ExtraDataRequests()[1].data_size, 0u);
  // A size index that names no size is refused.
  Firmware().ClearRecord();
  // Index 9 is refused by the firmware with a bad-request status, and nothing is added to the
  // request record.
  EXPECT_FALSE(DRV(d, FuncVorta_41h)(0x58, 9, 0x100, &value));
  EXPECT_EQ(Firmware().Calls().back().status, vp::kVortaBadRequest);
  EXPECT_TRUE(Firmware().ExtraDataRequests().empty());
}

// A 41h request that was never made leaves the caller's reply as it was.
TEST_F(ExtendedTest, ExtraDataRequestWithoutAnAttemptLeavesTheReply) {
  Boot();
  Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{};
  // With no attempt made, Vorta_41h returns 0xFF and the 0xCC fill shows that no byte of the reply
  // was written.
  Switch().SMIErrorRetryCount = 0;  // rule B: no attempt
  EXTRA_DATA_REPLY reply;
  memset(&reply, 0xCC, sizeof reply);
  EXPECT_EQ(DRV(*driver_, Vorta_41h)(0x58, 0xFF, 0x100, &reply), 0xFF);
  EXPECT_TRUE(Firmware().Calls().size() == 3u);  // the load's 10h, 11h, 1Ch only
  const auto *bytes = reinterpret_cast<const uint8_t *>(&reply);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof reply), std::vector<uint8_t>(sizeof reply, 0xCC));
}

}  // namespace
