// Settings loading through operation 5: a platform.ini text or the settings
// variable, from the text to g_sFunctionalSwitch; the log it opens with the
// settings dump; the AC warning texts of operations 28 and 29.
#include "flashdrv/core/platform_ini.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;

// Vendor GUID that the settings variable is planted, read and checked for deletion under, together
// with kSettingsName; its bytes are used only as an identity.
const EFI_GUID kSettingsGuid = {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};
const std::u16string kSettingsName = u"FlashINISettings";
// Attributes used when planting the settings variable; LargeSettingsVariable plants it with
// boot-service access alone and it is still read.
constexpr uint32_t kBsNv = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE;
// Fill byte for the 16 bytes past the caller's text in Load, so any write beyond the size handed
// to the driver shows up as a changed byte.
constexpr uint8_t kGuard = 0xA5;

// Copies the characters without a terminating NUL, so the variable data is exactly the text's
// length.
std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class PlatformIniTest : public FirmwareTest {
 protected:
  // Operation 5 with `text` as the caller's settings; returns what the
  // caller's buffer holds afterwards (its new size), checking that nothing
  // was written past the text.
  std::string Load(const std::string &text) {
    std::vector<uint8_t> buffer(text.begin(), text.end());
    // The driver is told only text.size(), while the vector holds 16 more guard bytes that must
    // come back untouched.
    buffer.resize(text.size() + 16, kGuard);
    // In/out size: the driver may lower it when normalising drops blanks or comment lines, and
    // Load checks that it never rises.
    UINT32 size = (UINT32)text.size();
    EXPECT_EQ(protocol_->LoadSettings((CHAR8 *)buffer.data(), &size), EFI_SUCCESS);
    EXPECT_LE(size, text.size());
    for (size_t i = text.size(); i < buffer.size(); i++) EXPECT_EQ(buffer[i], kGuard) << "written past the text";
    // Only the first `size` bytes are returned. For example, "[Log_file]\nLevel = 3" (20 bytes)
    // comes back as "[log_file]\nlevel=3\n" (19 bytes).
    return std::string(buffer.begin(), buffer.begin() + size);
  }
  // Reference to the driver's settings record, looked up by symbol name; the round-trip checks
  // read it after the load.
  PLATFORM_INI_SETTINGS &Ini() { return Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings"); }
  std::string IniBuffer() {
    // The driver's own copy of the text, sized by its length global rather than by a NUL, so a
    // missing final line feed is visible.
    return std::string(Global<CHAR8 *>("g_pbyIniBuffer"), Global<UINT32>("g_dwIniBufferSize"));
  }
  std::string Value(const char *section, const char *key) {
    // Zero-filled so a found value is NUL-terminated. A failed lookup yields "<absent>", which
    // keeps a missing key apart from an empty value.
    CHAR8 value[INI_VALUE_BYTES] = {};
    return DRV(*driver_, IniGetString)(section, key, value) ? value : "<absent>";
  }

  // A volume for the log and a caller image on it, named by operation 23.
  std::filesystem::path CallerVolume() {
    // A per-process directory, cleared first so each read sees only this run's log.
    log_dir_ = std::filesystem::temp_directory_path() / ("flashdrv-ini-" + std::to_string(::getpid()));
    std::filesystem::remove_all(log_dir_);
    std::filesystem::create_directories(log_dir_);
    EFI_HANDLE volume = platform_.AddVolume(log_dir_.string());
    // The image handle lives on the new volume and the path is its root, so the log file is
    // created directly in log_dir_. The cast is needed because the operation takes a non-const
    // CHAR16 pointer.
    protocol_->SetLogLocation(platform_.CreateImageHandle(volume), const_cast<CHAR16 *>(u"\\"));
    return log_dir_;
  }
};

// ---------------------------------------------------------------- round trip
struct RoundTrip {
  const char *name;
  // Applied to config_ before Boot, so the platform's policy bits and command filter are in place
  // when the driver reads them at boot.
  std::function<void(vp::FirmwareConfig &)> platform;  // may be empty
  std::string ini;
  // Receives the switch record and the settings record after one Load of `ini`.
  std::function<void(const FUNCTIONAL_SWITCH &, const PLATFORM_INI_SETTINGS &)> check;
};

// Makes gtest print the case name in failure messages instead of the raw bytes of the struct.
void PrintTo(const RoundTrip &c, std::ostream *out) { *out << c.name; }

// 11h policy: model name and version checks, same version, checksum (bits 0-3);
// bit 7 with ECX bit 0 allows ALP.
constexpr uint8_t kPolicyAll = 0x8F;

// Each case runs on a freshly booted driver with its text loaded once; fields no check names keep
// whatever the defaults gave them.
const RoundTrip kRoundTrips[] = {
    {"blanks around assignments and capitals",
     {},
     "[LOG_FILE]\r\nFlag = 1\r\n  Level = 9  \r\nFileName = Flash.Log\r\n",
     [](auto &s, auto &ini) {
       EXPECT_EQ(s.DebugLog, 1);
       // A Level above 4 is stored as 4 (9 becomes 4), both in the switch and in the settings
       // record.
       EXPECT_EQ(s.DebugLevel, 4);
       EXPECT_EQ(ini.LogFileLevel, 4u);
       EXPECT_STREQ(ini.LogFileName, "Flash.Log");
     }},
    {"only the value 1 enables the log", {}, "[Log_file]\nFlag=2\n", [](auto &s, auto &) { EXPECT_EQ(s.DebugLog, 0); }},
    {"comment lines are dropped, later semicolons kept",
     {},
     "[Others]\n;DisableVerify=1\nVerifyErrorRetry=7;x\n",
     [](auto &s, auto &) {
       // The commented-out DisableVerify is ignored, so verify stays at its default of on. "7;x"
       // still reads as 7 because the integer stops at the semicolon.
       EXPECT_EQ(s.VerifyAfterWrite, 1);
       EXPECT_EQ(s.VerifyErrorRetryCount, 7u);
     }},
    {"a key is found at the end of a longer key",
     {},
     "[MULTI_FD]\nMultiFdFlag=1\n",
     [](auto &s, auto &) { EXPECT_EQ(s.EnableMultiFd, 1); }},
    {"a value ends at its own '='",
     {},
     "[AC_Adapter]\nBatteryCheck=1=2\n",
     [](auto &s, auto &) { EXPECT_EQ(s.CheckDC, 1); }},
    {"a value of only '=' or nothing keeps the field",
     {},
     "[Others]\nSMIErrorRetry==\nSMIErrorRetryDelay=\n",
     [](auto &s, auto &) {
       // "==" and an empty value both leave the defaults 5 and 100.
       EXPECT_EQ(s.SMIErrorRetryCount, 5);
       EXPECT_EQ(s.SMIErrorRetryDelay, 100u);
     }},
    {"a section without the key does not take a later section's",
     {},
     "[AC_Adapter]\nBatteryCheck=1\n[Log_file]\nFlag=0\n",
     [](auto &s, auto &) { EXPECT_EQ(s.CheckAC, 1); }},
    {"integers keep their low bits, flags only 1",
     {},
     "[Others]\nSMIErrorRetry=300\nSMIErrorRetryDelay=4294967297\n[ForceFlash]\nALL=2\n",
     [](auto &s, auto &ini) {
       // 300 & 0xFF is 44. 4294967297 is 2^32 + 1, so a 32-bit field keeps 1. ALL=2 is not 1, so
       // neither ForceFlashAll nor FlashAll is set.
       EXPECT_EQ(s.SMIErrorRetryCount, 300 & 0xFF);
       EXPECT_EQ(s.SMIErrorRetryDelay, 1u);
       EXPECT_EQ(ini.ForceFlashAll, 0);
       EXPECT_EQ(s.FlashAll, 0);
     }},
    {"lists",
     {},
     "[Platform_Check]\nFlag=0\nPlatformName1=TX-300\nPlatformName20=TX-9\n[PlatformVersion]\nFlag=1\nVersion3=V3\n"
     "[MULTI_FD]\nFD#00=ID,TX-300,a.fd,b.bin,c.ini\nFD#99=x\n[CommonFlash]\nSwitchString=-a -b\nErrorMsg0A=Ten\n",
     [](auto &s, auto &ini) {
       // Flag=0 turns the model check off. PlatformName and Version numbers are one-based, so
       // PlatformName1 lands in index 0 and PlatformName20 in index 19.
       EXPECT_EQ(s.CheckModelName, 0);
       EXPECT_STREQ(ini.PlatformName[0], "TX-300");
       EXPECT_STREQ(ini.PlatformName[19], "TX-9");
       EXPECT_STREQ(ini.PlatformName[1], "");
       EXPECT_EQ(ini.PlatformVersionFlag, 1u);
       EXPECT_STREQ(ini.PlatformVersion[2], "V3");
       // FD# numbers are decimal and zero-based (FD#99 goes to index 99), while ErrorMsg numbers
       // are hex (0A goes to index 10).
       EXPECT_STREQ(ini.MultiFd[0], "ID,TX-300,a.fd,b.bin,c.ini");
       EXPECT_STREQ(ini.MultiFd[99], "x");
       // No flag key is given; the [CommonFlash] entries alone leave EnableCommonFlash at 1.
       EXPECT_EQ(ini.EnableCommonFlash, 1);
       EXPECT_STREQ(ini.SwitchString, "-a -b");
       EXPECT_STREQ(ini.ErrorMsg[10], "Ten");
     }},
    {"force flash by name and by number",
     {},
     "[ForceFlash]\nLogo=1\nType#05=0\nType#1f=1\nCPU_Microcode=1\nType#FE=1\nType#03=2\nOEM_NVS=1\n",
     [](auto &s, auto &) {
       std::vector<int> forced;
       // Types 0 to 254 are scanned. Logo gives 0x05, CPU_Microcode 0x01 and OEM_NVS 0x10.
       // Type#05=0 does not undo Logo, lower-case "1f" is read as hex, and Type#03=2 is not 1, so
       // it forces nothing.
       for (int t = 0; t < 255; t++)
         if (s.FlashType[t]) forced.push_back(t);
       EXPECT_EQ(forced, (std::vector<int>{0x01, 0x05, 0x10, 0x1F, 0xFE}));
       EXPECT_EQ(s.FlashAll, 0);
     }},
    {"ALP needs the platform's consent too",
     [](vp::FirmwareConfig &c) {
       // Bit 7 of the policy plus ECX bit 0 is the platform side of the consent; without both,
       // ALP=1 alone leaves AllowAlp at 0, as the next case shows.
       c.info_flags = kPolicyAll;
       c.info_ecx = 1;
     },
     "[ForceFlash]\nALP=1\n", [](auto &s, auto &) { EXPECT_EQ(s.AllowAlp, 1); }},
    {"ALP without the platform's consent",
     {},
     "[ForceFlash]\nALP=1\n",
     [](auto &s, auto &) { EXPECT_EQ(s.AllowAlp, 0); }},
    {"final action shutdown",
     {},
     "[FlashComplete]\nAction=1\n",
     [](auto &s, auto &) {
       // [FlashComplete] Action 1 means shut down and clears the default reboot.
       EXPECT_EQ(s.Shutdown, 1);
       EXPECT_EQ(s.Reboot, 0);
     }},
    {"final action none",
     {},
     "[FlashComplete]\nAction=0\n",
     [](auto &s, auto &) {
       EXPECT_EQ(s.Shutdown, 0);
       EXPECT_EQ(s.Reboot, 0);
     }},
    {"override S3",
     {},
     "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=0\n",
     [](auto &s, auto &) {
       // Override Action 0 selects S3.
       EXPECT_EQ(std::vector<int>({s.OverrideReboot, s.OverrideShutdown, s.OverrideS3, s.OverrideDoNothing}),
                 std::vector<int>({0, 0, 1, 0}));
     }},
    {"override do nothing, section named in other case",
     {},
     "[flashsecurebiosoverride]\nEnableFlashSecureBIOSOverride=1\nAction=3\n",
     [](auto &s, auto &) {
       // The lower-case section name is still matched, and Action 3 selects do-nothing.
       EXPECT_EQ(std::vector<int>({s.OverrideReboot, s.OverrideShutdown, s.OverrideS3, s.OverrideDoNothing}),
                 std::vector<int>({0, 0, 0, 1}));
     }},
    {"override action without the switch changes nothing",
     {},
     "[FlashSecureBIOSOverride]\nAction=2\n",
     [](auto &s, auto &) {
       // Without EnableFlashSecureBIOSOverride=1 the Action key sets no override.
       EXPECT_EQ(std::vector<int>({s.OverrideReboot, s.OverrideShutdown, s.OverrideS3, s.OverrideDoNothing}),
                 std::vector<int>({0, 0, 0, 0}));
     }},
    {"model check against the name list",
     {},
     "[Platform_Check]\nFlag=2\n",
     [](auto &s, auto &) {
       // Flag=2 turns on both the check against the name list and the model check itself.
       EXPECT_EQ(s.MultiModelName, 1);
       EXPECT_EQ(s.CheckModelName, 1);
     }},
    {"policy flags of the platform",
     [](vp::FirmwareConfig &c) { c.info_flags = 0x70; },  // display name, version, comparison disabled
     "",
     [](auto &s, auto &) {
       // 0x70 clears bits 0 to 3, so the name check, version check, same-version rule and checksum
       // are all off. Bits 4 and 5 hide the name and version, and bit 6 turns compare off.
       EXPECT_EQ(s.CheckModelName, 0);
       EXPECT_EQ(s.CheckVersion, 0);
       EXPECT_EQ(s.ShowModelName, 0);
       EXPECT_EQ(s.ShowVersion, 0);
       EXPECT_EQ(s.AllowSameVersionUpdate, 0);
       EXPECT_EQ(s.VerifyChecksum, 0);
       EXPECT_EQ(s.CompareBeforeWrite, 0);
     }},
    {"checks forced on against the policy", [](vp::FirmwareConfig &c) { c.info_flags = 0x00; },
     "[Platform_Check]\nFlag=1\n[Bios_Version_Check]\nFlag=1\n",
     [](auto &s, auto &) {
       // An explicit Flag=1 turns each check on even though the policy bits are all clear.
       EXPECT_EQ(s.CheckModelName, 1);
       EXPECT_EQ(s.CheckVersion, 1);
     }},
    {"compare and verify switched off",
     {},
     "[Others]\nDisableCompare=1\nDisableVerify=1\nDisableSecureCapsuleFlash=1\n",
     [](auto &s, auto &) {
       // The Disable keys invert: a 1 turns compare and verify off.
       EXPECT_EQ(s.CompareBeforeWrite, 0);
       EXPECT_EQ(s.VerifyAfterWrite, 0);
       EXPECT_EQ(s.DisableSecureCapsuleFlash, 1);
     }},
    {"regions, factory copy, version rules, OEM ME",
     {},
     "[Region]\nBIOS=1\nME=1\nPlatform_Data=1\n[FactoryCopy]\nRestore=1\n[SecurityFlashFactoryUpdate]\n"
     "UpdateNvStorage=1\n[EngineeringErrorDisable]\nSkipSecureBootProtectionCheck=1\n[UpdateOEMME]\n"
     "MEFileName=me.bin\n[BIOSVersionFormat]\nBIOSVFEnable=1\nVersionFormat=AA.BB\n[Bios_Version_Check]\nFlag=0\n"
     "CheckByBios=1\nCheckByBiosErrorMessage=\"Too old\"\n",
     [](auto &s, auto &ini) {
       // Only the regions given as 1 are set; GbE and DESC stay 0.
       EXPECT_EQ(std::vector<int>({s.Bios, s.GbE, s.ME, s.DESC, s.PlatformData}), std::vector<int>({1, 0, 1, 0, 1}));
       EXPECT_EQ(s.RestoreFactoryCopy, 1);
       EXPECT_EQ(s.UpdateNvStorage, 1);
       // Only UpdateNvStorage is given, so UpdateFactoryCopy keeps 0.
       EXPECT_EQ(s.UpdateFactoryCopy, 0);
       EXPECT_EQ(s.SkipSecureBootProtectionCheck, 1);
       EXPECT_EQ(s.UpdateOEMME, 1);
       EXPECT_EQ(s.EnableVersionFormat, 1);
       // Bios_Version_Check Flag=0 turns CheckVersion off while CheckByBios still sets its own
       // switch.
       EXPECT_EQ(s.CheckVersion, 0);
       EXPECT_EQ(s.VersionCheckByBios, 1);
       // The surrounding quotes of the value are removed.
       EXPECT_STREQ(ini.CheckByBiosErrorMessage, "Too old");
       EXPECT_STREQ(ini.VersionFormat, "AA.BB");
     }},
    {"the platform's command filter forces settings back",
     [](vp::FirmwareConfig &c) {
       // Eight filter bytes with every bit allowed except bit 3 of byte 7.
       c.command_filter = std::vector<uint8_t>(8, 0xFF);
       (*c.command_filter)[7] &= ~0x08;  // final action not allowed
     },
     "[FlashComplete]\nAction=1\n[Region]\nBIOS=1\n",
     [](auto &s, auto &ini) {
       // The disallowed final action is put back to 2 (reboot) although the text asked for 1. The
       // allowed region key still takes effect.
       EXPECT_EQ(ini.FlashCompleteAction, 2u);
       EXPECT_EQ(s.Reboot, 1);
       EXPECT_EQ(s.Shutdown, 0);
       EXPECT_EQ(s.Bios, 1);
     }},
    {"AC adapter",
     {},
     "[AC_Adapter]\nFlag=0\nBatteryCheck=1\nBatteryBound=20\nSecurityAcWarning=MsgA\n",
     [](auto &s, auto &ini) {
       // Flag=0 turns the AC check off, while BatteryCheck sets the battery check.
       // SecurityAcWarning is stored as the message key text "MsgA", not as the message.
       EXPECT_EQ(s.CheckAC, 0);
       EXPECT_EQ(s.CheckDC, 1);
       EXPECT_EQ(ini.BatteryBound, 20u);
       EXPECT_STREQ(ini.SecurityAcWarning, "MsgA");
     }},
};

class IniRoundTrip : public PlatformIniTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(IniRoundTrip, TextToSettings) {
  // The platform callback must run before Boot so that boot sees the changed config. Load's
  // returned text is not needed here.
  const RoundTrip &c = GetParam();
  if (c.platform) c.platform(config_);
  Boot();
  Load(c.ini);
  c.check(Switch(), Ini());
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) {
                           std::string name;
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other character of the case name becomes '_'.
                           for (const char *p = info.param.name; *p; p++) name += isalnum(*p) ? *p : '_';
                           return name;
                         });

