// Model name and version rules of a new image against the running BIOS, the
// firmware's judgement of a version (45h) and the names operation 20 shows.
#include "flashdrv/update/version.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashdrv/core/platform_ini.h"
#include "flashdrv/features/cond_data.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;
using test::image::Bytes;
namespace img = test::image;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Fixture for each test. It boots the firmware model and opens the driver log. It also keeps a
// copy of the booted switches with the model-name, version and same-version rules turned off.
// Every table row restores that copy before it applies its own settings.
class VersionTest : public FirmwareTest {
 protected:
  void SetUp() override {
    Boot();
    log_ = OpenDriverLog(4);
    defaults_ = Switch();
    defaults_.CheckModelName = 0;
    defaults_.CheckVersion = 0;
    defaults_.AllowSameVersionUpdate = 0;
  }
  PLATFORM_INI_SETTINGS &Ini() { return Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings"); }
  // Returns only the text added after offset from. An offset at or past the end gives an empty
  // string instead of letting substr throw.
  std::string LogSince(size_t from) {
    std::string text = ReadFile(log_);
    return from < text.size() ? text.substr(from) : "";
  }
  size_t LogSize() { return ReadFile(log_).size(); }
  std::filesystem::path log_;
  FUNCTIONAL_SWITCH defaults_;
};

// One row of the rule table. The defaults describe a running VP-2000 at 1.05 on interface 0x1808
// with no anti-theft marker, an accepted result, no console text and no 45h call.
struct RuleCase {
  const char *name;
  std::function<void(FUNCTIONAL_SWITCH &, PLATFORM_INI_SETTINGS &)> settings;
  std::string new_version, new_model;
  std::u16string current_version = u"1.05", current_model = u"VP-2000";
  // A nonzero code is expected back with the top bit set, so code 1 becomes 0x8000000000000001.
  uint32_t code = 0;  // 0: accepted
  std::string console = "";
  std::function<void(Bytes &)> edit = nullptr;
  uint16_t interface_version = 0x1808;
  bool anti_theft = false;
  // When set, this is the firmware model's answer for item 4, and the row then expects exactly one
  // 45h call.
  std::optional<uint8_t> verdict = std::nullopt;
};

// Version, Model and Both only switch rules on and leave the ini settings as the row zeroed them.
void Version(FUNCTIONAL_SWITCH &s, PLATFORM_INI_SETTINGS &) { s.CheckVersion = 1; }
void Model(FUNCTIONAL_SWITCH &s, PLATFORM_INI_SETTINGS &) { s.CheckModelName = 1; }
void Both(FUNCTIONAL_SWITCH &s, PLATFORM_INI_SETTINGS &) { s.CheckModelName = s.CheckVersion = 1; }
// The lambda keeps the pointer rather than a copy of the text, so the string literals passed here
// must still be alive when the row runs.
auto Format(const char *format) {
  return [format](FUNCTIONAL_SWITCH &s, PLATFORM_INI_SETTINGS &ini) {
    s.CheckVersion = 1;
    s.EnableVersionFormat = 1;
    strcpy(ini.VersionFormat, format);
  };
}
// Captures copies of both lists. Names and versions fill the ini tables in order, and
// PlatformVersionFlag is set only when a version list is given, so an empty list leaves the
// image's version in use.
auto List(std::vector<std::string> names, std::vector<std::string> versions = {}) {
  return [=](FUNCTIONAL_SWITCH &s, PLATFORM_INI_SETTINGS &ini) {
    s.CheckModelName = s.CheckVersion = s.MultiModelName = 1;
    for (size_t i = 0; i < names.size(); i++) strcpy(ini.PlatformName[i], names[i].c_str());
    for (size_t i = 0; i < versions.size(); i++) strcpy(ini.PlatformVersion[i], versions[i].c_str());
    ini.PlatformVersionFlag = versions.empty() ? 0 : 1;
  };
}
// The message contains '%', and the refusal row expects it on the console exactly as written,
// ending in a single "\r\n".
auto ByBios(FUNCTIONAL_SWITCH &s, PLATFORM_INI_SETTINGS &ini) {
  s.CheckVersion = s.VersionCheckByBios = 1;
  strcpy(ini.CheckByBiosErrorMessage, "Refused by the platform: 100%");
}

// Driver console lines end in "\r\r\n", unlike the firmware's own refusal message.
const std::string kOlder = "The version of ROM file is not newer than current BIOS.\r\r\n";
const std::string kSame = "The version of ROM file is the same as current BIOS.\r\r\n";
const std::string kFormat = "The version format in [BIOSVersionFormat] invalid.\r\r\n";

// Worked case: "older" compares new 1.9 with current 1.10. The parts compare as 0009 against 0010,
// so the result is code 1 with kOlder. In "letters are blanks", V1.05A reduces to 1.05, which
// equals 1.5, so the result is code 7 with kSame.
TEST_F(VersionTest, ModelAndVersionRules) {
  const RuleCase cases[] = {
      {"nothing checked, no table", [](auto &, auto &) {}, "", "", u"1.05", u"VP-2000", 0, "",
       [](Bytes &i) { memcpy(&i[0x100], "$BVDX", 5); }},
      {"anti-theft platform, image without the marker", [](auto &, auto &) {}, "1.06", "VP-2000", u"1.05", u"VP-2000",
       6, "", nullptr, 0x1806, true},
      {"anti-theft platform, image with the marker", Version, "1.06", "VP-2000", u"1.05", u"VP-2000", 0, "",
       [](Bytes &i) { img::Put(i, 0x3000, "pTA$"); }, 0x1806, true},
      {"anti-theft platform on an older interface", Version, "1.06", "VP-2000", u"1.05", u"VP-2000", 0, "", nullptr,
       0x1805, true},
      {"anti-theft platform, EC update",
       [](FUNCTIONAL_SWITCH &s, auto &) {
         s.CheckVersion = 1;
         s.UpdateEc = 1;
       },
       "1.06", "VP-2000", u"1.05", u"VP-2000", 0, "", nullptr, 0x1806, true},
      {"newer", Version, "1.10", "X", u"1.9"},
      {"older", Version, "1.9", "X", u"1.10", u"", 1, kOlder},
      {"letters are blanks", Version, "V1.05A", "X", u"1.5", u"", 7, kSame},
      {"equal, same version allowed",
       [](FUNCTIONAL_SWITCH &s, auto &) {
         s.CheckVersion = 1;
         s.AllowSameVersionUpdate = 1;
       },
       "1.05", "X", u"1.05"},
      {"a shorter version is older", Version, "1.2.3", "X", u"1.2.3.0", u"", 1, kOlder},
      {"empty dotted parts are skipped", Version, "..1..2.", "X", u"1.2", u"", 7, kSame},
      {"current version N/A", Version, "1.06", "X", u"N/A", u"", 5},
      {"new version empty", Version, "", "X", u"1.05", u"", 5},
      {"no version data table", Version, "1.06", "X", u"1.05", u"", 2, "",
       [](Bytes &i) { memcpy(&i[0x100], "$BVDX", 5); }},
      {"model name without '$'", Both, "1.06", "VP-2000", u"1.05", u"VP-2000", 3, "Model name not match.\r\r\n",
       [](Bytes &i) { i[0x100 + 38] = 'V'; }},
      {"model name differs", Both, "1.06", "VP-2001", u"1.05", u"VP-2000", 3, "Model name not match.\r\r\n"},
      {"model name in another case", Model, "1.06", "vp-2000", u"1.05", u"VP-2000", 3, "Model name not match.\r\r\n"},
      {"model name only, older version", Model, "1.01", "VP-2000", u"1.05", u"VP-2000"},
      {"model and newer version", Both, "1.06", "VP-2000", u"1.05", u"VP-2000"},
      {"model and older version", Both, "1.04", "VP-2000", u"1.05", u"VP-2000", 1, kOlder},
      // The model list names the running platform; the image's name is not consulted.
      {"model ID in the list", List({"", "TX-1", "", "VP-2000"}), "1.06", "OTHER", u"1.05", u"VP-2000"},
      {"model ID not in the list", List({"TX-1", "TX-2"}), "1.06", "VP-2000", u"1.05", u"VP-2000", 4,
       "No matched ID in [Platform_Check].\r\r\n"},
      {"empty model list", List({}), "1.06", "VP-2000", u"1.05", u"VP-2000", 4,
       "No matched ID in [Platform_Check].\r\r\n"},
      {"version from the list replaces the image's", List({"TX-1", "VP-2000"}, {"9.0", "1.07"}), "0.1", "OTHER",
       u"1.05", u"VP-2000"},
      {"older version from the list", List({"TX-1", "VP-2000"}, {"9.0", "1.01"}), "9.9", "OTHER", u"1.05", u"VP-2000",
       1, kOlder},
      {"format: dropped prefix, newer", Format("DDDNNNN"), "ABC0105", "X", u"ABC0104"},
      {"format: dropped prefix, older", Format("DDDNNNN"), "XYZ0103", "X", u"ABC0104", u"", 1, kOlder},
      {"format: case and ignored position", Format("NNTX"), "12a9", "X", u"12A1", u"", 7, kSame},
      {"format: version longer than the format", Format("NNN"), "1234", "X", u"123", u"", 8, kFormat},
      {"format: version shorter than the compared part", Format("NNNN"), "123", "X", u"1234", u"", 8, kFormat},
      {"format: unknown letter", Format("NNQN"), "1234", "X", u"1233", u"", 8, kFormat},
      {"format: only dropped positions", Format("DD"), "", "X", u"", u"", 5},
      // Positions dropped by a leading 'D' run take no part in the comparison.
      {"format: dropped characters differ", Format("DDNN"), "ZZ12", "X", u"A12", u"", 7, kSame},
      {"firmware refuses the version", ByBios, "1.06", "X", u"1.05", u"", 12, "Refused by the platform: 100%\r\n",
       nullptr, 0x1808, false, 0},
      {"firmware accepts, rules go on", ByBios, "1.04", "X", u"1.05", u"", 1, kOlder, nullptr, 0x1808, false, 1},
      {"firmware accepts an empty version", ByBios, "", "X", u"1.05", u"", 5, "", nullptr, 0x1808, false, 7},
  };
  // Each row starts from the default switches and an all-zero ini, so no earlier row's settings
  // carry over.
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(c.name);
    Switch() = defaults_;
    memset(&Ini(), 0, sizeof(PLATFORM_INI_SETTINGS));
    c.settings(Switch(), Ini());
    // The row sets or clears the anti-theft global directly, and the interface version decides
    // whether the driver looks for the "pTA$" marker: with 0x1805 or an EC update, the image is
    // accepted without it.
    Global<UINT8>("AntiTheftPresent") = c.anti_theft ? 1 : 0;
    Firmware().Config().cond_verdicts = {{4, c.verdict.value_or(1)}};
    // The image is built with the row's new version and model, and the row's edit is applied
    // afterwards, for example to spoil the version-table tag at 0x100 for code 2.
    Bytes image = img::BiosImage(0x8000, c.new_version, c.new_model);
    if (c.edit) c.edit(image);
    platform_.ClearConsole();
    Firmware().ClearRecord();
    // The log size is taken before the call so that only this call's lines are searched.
    size_t before = LogSize();
    FUNCTIONAL_SWITCH settings = Switch();
    NoLeaks leaks(platform_);
    INT64 result =
        DRV(*driver_, CheckNewRomFVPlatformInfo)(image.data(), static_cast<UINT32>(image.size()), c.interface_version,
                                                 c.current_model.c_str(), c.current_version.c_str(), &Switch());
    // A code of 0 means a plain 0 result. Any other code must come back with the top bit set.
    EXPECT_EQ(result, c.code == 0 ? 0 : static_cast<INT64>(0x8000000000000000ull | c.code));
    EXPECT_EQ(Console(), c.console);
    // 45h must be called exactly once when the row sets a verdict, and never otherwise.
    EXPECT_EQ(Firmware().CallCount(0x45), c.verdict ? 1u : 0u);
    EXPECT_EQ(memcmp(&settings, &Switch(), sizeof settings), 0) << "a check changes no setting";
    std::string log = LogSince(before);
    // Codes 2 and 6 end the exit line with one "\r\n", while other refusals add a blank line. An
    // accepted check with a rule on logs a non-negative value, and with no rule on, a bare exit
    // line.
    if (c.code == 2 || c.code == 6) {
      EXPECT_TRUE(Contains(log, "<=== CheckNewRomFVPlatformInfo (" + std::to_string(c.code) + ")\r\n")) << log;
    } else if (c.code != 0) {
      EXPECT_TRUE(Contains(log, "<=== CheckNewRomFVPlatformInfo (" + std::to_string(c.code) + ")\r\n\r\n")) << log;
    } else if (Switch().CheckModelName || Switch().CheckVersion) {
      // An acceptance logs the comparison's own result, 0 or positive.
      EXPECT_TRUE(Contains(log, "<=== CheckNewRomFVPlatformInfo (")) << log;
      EXPECT_FALSE(Contains(log, "<=== CheckNewRomFVPlatformInfo (-")) << log;
    } else {
      EXPECT_TRUE(Contains(log, "<=== CheckNewRomFVPlatformInfo\r\n")) << log;
    }
  }
}

