// The power check of operation 30: AC adapter and battery against the
// platform status of the firmware, the two vendor rule variants, and the
// warning banners exactly as the console receives them.
#include <string>
#include <vector>

#include "flashdrv/core/platform_ini.h"
#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;

// Each banner row is 80 characters: the two '#' frames plus 78 characters of fill and text.
constexpr size_t kColumns = 80;

// A banner line framed by '#'.
std::string Row(size_t before, const std::string &text, size_t after, char fill = ' ') {
  // The caller keeps before + text length + after at 78 so that the row fills 80 columns. For
  // example, "Warning: No AC Connected" has 24 characters, and 27 + 24 + 27 = 78.
  return "#" + std::string(before, fill) + text + std::string(after, fill) + "#";
}
const std::string kRule = Row(78, "", 0, '=');
const std::string kBlankRow = Row(78, "", 0);

std::string Banner(const std::vector<std::string> &rows) {
  // The banner starts with one row of spaces, so the whole text is a multiple of kColumns. The '#'
  // check in the test starts at kColumns to skip this row.
  std::string text(kColumns, ' ');
  for (const std::string &row : rows) text += row;
  return text;
}

std::string ErrorBanner(const std::string &percent) {
  // The percent argument is always four characters wide, as in " 30%". That makes the fourth row
  // 28 + 4 + 18 = 50 characters of text, and 16 + 50 + 12 = 78.
  return Banner({Row(36, " ERROR ", 35, '='), kBlankRow, Row(25, "System must plug-in AC cord", 26),
                 Row(16, "and DC capacity should over " + percent + " during flash BIOS", 12), kBlankRow, kRule});
}
const std::string kNoAc =
    Banner({kRule, Row(27, "Warning: No AC Connected", 27),
            Row(1, "This process requires AC power to avoid an accidental power-off during an", 4),
            Row(1, "update.", 70), kRule});
const std::string kNoBattery =
    Banner({kRule, Row(24, "Warning: No Battery Connected", 25),
            Row(1, "This process requires a charged battery to avoid an accidental power-off", 5),
            Row(1, "during an update.", 60), kRule});
// The percent is right-aligned in four characters, such as "  5%", " 30%" or "100%", so the row
// padding stays fixed.
std::string BatteryLow(const std::string &percent) {
  return Banner({kRule, Row(27, "Warning: Battery Too Low", 27),
                 Row(1, "This process requires a " + percent + " full battery to avoid an accidental power-off", 3),
                 Row(1, "during an update.", 60), kRule});
}
std::string NoAcOrBatteryLow(const std::string &percent) {
  return Banner({kRule, Row(17, "Warning: No AC Connected or Battery Too Low", 18),
                 Row(1, "This process requires AC power and a " + percent + " full battery to avoid accidental", 3),
                 Row(1, "power-off during update.", 53), kRule});
}

// ac, dc and bound set the firmware's reported state before boot. check_ac and check_dc are the
// switch values, and battery_bound is the settings bound. The cases named for a missing battery
// use dc 101.
struct PowerCase {
  const char *name;
  uint16_t vendor;
  uint8_t check_ac, check_dc;
  uint8_t ac, dc, bound;
  uint32_t battery_bound;
  std::string banner;  // empty: the check passes
};

// A check is enabled only by the value 1. The charge passes when it equals the bound. A
// battery_bound whose low byte is 0xFF (255 or 511) keeps the firmware's bound, while any other
// value replaces it: with 20, a charge of 19 fails and 25 passes.
const PowerCase kCases[] = {
    {"checks off", 0x1656, 0, 0, 0, 5, 30, 255, ""},
    {"only the value 1 enables", 0x1656, 2, 2, 0, 5, 30, 255, ""},
    {"AC present, battery not checked", 0x1656, 1, 0, 1, 5, 30, 255, ""},
    {"no AC", 0x1656, 1, 0, 0, 5, 30, 255, kNoAc},
    {"no battery even with bound 0", 0x1656, 0, 1, 1, 101, 0, 255, kNoBattery},
    {"charge equal to the bound passes", 0x1656, 1, 1, 1, 30, 30, 255, ""},
    {"one below the bound", 0x1656, 1, 1, 1, 29, 30, 255, BatteryLow(" 30%")},
    {"a small bound right-aligned", 0x1656, 0, 1, 1, 4, 5, 255, BatteryLow("  5%")},
    {"three-digit bound", 0x1656, 0, 1, 1, 99, 100, 255, BatteryLow("100%")},
    {"settings bound replaces the firmware's", 0x1656, 0, 1, 1, 25, 30, 20, ""},
    {"settings bound printed", 0x1656, 0, 1, 1, 19, 30, 20, BatteryLow(" 20%")},
    {"low byte 0xFF keeps the firmware's bound", 0x1656, 0, 1, 1, 25, 30, 511, BatteryLow(" 30%")},
    {"no AC and no battery", 0x1656, 1, 1, 0, 101, 40, 255, NoAcOrBatteryLow(" 40%")},
    {"no AC and battery low", 0x1656, 1, 1, 0, 10, 40, 255, NoAcOrBatteryLow(" 40%")},
    // The AC check brings the battery check with it on this platform.
    {"17AA: AC check adds the battery check", 0x17AA, 1, 0, 1, 10, 30, 255, BatteryLow(" 30%")},
    {"17AA: both missing", 0x17AA, 1, 0, 0, 10, 30, 255, NoAcOrBatteryLow(" 30%")},
    {"17AA: AC check off", 0x17AA, 0, 0, 0, 10, 30, 255, ""},
    {"17AA: battery check alone", 0x17AA, 0, 1, 0, 101, 30, 255, kNoBattery},
    // This platform has one banner for every failure.
    {"1179: no AC", 0x1179, 1, 0, 0, 90, 30, 255, ErrorBanner(" 30%")},
    {"1179: no battery", 0x1179, 0, 1, 1, 101, 35, 255, ErrorBanner(" 35%")},
    {"1179: battery low with settings bound", 0x1179, 1, 1, 1, 10, 35, 50, ErrorBanner(" 50%")},
    {"1179: all well", 0x1179, 1, 1, 1, 90, 30, 255, ""},
};