// With the default modes ([Platform_Check] Flag 3, [Bios_Version_Check] Flag
// 2) the model and version checks, the display switches and the same-version
// rule follow the platform's policy bits, each tried set and clear.
TEST_F(PlatformIniTest, DefaultModesFollowThePlatformPolicy) {
  // 11h AH bits: 0 name check, 1 version check, 2 same version, 4 hide name, 5 hide version.
  for (uint8_t bit : {0x01, 0x02, 0x04, 0x10, 0x20}) {
    for (bool set : {true, false}) {
      // "Set" gives only that bit, and "clear" gives all of bits 0 to 6 but that one. For bit 0x04
      // that is 0x04 and 0x7B.
      const uint8_t flags = set ? bit : uint8_t(0x7F & ~bit);
      SCOPED_TRACE(testing::Message() << "AH " << std::hex << int(flags));
      // The driver is unloaded and both objects are dropped so the next Boot derives the defaults
      // again from the new info_flags.
      if (driver_) driver_->Unload();
      driver_.reset();
      firmware_.reset();
      config_.info_flags = flags;
      Boot();
      const FUNCTIONAL_SWITCH &s = Switch();
      EXPECT_EQ(s.CheckModelName, (flags & 0x01) ? 1 : 0);
      EXPECT_EQ(s.CheckVersion, (flags & 0x02) ? 1 : 0);
      EXPECT_EQ(s.AllowSameVersionUpdate, (flags & 0x04) ? 1 : 0);
      // Bits 4 and 5 hide, so a set bit turns the display switch off.
      EXPECT_EQ(s.ShowModelName, (flags & 0x10) ? 0 : 1);
      EXPECT_EQ(s.ShowVersion, (flags & 0x20) ? 0 : 1);
      // A loaded text without these sections keeps the default modes.
      Load("[Others]\nSMIErrorRetry=5\n");
      EXPECT_EQ(s.CheckModelName, (flags & 0x01) ? 1 : 0);
      EXPECT_EQ(s.CheckVersion, (flags & 0x02) ? 1 : 0);
    }
  }
}

