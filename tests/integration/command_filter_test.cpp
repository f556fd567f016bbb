// The platform's command filter: option words of a command line (operation
// 21), the settings it forces, and the usage listing (operation 22).
#include "flashdrv/features/command_filter.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "flashdrv/core/platform_ini.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/log_volume.h"

namespace {

using Bitmap = std::vector<uint8_t>;

const Bitmap kAllAllowed(8, 0xFF);
const Bitmap kNoneAllowed(8, 0x00);

Bitmap With(Bitmap bitmap, int byte, int bit, bool set) {
  if (set) {
    bitmap[byte] |= uint8_t(1 << bit);
  } else {
    bitmap[byte] &= uint8_t(~(1 << bit));
  }
  return bitmap;
}

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

class CommandFilterTest : public test::FirmwareTest {
 protected:
  // Loads the driver on firmware that reports `filter` (none: no record).
  void BootWith(std::optional<Bitmap> filter) {
    config_.command_filter = filter;
    Boot();
    platform_.ClearConsole();
  }
  // Operation 21 with a refused-option buffer prefilled to show what was written.
  bool CheckLine(const std::u16string &line, std::u16string *refused) {
    CHAR16 buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    buffer[31] = 0;
    bool allowed = protocol_->ChkFilterTblArgv(const_cast<CHAR16 *>(line.c_str()), buffer);
    *refused = buffer;
    return allowed;
  }
};

TEST_F(CommandFilterTest, OptionWordsOfACommandLine) {
  BootWith(std::nullopt);
  auto *check = DRV(*driver_, ChkFilterTblArgv);
  const std::string long_word = "-" + std::string(130, 'a');
  struct Case {
    const char *what;
    Bitmap filter;  // empty: no filter
    std::u16string command_line;
    bool allowed;
    std::u16string refused;
  };
  const Case cases[] = {
      {"no filter: any word", {}, u"-v -whatever /x", true, u""},
      {"every listed word", kAllAllowed,
       u"-all -b -fm -fv -fd -fe -fl -fp -fn -ft:1 -pbi:7 -e:0,1,2 -unvs -ufc -alp -bios -gbe -me -desc -pdr -ec "
       u"-ecp -ecb -ecbp -ab -ac -acb -mc -skipsbp -h -? -g -u -pq -pr -dc -n -r -s",
       true, u""},
      {"a word the filter does not list", kAllAllowed, u"-all -v -b", false, u"-v"},
      {"slash and capitals", With(kNoneAllowed, 2, 0, true), u"/BIOS", true, u""},
      {"dash and capitals", With(kNoneAllowed, 2, 0, true), u"-BIOS", true, u""},
      {"bit clear", With(kAllAllowed, 2, 0, false), u"-all -Bios", false, u"-Bios"},
      {"-ft: with its bit clear", With(kAllAllowed, 1, 1, false), u"-FT:12", false, u"-FT:12"},
      {"-ft: with its bit set", With(kNoneAllowed, 1, 1, true), u"/FT:0x12", true, u""},
      {"runs of blanks", kAllAllowed, u"   -all    -b   ", true, u""},
      {"the first refused word stops the check", kNoneAllowed, u"-mc -pq", false, u"-mc"},
      {"a 3-byte filter refuses the options of byte 3", Bitmap(3, 0xFF), u"-bios -ec", false, u"-ec"},
      {"a 3-byte filter refuses the options of byte 7", Bitmap(3, 0xFF), u"-s", false, u"-s"},
      {"-? and -h share one bit", With(kNoneAllowed, 6, 0, true), u"-? -H /h", true, u""},
      {"refused words are cut to 11 characters", kNoneAllowed, u"-skipsbp:123456", false, u"-skipsbp:12"},
      {"a word longer than 127 characters", kAllAllowed, Wide(long_word), false, Wide(long_word.substr(0, 11))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CHAR16 refused[12] = u"";
    EXPECT_EQ(
        check(c.filter.empty() ? nullptr : c.filter.data(), UINT32(c.filter.size()), c.command_line.c_str(), refused),
        c.allowed);
    EXPECT_EQ(std::u16string(refused), c.refused);
  }
}

TEST_F(CommandFilterTest, OperationTwentyOneWorksOnAFreshCopyOfThePlatformsFilter) {
  BootWith(With(kAllAllowed, 0, 0, false));
  test::NoLeaks no_leaks(platform_);
  std::u16string refused;
  EXPECT_TRUE(CheckLine(u"-b -bios", &refused));
  EXPECT_FALSE(CheckLine(u"-b -ALL -bios", &refused));
  EXPECT_EQ(refused, u"-ALL");
  // The driver's own record is untouched by the copies.
  EXPECT_FALSE(CheckLine(u"-all", &refused));
  EXPECT_EQ(refused, u"-all");
}

TEST_F(CommandFilterTest, OperationTwentyOneWithoutAFilter) {
  BootWith(std::nullopt);
  std::u16string refused;
  EXPECT_TRUE(CheckLine(u"-v -anything", &refused));
  EXPECT_EQ(refused, std::u16string(31, u'#'));
}

TEST_F(CommandFilterTest, TheCheckIsLogged) {
  BootWith(Bitmap{0x01, 0x00, 0x00});
  test::LogVolume volume(platform_);
  ASSERT_TRUE(volume.OpenLog(*driver_, 4));
  std::u16string refused;
  EXPECT_TRUE(CheckLine(u"-all", &refused));
  EXPECT_FALSE(CheckLine(u"-b", &refused));
  const std::string log = volume.Read();
  const size_t heading = log.find("===== Filter Table ===== \r\n0000:  01 00 00 ");
  ASSERT_NE(heading, std::string::npos) << log;
  EXPECT_NE(log.find("===== Filter Table ===== \r\n", heading + 1), std::string::npos) << log;
  // The exit line is written only when every word passed.
  size_t exits = 0;
  for (size_t at = 0; (at = log.find("<=== ChkFilterTblArgv\r\n", at)) != std::string::npos; at++) exits++;
  EXPECT_EQ(exits, 1u);
}

#define SW(f) #f, false, offsetof(FUNCTIONAL_SWITCH, f), sizeof(FUNCTIONAL_SWITCH::f)
#define INI(f) #f, true, offsetof(PLATFORM_INI_SETTINGS, f), sizeof(PLATFORM_INI_SETTINGS::f)
// Every setting the filter governs, with the bit that allows it and the
// value it is forced to when the bit is clear.
const struct GovernedRow {
  int byte, bit;
  const char *name;
  bool ini;
  size_t offset, width;
  uint32_t forced;
} kGoverned[] = {
    {0, 0, SW(FlashAll), 0},
    {0, 1, SW(FlashType[0x00]), 0},
    {0, 2, SW(FlashType[0x01]), 0},
    {0, 3, SW(FlashType[0x02]), 0},
    {0, 4, SW(FlashType[0x03]), 0},
    {0, 5, SW(FlashType[0x04]), 0},
    {0, 6, SW(FlashType[0x05]), 0},
    {0, 7, SW(FlashType[0x0F]), 0},
    {1, 0, SW(FlashType[0x10]), 0},
    {1, 5, INI(UpdateNvStorage), 0},
    {1, 6, INI(UpdateFactoryCopy), 0},
    {1, 7, INI(ALP), 0},
    {2, 0, SW(Bios), 0},
    {2, 1, SW(GbE), 0},
    {2, 2, SW(ME), 0},
    {2, 3, SW(DESC), 0},
    {2, 4, SW(PlatformData), 0},
    {3, 2, INI(Progress_Bar), 1},
    {3, 3, INI(Progress_Bar), 1},
    {3, 4, INI(Progress_Bar), 1},
    {4, 7, INI(SkipSecureBootProtectionCheck), 0},
    {5, 0, INI(BatteryCheck), 0},
    {5, 1, INI(AcAdapterFlag), 1},
    {5, 2, INI(PlatformCheckFlag), 3},
    {5, 2, INI(PlatformVersionFlag), 0},
    {5, 3, INI(BiosVersionCheckFlag), 2},
    {5, 3, INI(CheckByBios), 0},
    {5, 3, INI(BIOSVFEnable), 0},
    {7, 3, INI(FlashCompleteAction), 2},
    {7, 4, INI(EnableFlashSecureBIOSOverride), 0},
    {7, 4, INI(OverrideAction), 1},
};
#undef SW
#undef INI

// The records as a platform.ini might have left them: every governed flag
// on (Progress_Bar off), every governed integer 0xABCD0007 (upper bytes set,
// so a forcing must write all 32 bits), every block type forced.
struct Records {
  FUNCTIONAL_SWITCH sw;
  PLATFORM_INI_SETTINGS ini;
  Records() {
    memset(&sw, 0, sizeof sw);
    memset(&ini, 0, sizeof ini);
    memset(sw.FlashType, 1, sizeof sw.FlashType);
    for (const GovernedRow &g : kGoverned) Put(g, g.width == 4 ? 0xABCD0007u : (g.forced == 1 ? 0 : 1));
  }
  uint8_t *At(const GovernedRow &g) { return (g.ini ? (uint8_t *)&ini : (uint8_t *)&sw) + g.offset; }
  uint32_t Get(const GovernedRow &g) {
    uint32_t v = 0;
    memcpy(&v, At(g), g.width);
    return v;
  }
  void Put(const GovernedRow &g, uint32_t v) { memcpy(At(g), &v, g.width); }
};

TEST_F(CommandFilterTest, EachClearBitForcesItsSettings) {
  BootWith(std::nullopt);
  auto *force = DRV(*driver_, ChkFilterTblIni);
  for (int byte = 0; byte < 8; byte++) {
    for (int bit = 0; bit < 8; bit++) {
      SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
      auto records = std::make_unique<Records>();
      const auto before = std::make_unique<Records>();
      const Bitmap filter = With(kAllAllowed, byte, bit, false);
      EXPECT_TRUE(force(filter.data(), UINT32(filter.size()), &records->sw, &records->ini));
      for (const GovernedRow &g : kGoverned) {
        // Progress_Bar has three bits: any of them clear forces it.
        uint32_t expected = before->Get(g);
        for (const GovernedRow &other : kGoverned)
          if (other.ini == g.ini && other.offset == g.offset && other.byte == byte && other.bit == bit)
            expected = other.forced;
        EXPECT_EQ(records->Get(g), expected) << g.name;
      }
      // Block types without a bit of their own follow "-ft:" (byte 1 bit 1).
      const bool types_cleared = byte == 1 && bit == 1;
      EXPECT_EQ(records->sw.FlashType[0x07], types_cleared ? 0 : 1);
      EXPECT_EQ(records->sw.FlashType[0xFE], types_cleared ? 0 : 1);
      EXPECT_EQ(records->sw.FlashType[0x0F], byte == 0 && bit == 7 ? 0 : 1);
    }
  }
}

// Operation 5 forces the values platform.ini gave before they are mapped
// into the settings record: [FlashComplete] Action=1 (shut down) becomes 2
// (reboot) when byte 7 bit 3 is clear.
class FinalActionTest : public CommandFilterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FinalActionTest, LoadingSettingsAppliesTheForcing) {
  const bool allowed = GetParam();
  BootWith(With(kAllAllowed, 7, 3, allowed));
  std::string text = "[FlashComplete]\nAction=1\n";
  UINT32 size = UINT32(text.size());
  EXPECT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(Switch().Reboot, allowed ? 0 : 1);
  EXPECT_EQ(Switch().Shutdown, allowed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Bit73, FinalActionTest, ::testing::Bool());

// Switches that platform.ini sets straight into the settings record (regions,
// force-all) stay off when the platform forbids their options.
class ForbiddenSwitchTest : public CommandFilterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForbiddenSwitchTest, PlatformIniCannotTurnThemOn) {
  const bool allowed = GetParam();
  BootWith(With(With(kAllAllowed, 0, 0, allowed), 2, 0, allowed));  // FlashAll, Bios
  std::string text = "[Region]\nBIOS=1\n[ForceFlash]\nALL=1\n";
  UINT32 size = UINT32(text.size());
  EXPECT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(Switch().Bios, allowed ? 1 : 0);
  EXPECT_EQ(Switch().FlashAll, allowed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Bits00And20, ForbiddenSwitchTest, ::testing::Bool());

// A filter the platform gave binds even when no private copy can be had:
// operation 21 refuses and loading settings still forces them off.
TEST_F(CommandFilterTest, FilterWithoutACopyFailsClosed) {
  BootWith(kAllAllowed);
  std::string text = "[Region]\nBIOS=1\n[ForceFlash]\nALL=1\n";
  UINT32 size = UINT32(text.size());
  ASSERT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  ASSERT_EQ(Switch().Bios, 1);
  ASSERT_EQ(Switch().FlashAll, 1);

  std::u16string refused;
  platform_.FailPoolAllocations(1);
  EXPECT_FALSE(CheckLine(u"-b", &refused));
  // The settings variable's read buffer is had; every later block is not.
  platform_.FailPoolAllocations(1000, 1);
  size = UINT32(text.size());
  EXPECT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  platform_.FailPoolAllocations(0);
  EXPECT_EQ(Switch().Bios, 0);
  EXPECT_EQ(Switch().FlashAll, 0);
  EXPECT_TRUE(CheckLine(u"-b", &refused));
}

TEST_F(CommandFilterTest, ShortOrMissingFilters) {
  BootWith(std::nullopt);
  auto *force = DRV(*driver_, ChkFilterTblIni);
  // Bytes beyond a 3-byte filter are not allowed: their settings are forced.
  auto records = std::make_unique<Records>();
  const auto before = std::make_unique<Records>();
  const Bitmap three(3, 0xFF);
  EXPECT_TRUE(force(three.data(), 3, &records->sw, &records->ini));
  for (const GovernedRow &g : kGoverned) EXPECT_EQ(records->Get(g), g.byte >= 3 ? g.forced : before->Get(g)) << g.name;

  // No filter: nothing changes.
  records = std::make_unique<Records>();
  EXPECT_TRUE(force(nullptr, 0, &records->sw, &records->ini));
  EXPECT_EQ(memcmp(records.get(), before.get(), sizeof(Records)), 0);
}

}  // namespace

namespace {

// The usage listing in print order: its line, and the byte and bit that
// show it when a filter exists (-1: never shown under a filter).
struct UsageLine {
  const char *text;
  int byte, bit;
};
const UsageLine kUsage[] = {
    {"-? , H            This flash utility help.", 6, 0},
    {"-AB               Check battery life percent.", 4, 0},
    {"-AC               Do not check ac plug in.", 4, 1},
    {"-ACB              Check AC plug-in & battery percentage.", 4, 2},
    {"-ALL              Flash all.", 0, 0},
    {"-B                Flash PEI volume.", 0, 1},
    {"-BIOS             Flash BIOS region.", 2, 0},
    {"-C                Clear CMOS.", -1, -1},
    {"-DC               Disable comparison in force flash process.", 6, 7},
    {"-DESC             Flash DESC region.", 2, 3},
    {"-DI               Disable ID display.", -1, -1},
    {"-E:Offset(Hex),Size(Hex),Address(Hex)\n\r                          Update fix size from file offset to "
     "physical address.",
     -1, -1},
    {"-ECBP             Flash EC with BIOS with percentage", 3, 4},
    {"-ECB              Flash EC with BIOS", 3, 3},
    {"-ECP              Flash EC with percentage", 3, 2},
    {"-EC               Flash EC", 3, 1},
    {"-FD               Flash DXE.", 0, 4},
    {"-FE               Flash EC.", 0, 5},
    {"-FL               Flash Logo.", 0, 6},
    {"-FM               Flash CPU Microcode.", 0, 2},
    {"-FN               Flash OEM NVS.", 1, 0},
    {"-FP               Flash password.", 0, 7},
    {"-FT:Type          Flash OEM special type.", 1, 1},
    {"-FV               Flash Variable", 0, 3},
    {"-G                Save current BIOS to file.", 6, 2},
    {"-GbE              Flash GbE region.", 2, 1},
    {"-MC               Skip all platform model check.", 4, 3},
    {"-ME               Flash ME region.", 2, 2},
    {"-N                Do not reboot after flash.", 7, 0},
    {"-PDR              Flash Platform Data region.", 2, 4},
    {"-PQ               Query ROM protection MAP in current ROM.", 6, 5},
    {"-PR               Query region MAP in current ROM.", 6, 6},
    {"-R                Reboot after flash.", 7, 1},
    {"-RT:Times,Delay   When SMI error, retry how many times and\n\r                          delay how many "
     "milliseconds between each retry.",
     -1, -1},
    {"-S                Shutdown after flash.", 7, 2},
    {"-U                Show confirm message.", 6, 3},
    {"-V                Verify file integrity.", -1, -1},
    {"-VRT:Times        When verify error, retry how many times.", -1, -1},
};

// What operation 22 prints: each line behind "\r\n" and eight blanks (the
// formatter writes the format's "\r\n" as CR CR LF), and the prompt before
// the line that fills the screen: 4 lines are in use when the listing starts,
// a screen holds 23.
std::string ExpectedUsage(const std::optional<Bitmap> &filter) {
  std::string text;
  unsigned lines = 4;
  for (const UsageLine &u : kUsage) {
    if (filter && (u.byte < 0 || size_t(u.byte) >= filter->size() || !((*filter)[u.byte] >> u.bit & 1))) continue;
    const unsigned count = strchr(u.text, '\n') ? 2 : 1;
    lines += count;
    if (lines >= 24) {
      text += "\r\r\n Press a key to continue";
      lines = count;
    }
    text += std::string("\r\r\n        ") + u.text;
  }
  return text + "\r\r\n";
}

class UsageTest : public CommandFilterTest, public ::testing::WithParamInterface<std::optional<Bitmap>> {};

TEST_P(UsageTest, ListsTheAllowedLinesPageByPage) {
  BootWith(GetParam());
  platform_.PushKey(u' ');
  platform_.PushKey(u'x');
  test::NoLeaks no_leaks(platform_);
  ASSERT_TRUE(driver_->Run([&] { protocol_->DisplayUsage(); }));
  const std::string expected = ExpectedUsage(GetParam());
  EXPECT_EQ(platform_.ConsoleUtf8(), expected);
  // One key per prompt is taken.
  size_t prompts = 0;
  for (size_t at = 0; (at = expected.find("Press a key", at)) != std::string::npos; at++) prompts++;
  EXPECT_EQ(platform_.PendingKeys(), 2 - prompts);
}

INSTANTIATE_TEST_SUITE_P(Filters, UsageTest,
                         ::testing::Values(std::nullopt, kAllAllowed, Bitmap{0xFF}, Bitmap(3, 0xFF),
                                           Bitmap{0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA}));

TEST_F(CommandFilterTest, UsagePromptsBeforeTheLineThatFillsTheScreen) {
  BootWith(std::nullopt);
  platform_.PushKey(u' ');
  ASSERT_TRUE(driver_->Run([&] { protocol_->DisplayUsage(); }));
  const std::string text = platform_.ConsoleUtf8();
  // From 4 lines: 18 single lines and one double line bring the count to 24 at -FL.
  EXPECT_NE(text.find("-FE               Flash EC.\r\r\n Press a key to continue\r\r\n        -FL "), std::string::npos)
      << text;
  EXPECT_EQ(platform_.PendingKeys(), 0u);

  // Without a key the listing waits at the prompt.
  platform_.ClearConsole();
  EXPECT_FALSE(driver_->Run([&] { protocol_->DisplayUsage(); }));
  EXPECT_TRUE(driver_->Hung());
  EXPECT_EQ(platform_.ConsoleUtf8().find("-FL"), std::string::npos);
}

// The prompt waits only while the input has no key: an input device that
// fails ends the wait, and the listing goes on.
TEST_F(CommandFilterTest, UsagePromptEndsOnAFailingInputDevice) {
  BootWith(std::nullopt);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = platform_.SystemTable()->ConIn;
  input->ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) -> EFI_STATUS {
    return EFI_DEVICE_ERROR;
  };
  ASSERT_TRUE(driver_->Run([&] { protocol_->DisplayUsage(); }));
  EXPECT_NE(platform_.ConsoleUtf8().find("Press a key to continue\r\r\n        -FL "), std::string::npos);
}

}  // namespace