// The dotted rule normalises every part to four digits, so wider numbers
// compare as text; a number beyond 64 bits reads as -1.
TEST_F(VersionTest, DottedComparison) {
  // The result is positive when new is newer, 0 when the two are equal, and VERSION_OLDER
  // otherwise.
  struct Case {
    const char *new_version, *current;
    INT64 result;
  } cases[] = {
      {"1.10", "1.9", 1},
      {"2", "1.99", 1},
      {" 1 . 2 ", "1.2", 0},
      {"1.x2", "1.2", 0},  // letters are blanks
      {"1.-2", "1.0", 0},  // a part that starts with another character reads as 0
      {"1.12345", "1.9999", VERSION_OLDER},
      {"1.99999999999999999999", "1.0", VERSION_OLDER},
      {"A.B", "", 0},  // letters only: nothing left of either
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.new_version);
    // Worked case: "1.12345" against "1.9999" compares "12345" with "9999" as text. '1' sorts
    // before '9', so the new version is older. The 20-digit part reads as -1, below 0, and is also
    // older.
    EXPECT_EQ(DRV(*driver_, BiosVerCmp)(c.new_version, c.current), c.result);
  }
}

// The condition data record reaches the firmware below 4 GB with the item,
// its format and data; the answer is checked before its verdict is used.
TEST_F(VersionTest, ConditionDataCheck) {
  Switch().SMIErrorRetryCount = 3;
  Switch().SMIErrorRetryDelay = 10;
  auto check = DRV(*driver_, SMI_CheckCondData);
  // 0x55 is a marker value, so the test can tell whether the call wrote a verdict.
  UINT8 verdict = 0x55;
  Firmware().Config().cond_verdicts = {{4, 9}};
  {
    NoLeaks leaks(platform_);
    // The arguments are item 4, data format 1, length 4 and the data "1.06". The verdict is
    // written only on success.
    ASSERT_TRUE(check(4, 1, 4, "1.06", &verdict));
  }
  EXPECT_EQ(verdict, 9);
  ASSERT_EQ(Firmware().CondDataRequests().size(), 1u);
  const vp::CondDataRequest &request = Firmware().CondDataRequests()[0];
  EXPECT_EQ(request.item, 4);
  EXPECT_EQ(request.format, 1);
  EXPECT_EQ(request.data, (std::vector<uint8_t>{'1', '.', '0', '6'}));
  // The test treats the record as 128 bytes and requires all of it to lie below 4 GB.
  EXPECT_LT(request.address + 128, 0x100000000ull);

  // 112 bytes is the longest data accepted. The row with 113 bytes is refused before any 45h call.
  std::string longest(112, '7');
  EXPECT_TRUE(check(4, 3, 112, longest.c_str(), &verdict));
  EXPECT_EQ(Firmware().CondDataRequests().back().data.size(), 112u);

  struct Case {
    const char *name;
    UINT8 format;
    UINT16 length;
    std::function<void()> firmware;
    size_t calls;
    const char *log;
  } cases[] = {
      {"data format 4", 4, 4, [] {}, 0, "<=== SMI_CheckCondData (unsupport data format)\r\n"},
      {"more data than the record holds", 1, 113, [] {}, 0, "<=== SMI_CheckCondData (data too long)\r\n"},
      {"firmware fails every attempt", 1, 4, [&] { Firmware().FailAlways(0x45, 0x84); }, 3,
       "<=== SMI_CheckCondData\r\n"},
      {"answer without '$'", 1, 4, [&] { Firmware().Config().cond_answer_signature = "#CHKCNDO"; }, 1,
       "<=== SMI_CheckCondData (Signature not match)\r\n"},
      {"answer still the request", 1, 4, [&] { Firmware().Config().cond_answer_signature = "$CHKCNDI"; }, 1,
       "<=== SMI_CheckCondData (Signature not match)\r\n"},
      {"answer too short", 1, 4, [&] { Firmware().Config().cond_answer_size = 12; }, 1,
       "<=== SMI_CheckCondData (Structure size error)\r\n"},
  };
  // On every failure the verdict stays at 0x55. The call count shows whether the refusal came
  // before or after the SMI.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and answer overrides are cleared on each pass, so a row sees only the change its own
    // firmware lambda makes.
    Firmware().ClearFaults();
    Firmware().Config().cond_answer_signature.reset();
    Firmware().Config().cond_answer_size.reset();
    c.firmware();
    Firmware().ClearRecord();
    size_t before = LogSize();
    verdict = 0x55;
    NoLeaks leaks(platform_);
    EXPECT_FALSE(check(4, c.format, c.length, longest.c_str(), &verdict));
    EXPECT_EQ(verdict, 0x55);
    EXPECT_EQ(Firmware().CallCount(0x45), c.calls);
    EXPECT_TRUE(Contains(LogSince(before), c.log)) << LogSince(before);
  }
  // A version the record cannot hold is refused by the rules before any SMI.
  Firmware().ClearFaults();
  Firmware().ClearRecord();
  // With the firmware deciding versions, a 113-character version cannot fit the record. VersionCmp
  // returns VERSION_BIOS_CALL_FAIL without calling 45h.
  Switch().CheckVersion = Switch().VersionCheckByBios = 1;
  platform_.ClearConsole();
  EXPECT_EQ(DRV(*driver_, VersionCmp)(&Switch(), std::string(113, '1').c_str(), "1.0"), VERSION_BIOS_CALL_FAIL);
  EXPECT_EQ(Firmware().CallCount(0x45), 0u);
  // When the firmware model rejects 45h as unsupported, the whole image check returns the same
  // failure and prints the fail line on the console.
  Firmware().Config().unsupported = {0x45};
  Bytes image = img::BiosImage(0x1000, "1.06", "VP-2000");
  EXPECT_EQ(DRV(*driver_, CheckNewRomFVPlatformInfo)(image.data(), 0x1000, 0x1808, u"VP-2000", u"1.05", &Switch()),
            VERSION_BIOS_CALL_FAIL);
  EXPECT_EQ(Console(), "VORTA 45h fail.\r\r\n");
}