// The override actions count the other way round from [FlashComplete]:
// 1 reboots and 2 shuts down there, 1 shuts down and 2 reboots here.
TEST_F(PlatformIniTest, FinalAndOverrideActionNumbers) {
  Boot();
  const struct {
    int action;
    std::vector<int> overrides;  // Reboot, Shutdown, S3, DoNothing
    int shutdown, reboot;        // of [FlashComplete] with the same number
  } cases[] = {
      {0, {0, 0, 1, 0}, 0, 0},
      {1, {1, 0, 0, 0}, 1, 0},
      {2, {0, 1, 0, 0}, 0, 1},
      {3, {0, 0, 0, 1}, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action);
    const std::string n = std::to_string(c.action);
    // Both sections get the same number, so one load checks both mappings side by side.
    Load("[FlashComplete]\nAction=" + n + "\n[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=" + n +
         "\n");
    const FUNCTIONAL_SWITCH &s = Switch();
    EXPECT_EQ(std::vector<int>({s.OverrideReboot, s.OverrideShutdown, s.OverrideS3, s.OverrideDoNothing}), c.overrides);
    EXPECT_EQ(s.Shutdown, c.shutdown);
    EXPECT_EQ(s.Reboot, c.reboot);
  }
}

// Each named [ForceFlash] key forces its own block type and each [Region]
// key its own region. The named flags are copied into the type list before
// the Type# keys are read, so a Type# key is not undone by a named flag of 0.
TEST_F(PlatformIniTest, NamedForceFlashAndRegionKeys) {
  Boot();
  // Every named key is written in each case, all at 0 except the one under test.
  const char *const kNamed[] = {"BB_PEI", "CPU_Microcode", "Variable", "DXE", "EC", "Logo", "Password", "OEM_NVS"};
  const struct {
    const char *set;  // the named key given as 1 (all others 0)
    // Text appended after the named keys, used for the Type# case.
    const char *extra;
    std::vector<int> forced;
  } types[] = {
      {"BB_PEI", "", {0x00}},      {"CPU_Microcode", "", {0x01}}, {"Variable", "", {0x02}}, {"DXE", "", {0x03}},
      {"EC", "", {0x04}},          {"Logo", "", {0x05}},          {"Password", "", {0x0F}}, {"OEM_NVS", "", {0x10}},
      {"", "Type#02=1\n", {0x02}},
  };
  for (const auto &c : types) {
    SCOPED_TRACE(c.set[0] ? c.set : c.extra);
    // Loads accumulate and a 0 never clears a forced type, so the switch record is reset between
    // cases to stop earlier types lingering.
    DRV(*driver_, InitialFunctionalSwitch)(TRUE);
    std::string text = "[ForceFlash]\n";
    // In the last case c.set is empty, so every named key is 0. Type#02=1 then still forces 0x02,
    // because the named Variable=0 was copied before the Type# keys were read.
    for (const char *key : kNamed) text += std::string(key) + "=" + (strcmp(key, c.set) == 0 ? "1" : "0") + "\n";
    Load(text + c.extra);
    std::vector<int> forced;
    for (int t = 0; t < 255; t++)
      if (Switch().FlashType[t]) forced.push_back(t);
    EXPECT_EQ(forced, c.forced);
  }

  const char *const kRegions[] = {"BIOS", "GbE", "ME", "DESC", "Platform_Data"};
  // No reset is needed between regions, since every region key is given each time and a 0 clears
  // it.
  for (int r = 0; r < 5; r++) {
    SCOPED_TRACE(kRegions[r]);
    std::string text = "[Region]\n";
    for (int k = 0; k < 5; k++) text += std::string(kRegions[k]) + "=" + (k == r ? "1" : "0") + "\n";
    Load(text);
    const FUNCTIONAL_SWITCH &s = Switch();
    std::vector<int> expected(5, 0);
    expected[r] = 1;
    EXPECT_EQ(std::vector<int>({s.Bios, s.GbE, s.ME, s.DESC, s.PlatformData}), expected);
  }

  // The two factory-update keys set their switches independently.
  Load("[SecurityFlashFactoryUpdate]\nUpdateFactoryCopy=1\nUpdateNvStorage=0\n");
  EXPECT_EQ(Switch().UpdateFactoryCopy, 1);
  EXPECT_EQ(Switch().UpdateNvStorage, 0);
}