// Lets gtest print a failing case by its name.
void PrintTo(const PowerCase &c, std::ostream *out) { *out << c.name; }

class PowerCheckTest : public FirmwareTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerCheckTest, BannerAndResult) {
  const PowerCase &c = GetParam();
  config_.vendor_id = c.vendor;
  config_.ac = c.ac;
  config_.dc = c.dc;
  config_.bound = c.bound;
  // The firmware state is configured before Boot. The switches and the settings bound are written
  // after it, into the driver's own state.
  Boot();
  Switch().CheckAC = c.check_ac;
  Switch().CheckDC = c.check_dc;
  Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings").BatteryBound = c.battery_bound;
  // Clearing both records leaves only what the check itself prints and asks.
  platform_.ClearConsole();
  Firmware().ClearRecord();

  // The check returns TRUE exactly when the case expects no banner.
  EXPECT_EQ(protocol_->CheckPwrStatus(), c.banner.empty() ? TRUE : FALSE);
  EXPECT_TRUE(Firmware().Calls().empty()) << "the check asks the firmware nothing";

  const auto &events = platform_.ConsoleEvents();
  if (c.banner.empty()) {
    EXPECT_TRUE(events.empty());
    return;
  }
  // Red while the banner prints, white on black after it, then a line break.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().kind, vp::ConsoleEvent::kAttribute);
  EXPECT_EQ(events.front().value, 0x4Fu);
  std::u16string banner;
  size_t i = 1;
  // Consecutive text events are joined into one banner. i stops at the first event that is not
  // text, which must be the attribute reset.
  for (; i < events.size() && events[i].kind == vp::ConsoleEvent::kText; i++) banner += events[i].text;
  // This guarantees that both the attribute event and the line-break event at i and i + 1 exist
  // before they are read.
  ASSERT_LT(i + 1, events.size());
  EXPECT_EQ(events[i].kind, vp::ConsoleEvent::kAttribute);
  EXPECT_EQ(events[i].value, 0x0Fu);
  EXPECT_EQ(events[i + 1].text, u"\r\r\n");  // "\r\n" through the formatter's line-feed rule
  EXPECT_EQ(i + 2, events.size());

  // The banner holds only ASCII, so narrowing each char16_t element keeps every character.
  const std::string printed(banner.begin(), banner.end());
  EXPECT_EQ(printed, c.banner);
  ASSERT_EQ(printed.size() % kColumns, 0u);
  // Every row after the leading blank row is framed by '#'. For example, kNoAc prints 480
  // characters, and rows start at 80, 160, 240, 320 and 400.
  for (size_t row = kColumns; row < printed.size(); row += kColumns) {
    EXPECT_EQ(printed[row], '#');
    EXPECT_EQ(printed[row + kColumns - 1], '#');
  }
  // After the banner the console is left with attribute 0x0F, not the banner's 0x4F.
  EXPECT_EQ(platform_.ConsoleAttribute(), 0x0Fu);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PowerCase> &info) {
                           std::string name;
                           // Test names may hold only letters, digits and '_', so any other
                           // character becomes '_'. For example, "17AA: both missing" becomes
                           // "17AA__both_missing".
                           for (const char *p = info.param.name; *p; p++) name += isalnum(*p) ? *p : '_';
                           return name;
                         });

// The check traces its entry only, and works on the status of the load: a
// later change of the power state is not seen.
TEST_F(FirmwareTest, PowerCheckUsesTheStatusOfTheLoad) {
  config_.ac = 0;
  Boot();
  auto log = OpenDriverLog(2);
  // After boot the firmware now reports AC as present, yet the check still fails on the state it
  // saw at boot.
  Firmware().Config().ac = 1;
  platform_.ClearConsole();
  EXPECT_FALSE(protocol_->CheckPwrStatus());
  EXPECT_NE(Console().find("Warning: No AC Connected"), std::string::npos);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("===> CheckPwrStatus ["), std::string::npos) << text;
  EXPECT_EQ(text.find("<=== CheckPwrStatus"), std::string::npos) << text;
}

}  // namespace