// Operation 20: the caller's names, unless the running platform's model ID is
// in the model list; then that entry, and the version list's entry when that
// list is enabled.
TEST_F(VersionTest, DisplayNames) {
  // Each row gives the expected model and version names that operation 20 writes back for the
  // caller's names "NEW-1" and "1.06".
  struct Case {
    const char *name;
    std::function<void(FUNCTIONAL_SWITCH &, PLATFORM_INI_SETTINGS &)> settings;
    std::u16string model, version;
  } cases[] = {
      {"single model name", Both, u"NEW-1", u"1.06"},
      {"model ID in the list", List({"TX-1", "VP-2000"}), u"VP-2000", u"1.06"},
      {"with the version list", List({"TX-1", "VP-2000"}, {"9.0", "1.07"}), u"VP-2000", u"1.07"},
      {"model ID not in the list", List({"TX-1"}, {"9.0"}), u"TX-1", u"9.0"},  // the last entry tried
      {"long list entry", List({std::string(300, 'L')}), std::u16string(127, u'L'), u"1.06"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Switch() = defaults_;
    memset(&Ini(), 0, sizeof(PLATFORM_INI_SETTINGS));
    c.settings(Switch(), Ini());
    CHAR16 model[256], version[256];
    // Both buffers are filled with 0x55 first, so the comparison only passes if the operation
    // writes terminated text.
    memset(model, 0x55, sizeof model);
    memset(version, 0x55, sizeof version);
    protocol_->GetPlatformDisplayInfo(const_cast<CHAR16 *>(u"NEW-1"), const_cast<CHAR16 *>(u"1.06"), model, version);
    EXPECT_EQ(Text(model), c.model);
    EXPECT_EQ(Text(version), c.version);
  }
}

}  // namespace