// Without any settings text the defaults of platform.ini reach the record at load.
TEST_F(PlatformIniTest, DefaultsApplyAtLoad) {
  // The policy is given its check bits so the defaults for checksum, compare and the checks are
  // on.
  config_.info_flags = kPolicyAll;
  Boot();
  const FUNCTIONAL_SWITCH &s = Switch();
  EXPECT_EQ(s.CheckAC, 1);
  EXPECT_EQ(s.CheckDC, 0);
  // The default [FlashComplete] Action is 2, which selects reboot.
  EXPECT_EQ(s.Reboot, 1);
  EXPECT_EQ(s.VerifyChecksum, 1);
  EXPECT_EQ(s.CompareBeforeWrite, 1);
  EXPECT_EQ(s.VerifyAfterWrite, 1);
  EXPECT_EQ(s.SMIErrorRetryCount, 5);
  CHAR16 name[256];
  // LogFileName is a CHAR16 array; the local copy is turned into a u16string that ends at the
  // first NUL.
  memcpy(name, s.LogFileName, sizeof name);
  EXPECT_EQ(std::u16string(name), u"TarvenFlash.Log");
}

// A later load reads every key on top of what the earlier ones left.
TEST_F(PlatformIniTest, LoadsAccumulate) {
  Boot();
  // The first load turns on the name-list check, the battery check and type 7.
  Load("[Platform_Check]\nFlag=2\n[AC_Adapter]\nBatteryCheck=1\n[ForceFlash]\nType#07=1\n");
  Load("[Platform_Check]\nFlag=1\n[ForceFlash]\nType#07=0\n");
  // Flag=1 in the second load does not clear MultiModelName, and Type#07=0 does not clear type 7.
  EXPECT_EQ(Switch().MultiModelName, 1);
  EXPECT_EQ(Switch().CheckModelName, 1);
  EXPECT_EQ(Switch().CheckDC, 1);
  EXPECT_EQ(Switch().FlashType[7], 1);
  // The lookup reads the latest text, which holds only the second load's Flag.
  EXPECT_EQ(Value("Platform_Check", "Flag"), "1");
}

// The caller's text is normalised in place and only ever shrinks; the line
// feed a last line lacks is added in the driver's own copy.
TEST_F(PlatformIniTest, NormalisedTextStaysInsideTheCallersBuffer) {
  Boot();
  // Section and key are lower-cased and the blanks around '=' are dropped. The two bytes freed
  // make room for the added line feed, so 20 bytes become 19.
  EXPECT_EQ(Load("[Log_file]\nLevel = 3"), "[log_file]\nlevel=3\n");
  EXPECT_EQ(IniBuffer(), "[log_file]\nlevel=3\n");

  // The dropped comment line ";x\n" gives room for the line feed.
  EXPECT_EQ(Load(";x\n[Log_file]\nLevel=2"), "[log_file]\nlevel=2\n");  // room left by the comment

  const std::string tight = "[Log_file]\nLevel=1";  // nothing to remove: one byte short
  // All 18 bytes are already needed, so the caller's text stays without a line feed; only the
  // driver's copy gains it. The key is still read.
  EXPECT_EQ(Load(tight), "[log_file]\nlevel=1");
  EXPECT_EQ(IniBuffer(), "[log_file]\nlevel=1\n");
  EXPECT_EQ(Ini().LogFileLevel, 1u);
}

// A larger text replaces the buffer; a failed allocation keeps the earlier
// text and settings.
TEST_F(PlatformIniTest, BufferGrowsWithTheText) {
  Boot();
  Load("[Others]\nVerifyErrorRetry=4\n");
  // Count taken after the first text's buffer exists, so the larger text must free the old buffer
  // when it replaces it.
  const size_t blocks = platform_.PoolBlocksInUse();
  const std::string large = "[Others]\nSMIErrorRetry=9\n" + std::string(5000, ' ') + "\n[Log_file]\nLevel=2\n";
  Load(large);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
  EXPECT_EQ(Value("Log_file", "Level"), "2");
  // The replaced text no longer holds VerifyErrorRetry, yet the switch keeps the 4 from the
  // earlier load.
  EXPECT_EQ(Value("Others", "VerifyErrorRetry"), "<absent>");
  EXPECT_EQ(Switch().SMIErrorRetryCount, 9);
  EXPECT_EQ(Switch().VerifyErrorRetryCount, 4u);

  // One pool allocation fails after one is skipped.
  platform_.FailPoolAllocations(1, 1);  // the variable read gets its block, the text buffer does not
  Load(large + std::string(5000, ' ') + "\n[Others]\nSMIErrorRetry=1\n");
  // The failed load applies nothing from the new text, and nothing leaks.
  EXPECT_EQ(Switch().SMIErrorRetryCount, 9);
  EXPECT_EQ(Value("Log_file", "Level"), "2");
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
}

// -------------------------------------------------------- settings variable
TEST_F(PlatformIniTest, SettingsVariableIsConsumedOnce) {
  Boot();
  // Planted after Boot, so it is found by the next operation 5.
  platform_.SetVariable(kSettingsName, kSettingsGuid, kBsNv, Bytes("[Others]\nVerifyErrorRetry=9\n"));
  Load("[Others]\nVerifyErrorRetry=2\n");
  EXPECT_EQ(Switch().VerifyErrorRetryCount, 9u) << "the variable wins over the caller's text";
  // The variable is deleted once it has been read.
  EXPECT_FALSE(platform_.GetVariable(kSettingsName, kSettingsGuid));

  Load("[Others]\nVerifyErrorRetry=2\n");
  EXPECT_EQ(Switch().VerifyErrorRetryCount, 2u);
}

TEST_F(PlatformIniTest, LargeSettingsVariable) {
  Boot();
  // A long comment line that pushes the variable past a small read buffer.
  const std::string text = "[Others]\n" + std::string(9000, ';') + "\nVerifyErrorRetry=8\n";
  platform_.SetVariable(kSettingsName, kSettingsGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes(text));
  const size_t blocks = platform_.PoolBlocksInUse();
  // An empty caller text; the settings come from the variable alone.
  Load("");
  // One more block than before: the buffer that now holds the settings text, with any read buffers
  // freed.
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks + 1) << "only the settings text stays";
  EXPECT_EQ(Switch().VerifyErrorRetryCount, 8u);
  EXPECT_FALSE(platform_.GetVariable(kSettingsName, kSettingsGuid));
}

// A firmware that reports the variable with no data: it is not used.
EFI_GET_VARIABLE gRealGetVariable;
EFI_STATUS EFIAPI EmptySettingsVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                        VOID *data) {
  // For the settings name it reports success with size 0 and never touches data; every other name
  // goes to the saved service.
  if (std::u16string(name) == kSettingsName) {
    *size = 0;
    if (attributes) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
    return EFI_SUCCESS;
  }
  return gRealGetVariable(name, guid, attributes, size, data);
}

TEST_F(PlatformIniTest, EmptySettingsVariableIsIgnored) {
  Boot();
  gRealGetVariable = platform_.RuntimeServices()->GetVariable;
  platform_.RuntimeServices()->GetVariable = EmptySettingsVariable;
  Load("[Others]\nVerifyErrorRetry=6\n");
  // Restored before the assertions so a failure cannot leave the hook installed.
  platform_.RuntimeServices()->GetVariable = gRealGetVariable;
  EXPECT_EQ(Switch().VerifyErrorRetryCount, 6u);
}

// A settings variable that cannot be deleted is still loaded; buffers that
// cannot be had are named in the log and the caller's text is loaded instead.
EFI_SET_VARIABLE gRealSetVariable;
// Fails every write, so deleting the settings variable fails.
EFI_STATUS EFIAPI ProtectedSetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  return EFI_WRITE_PROTECTED;
}

TEST_F(PlatformIniTest, SettingsVariableFailuresAreLogged) {
  Boot();
  // The driver log takes the settings' file name with Driver inserted before the extension, as
  // Update.txt becomes UpdateDriver.txt in LogFileNameFromTheSettings.
  auto log = CallerVolume() / "TarvenFlashDriver.Log";
  // Both the variable and the caller's text open the log at level 4, so failures are logged
  // whichever text is loaded.
  const std::string logged = "[Log_file]\nFlag=1\nLevel=4\n";
  platform_.SetVariable(kSettingsName, kSettingsGuid, kBsNv, Bytes(logged + "[Others]\nVerifyErrorRetry=9\n"));
  gRealSetVariable = platform_.RuntimeServices()->SetVariable;
  platform_.RuntimeServices()->SetVariable = ProtectedSetVariable;
  Load(logged + "[Others]\nVerifyErrorRetry=2\n");
  platform_.RuntimeServices()->SetVariable = gRealSetVariable;
  EXPECT_EQ(Switch().VerifyErrorRetryCount, 9u);
  // The undeletable variable is still there and its 9 was loaded.
  EXPECT_TRUE(platform_.GetVariable(kSettingsName, kSettingsGuid));
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("<=== LoadOptionFromVariable (Clear variable failed)\r\n<=== LoadOptionFromVariable\r\n"),
            std::string::npos)
      << text;

  const struct {
    const char *name;
    std::string variable;
    int skip;
    const char *line;
  } cases[] = {
      // The entry trace's time stamp takes the first block.
      {"read buffer", "[Others]\nVerifyErrorRetry=9\n", 1,
       "Allocate variable data memory failed! Out of Resources\r\n<=== LoadOptionFromVariable (Allocate memory "
       "failed)\r\n"},
      {"larger buffer", "[Others]\n" + std::string(5000, ';') + "\nVerifyErrorRetry=9\n", 2,
       "Enlarge variable data buffer failed! Out of Resources\r\n<=== LoadOptionFromVariable (Enlarge memory "
       "failed)\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Planted again in each case so it exists for this load.
    platform_.SetVariable(kSettingsName, kSettingsGuid, kBsNv, Bytes(c.variable));
    // Only log text written after this point is searched.
    size_t before = ReadFile(log).size();
    platform_.FailPoolAllocations(1, c.skip);
    Load(logged + "[Others]\nVerifyErrorRetry=3\n");
    // Failures are switched off before the assertions so they cannot disturb later allocations.
    platform_.FailPoolAllocations(0);
    // With the variable unusable, the caller's text supplies 3.
    EXPECT_EQ(Switch().VerifyErrorRetryCount, 3u);
    text = ReadFile(log).substr(before);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// ------------------------------------------------------- log and settings dump
std::string Dump(const std::string &log, size_t from = 0) {
  // Each marker begins or ends with "\r\r\n" because the driver's "\r\n" in a format becomes
  // "\r\r\n" in the file. The start marker's own trailing "\r\n" is left off the string, so the
  // search does not depend on it.
  const std::string start = "\r\r\n========== Platform.ini Settings Start", end = "Settings End ===========\r\r\n";
  size_t a = log.find(start, from), b = log.find(end, from);
  // The result is empty when either marker is missing; both searches start at `from`.
  return a == std::string::npos || b == std::string::npos ? "" : log.substr(a, b + end.size() - a);
}

// Each line feed of a format reaches the file as CR LF.
std::string AsLogged(std::string text) {
  std::string out;
  // A "\r\n" in the source text therefore becomes "\r\r\n", matching what the driver writes.
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST_F(PlatformIniTest, LogOpensOnTheCallersVolumeWithTheDump) {
  Boot();
  const auto dir = CallerVolume();
  Load("[Log_file]\nFlag=1\nLevel=4\n");
  const std::string log = ReadFile(dir / "TarvenFlashDriver.Log");
  // The whole dump produced by the defaults plus Flag=1 and Level=4; a changed default or an added
  // key in any section changes this text.
  const std::string expected = AsLogged(
      "\r\n========== Platform.ini Settings Start ==========\r\n"
      "\r\n[CommonFlash]\r\nEnableCommonFlash=0\r\nSwitchString=\r\n"
      "\r\n[MULTI_FD]\r\nFlag=0\r\n;FD# support 00~99 (dec), empty string doesn't log in this file\r\n"
      "[AC_Adapter]\r\nFlag=1\r\nBatteryCheck=0\r\nBatteryBound=255\r\n\r\n"
      "[Platform_Check]\r\nFlag=3\r\n;PlatformName support 0~20, empty string doesn't log in this file\r\n"
      "\r\n[PlatformVersion]\r\nFlag=0\r\n;Version support 0~20, empty string doesn't log in this file\r\n"
      "[Bios_Version_Check]\r\nFlag=2\r\nCheckByBios=0\r\nCheckByBiosErrorMessage=\"\"\r\n\r\n"
      "\r\n[BIOSVersionFormat]\r\nBIOSVFEnable=0\r\nVersionFormat=\r\n\r\n"
      "\r\n[FlashComplete]\r\nAction=2\r\n\r\n[FlashSecureBIOSOverride]\r\nEnableFlashSecureBIOSOverride=0\r\n"
      "Action=1\r\n"
      "[ForceFlash]\r\nALL=0\r\nBB_PEI=0\r\nCPU_Microcode=0\r\nVariable=0\r\nDXE=0\r\nEC=0\r\nPassword=0\r\n"
      "OEM_NVS=0\r\nLogo=0\r\n;Type# support 01~FE (hex), the item of value is 0 doesn't log in this file\r\n\r\n"
      "[Region]\r\nBIOS=0\r\nGbE=0\r\nME=0\r\nDESC=0\r\nPlatform_Data=0\r\n\r\n\r\n[UpdateEC]\r\nProgress_Bar=1\r\n"
      "[Log_file]\r\nFlag=1\r\nFileName=TarvenFlash.Log\r\nLevel=4\r\n\r\n"
      "[ReturnErrorCode]\r\nFileNotFound=3\r\nErrorBeforeFlash=4\r\nBatteryNotConnect=4\r\n"
      "BatteryCapacityNotEnough=4\r\nWriteROMFail=5\r\nWriteECFail=6\r\nWriteExtraDataFail=7\r\n\r\n"
      "[ReturnCodeDefinition]\r\nRETURN_SUCCESSFUL=0\r\nRETURN_MODEL_CHECK_FAIL=259\r\n"
      "RETURN_USER_CONFIRM_CANCEL=1602\r\nRETURN_AC_NOT_CONNECT=1602\r\nRETURN_LOAD_DRIVER_FAIL=259\r\n"
      "RETURN_NEED_REBOOT=3010\r\nRETURN_USER_EXIT=1602\r\nRETURN_SAME_VERSION_CHECK=1602\r\n\r\n"
      "[Others]\r\nDisableCompare=0\r\nDisableVerify=0\r\nVerifyErrorRetry=3\r\nSMIErrorRetryDelay=100\r\n"
      "SMIErrorRetry=5\r\nDisableSecureCapsuleFlash=0\r\n\r\n"
      "\r\n[FactoryCopy]\r\nRestore=0\r\n"
      "\r\n=========== Platform.ini Settings End ===========\r\n");
  EXPECT_EQ(Dump(log), expected);
  // The exit trace of operation 5 is in the log too.
  EXPECT_NE(log.find("<=== LoadOption\r\n"), std::string::npos);

  // A second load: the variable is missing (logged now that the log is
  // open), the lists and optional sections appear in the dump.
  const size_t before = log.size();
  Load(
      "[Log_file]\nFlag=1\nLevel=4\n[CommonFlash]\nErrorMsg0A=Ten\n[MULTI_FD]\nFD#05=IO,80,FF,1,a,b,c\n"
      "[Platform_Check]\nPlatformName2=TX\n[PlatformVersion]\nVersion1=V1\n[ForceFlash]\nType#1F=1\n"
      "[SecurityFlashFactoryUpdate]\nUpdateFactoryCopy=1\n[EngineeringErrorDisable]\n"
      "SkipSecureBootProtectionCheck=1\n");
  const std::string second = ReadFile(dir / "TarvenFlashDriver.Log").substr(before);
  // The missing settings variable is now logged because the log is already open.
  EXPECT_NE(second.find("Error: Not Found\r\n"), std::string::npos);
  const std::string dump = Dump(second);
  // Each dump line ends in "\r\r\n", as with the markers.
  for (const char *line : {"EnableCommonFlash=1\r\r\n", "ErrorMsg0A=Ten\r\r\n", "FD#05=IO,80,FF,1,a,b,c\r\r\n",
                           "PlatformName2=TX\r\r\n", "Version1=V1\r\r\n", "Type#1F=1\r\r\n",
                           "\r\r\n[SecurityFlashFactoryUpdate]\r\r\nUpdateFactoryCopy=1\r\r\n\r\r\n[Engineering",
                           "\r\r\n[EngineeringErrorDisable]\r\r\nSkipSecureBootProtectionCheck=1\r\r\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  }
  // The factory section shows only UpdateFactoryCopy; UpdateNvStorage, left at 0, appears nowhere
  // in the dump.
  EXPECT_EQ(dump.find("UpdateNvStorage"), std::string::npos);
}

TEST_F(PlatformIniTest, LogFileNameFromTheSettings) {
  Boot();
  const auto dir = CallerVolume();
  Load("[Log_file]\nFlag=1\nLevel=2\nFileName=Update.txt\n");
  // Update.txt becomes UpdateDriver.txt.
  const std::string log = ReadFile(dir / "UpdateDriver.txt");
  EXPECT_NE(log.find("<=== LoadOption\r\n"), std::string::npos) << log;
  // Level 2 still logs the exit trace, but the dump needs level 4.
  EXPECT_EQ(Dump(log), "") << "the dump is level 4";
  EXPECT_FALSE(std::filesystem::exists(dir / "TarvenFlashDriver.Log"));
}

// ------------------------------------------------------------- AC warnings
std::u16string Centered(const std::vector<std::u16string> &lines) {
  std::u16string text;
  for (const auto &line : lines) {
    std::u16string row(80, u' ');
    // Each row is 80 columns with the line starting at (80 - length) / 2. The 34-character
    // fallback starts at column 23, and column 79 becomes the line feed.
    row.replace((80 - line.size()) / 2, line.size(), line);
    row[79] = u'\n';
    text += row;
  }
  return text;
}

TEST_F(PlatformIniTest, AcWarningTexts) {
  Boot();
  auto warning = [&](CHAR16 *(EFIAPI * op)(VOID)) {
    // Checks that every pool block allocated inside the lambda is freed before it returns.
    NoLeaks leaks(platform_);
    CHAR16 *text = op();
    // The text is copied before it is freed; a null result becomes "<null>" so it fails the
    // comparison visibly.
    std::u16string copy = text ? text : u"<null>";
    if (text) FreePool(text);
    return copy;
  };
  const std::u16string fallback = Centered({u"Please do not remove the AC power!"});
  // Before any load, both operations return the centred fallback.
  EXPECT_EQ(warning(protocol_->GetSecurityAcWarning), fallback);
  EXPECT_EQ(warning(protocol_->GetLauncherAcWarning), fallback);

  Load(
      "[AC_Adapter]\nSecurityAcWarning=MsgSec\nLauncherAcWarning=MsgMissing\n"
      "[MessageStringTable]\nMsgSec = \"Keep the\\nAC cord\\r\\nplugged in\"\n");
  EXPECT_EQ(warning(protocol_->GetSecurityAcWarning), Centered({u"Keep the", u"AC cord", u"plugged in"}));
  // MsgMissing is not in the table, so the fallback stays.
  EXPECT_EQ(warning(protocol_->GetLauncherAcWarning), fallback);
}

// An AC warning without a message key still looks the empty key up, and the
// log shows the miss; the '=' an empty key meets belongs to another key, so
// the default text stays.
TEST_F(PlatformIniTest, AcWarningWithoutMessageKeyIsLookedUp) {
  Boot();
  const auto dir = CallerVolume();
  const struct {
    const char *table;
    const char *logged;
  } cases[] = {
      {"", "NOT found [messagestringtable]\r\n"},
      {"[MessageStringTable]\nOther=a=b\n", "value=NULL\r\n"},
      {"[MessageStringTable]\nno assignment\n", "NOT found =\r\n"},
  };
  // Fallback expected for every case below.
  const std::u16string fallback = Centered({u"Please do not remove the AC power!"});
  for (const auto &c : cases) {
    // Each load keeps the log open at level 4; the table text varies.
    Load(std::string("[Log_file]\nFlag=1\nLevel=4\n") + c.table);
    // Measured after the load so only the warning lookup's log lines are compared, exactly and in
    // full.
    const size_t before = ReadFile(dir / "TarvenFlashDriver.Log").size();
    CHAR16 *text = protocol_->GetSecurityAcWarning();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), fallback) << c.table;
    FreePool(text);
    EXPECT_EQ(ReadFile(dir / "TarvenFlashDriver.Log").substr(before), c.logged) << c.table;
  }
}

TEST_F(PlatformIniTest, MessageStrings) {
  Boot();
  // A message key is cut to 127 characters and then matches the end of a longer key.
  const std::string long_key(200, 'k');
  // The 200-character key is cut to 127 characters before lookup.
  Load("[MessageStringTable]\nMessageStringA01=Two\\nlines\nquoted=\"\"x\"\"\n" + long_key + "=long\n");
  CHAR16 fallback[] = u"fallback";
  auto message = [&](const CHAR16 *key) {
    CHAR16 *text = DRV(*driver_, GetMessageString)(key, fallback);
    std::u16string copy = text;
    // A missed key returns the fallback pointer itself, which must not be freed.
    if (text != fallback) FreePool(text);
    return copy;
  };
  // A line feed is added after the last line.
  EXPECT_EQ(message(u"MessageStringA01"), u"Two\nlines\n");
  // Key matching ignores case, and the doubled quotes around x are removed.
  EXPECT_EQ(message(u"QUOTED"), u"x\n");
  EXPECT_EQ(message(u"MessageStringA02"), u"fallback");
  // An empty key returns the fallback.
  EXPECT_EQ(message(u""), u"fallback");
  // The cut key matches the end of the stored 200-character key.
  EXPECT_EQ(message(std::u16string(long_key.begin(), long_key.end()).c_str()), u"long\n");
}

}  // namespace
