// The settings record: defaults, versioned copy, the policy companion and the dump.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/flashdrv_fixture.h"

namespace {

using test::FlashDriverTest;

// Copy group of each byte of the record: the lowest version both records
// must have for the byte to travel, 0 for bytes that never travel.
int GroupOf(size_t offset) {
  if (offset < 0x004) return 0;   // StructVersion
  if (offset <= 0x13E) return 1;  // Confirm .. SkipSecureBootProtectionCheck
  if (offset <= 0x144) return 2;  // MultiModelName .. UpdateEc
  if (offset <= 0x346) return 3;  // DebugLog, DebugLevel, LogFileName
  if (offset <= 0x34C) return 0;  // AllowAlp .. EnableVersionFormat
  return 3;                       // EnableMultiFd .. UpdateOEMME
}

TEST_F(FlashDriverTest, DefaultsMatchTheRecordTable) {
  LoadDriver();
  FUNCTIONAL_SWITCH out;
  std::memset(&out, 0, sizeof out);
  out.StructVersion = 3;
  protocol_->GetInitialFunctionalSwitch(&out, TRUE);
  const FUNCTIONAL_SWITCH &s = Switch();

  // Every byte is zero except the listed defaults.
  struct Default {
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Default defaults[] = {
      {0x000, {3, 0, 0, 0}}, {0x007, {1}},          {0x008, {1}},
      {0x009, {1}},          {0x00A, {1}},          {0x00B, {1}},
      {0x00E, {1}},          {0x010, {5}},          {0x011, {100, 0, 0, 0}},
      {0x015, {3, 0, 0, 0}}, {0x11E, {1}},          {0x134, {1}},
      {0x141, {0x56, 0x16}}, {0x348, {0x08, 0x18}}, {0x34A, {1}},
  };
  std::vector<uint8_t> expected(sizeof(FUNCTIONAL_SWITCH), 0);
  for (const Default &d : defaults) std::copy(d.bytes.begin(), d.bytes.end(), expected.begin() + d.offset);
  std::vector<uint8_t> actual((const uint8_t *)&s, (const uint8_t *)&s + sizeof s);
  EXPECT_EQ(actual, expected);

  // The caller's copy holds every copied byte; the driver-owned ones keep the caller's.
  for (size_t i = 0; i < sizeof out; i++) {
    uint8_t want = GroupOf(i) ? expected[i] : (i < 4 ? (i == 0 ? 3 : 0) : 0);
    ASSERT_EQ(((uint8_t *)&out)[i], want) << "offset " << i;
  }

  const auto &flags = Global<PLATFORM_INFO_FLAGS>("PlatformInfoFlags");
  const uint8_t want_flags[12] = {2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0};
  EXPECT_EQ(std::memcmp(&flags, want_flags, sizeof want_flags), 0);
}

TEST_F(FlashDriverTest, CopyExchangesOnlyTheGroupsBothVersionsKnow) {
  LoadDriver();
  auto copy = DRV(*driver_, CopyFunctionalSwitch);
  for (UINT32 dst_version = 0; dst_version <= 4; dst_version++) {
    for (UINT32 src_version = 0; src_version <= 4; src_version++) {
      SCOPED_TRACE(testing::Message() << "dst " << dst_version << " src " << src_version);
      FUNCTIONAL_SWITCH src, dst;
      std::memset(&src, 0xA5, sizeof src);
      std::memset(&dst, 0x5A, sizeof dst);
      src.StructVersion = src_version;
      dst.StructVersion = dst_version;
      copy(&dst, &src);
      EXPECT_EQ(dst.StructVersion, dst_version);
      UINT32 both = std::min(dst_version, src_version);
      for (size_t i = 4; i < sizeof dst; i++) {
        int group = GroupOf(i);
        uint8_t want = (group != 0 && (UINT32)group <= both) ? 0xA5 : 0x5A;
        ASSERT_EQ(((uint8_t *)&dst)[i], want) << "offset " << i;
      }
    }
  }
}

TEST_F(FlashDriverTest, InitialisationIsKeptUnlessForced) {
  LoadDriver();
  auto initial = DRV(*driver_, InitialFunctionalSwitch);
  auto &flags = Global<PLATFORM_INFO_FLAGS>("PlatformInfoFlags");
  Switch().Reboot = 0;
  flags.AllowAlp = 1;  // as the platform may report it
  initial(FALSE);
  EXPECT_EQ(Switch().Reboot, 0);
  initial(TRUE);
  EXPECT_EQ(Switch().Reboot, 1);
  EXPECT_EQ(flags.AllowAlp, 1) << "a forced reset keeps the platform policy";

  DRV(*driver_, DisableAllCheck)();
  const FUNCTIONAL_SWITCH &s = Switch();
  EXPECT_EQ(s.CheckModelName, 0);
  EXPECT_EQ(s.CheckVersion, 0);
  EXPECT_EQ(s.AllowSameVersionUpdate, 1);
  initial(FALSE);
  EXPECT_EQ(s.CheckModelName, 0);
}

// DisableAllCheck turns every check off field by field and allows the same
// version; run before any initialisation it counts as one, so a later
// unforced initialisation keeps its values instead of the defaults.
TEST_F(FlashDriverTest, DisableAllCheckFieldByField) {
  LoadDriver();
  FUNCTIONAL_SWITCH &s = Switch();
  for (bool initialised : {true, false}) {
    SCOPED_TRACE(initialised);
    Global<BOOLEAN>("FunctionalSwitchInitialized") = initialised;
    s.Confirm = s.VerifyChecksum = s.SkipModelCheck = s.CheckModelName = s.CheckVersion = 1;
    s.AllowSameVersionUpdate = 0;
    s.Reboot = 0;
    DRV(*driver_, DisableAllCheck)();
    EXPECT_EQ(std::vector<int>({s.Confirm, s.VerifyChecksum, s.SkipModelCheck, s.CheckModelName, s.CheckVersion,
                                s.AllowSameVersionUpdate}),
              std::vector<int>({0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Global<BOOLEAN>("FunctionalSwitchInitialized"), TRUE);
    DRV(*driver_, InitialFunctionalSwitch)(FALSE);
    EXPECT_EQ(s.CheckModelName, 0);
    EXPECT_EQ(s.Reboot, 0);
  }
}

// Operation 18 hands out the record as it stands; operation 14's dump is
// detail (level 4): a log at level 3 gets its trace lines but not the dump.
TEST_F(FlashDriverTest, RecordCopyOutAndTheDumpsLevel) {
  LoadDriver();
  Switch().Reboot = 0;
  Switch().SMIErrorRetryCount = 9;
  FUNCTIONAL_SWITCH out;
  memset(&out, 0, sizeof out);
  out.StructVersion = 3;
  protocol_->GetFunctionalSwitch(&out);
  EXPECT_EQ(out.Reboot, 0);
  EXPECT_EQ(out.SMIErrorRetryCount, 9);
  EXPECT_EQ(out.CheckAC, 1);
  protocol_->GetFunctionalSwitch(nullptr);  // nothing to copy to

  auto log = OpenLog(3);
  protocol_->SetFunctionalSwitch(&out);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("<=== SetFunctionalSwitch\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Functional Switch Settings Start"), std::string::npos) << text;
}

TEST_F(FlashDriverTest, SecondInitialisationLogsItsEarlyExit) {
  LoadDriver();
  auto log = OpenLog(2);
  FUNCTIONAL_SWITCH out{};
  protocol_->GetInitialFunctionalSwitch(&out, FALSE);
  EXPECT_NE(ReadFile(log).find("<=== InitialFunctionalSwitch (Already initialed)\r\n"), std::string::npos);
}

TEST_F(FlashDriverTest, SetFunctionalSwitchWritesTheDumpToTheLog) {
  LoadDriver();
  auto log = OpenLog(4);
  FUNCTIONAL_SWITCH in;
  std::memcpy(&in, &Switch(), sizeof in);
  in.FlashType[0x1F] = 1;
  in.FlashType[0x00] = 2;
  in.VerifyAfterWrite = 0;  // never taken from the caller
  std::memcpy(in.LogFileName, u"Flash.Log", 20);
  std::memcpy(in.MFDFileBios, u"A.fd", 10);
  protocol_->SetFunctionalSwitch(&in);
  EXPECT_EQ(Switch().VerifyAfterWrite, 1);

  // Every "\r\n" of the texts goes through the formatter's line-feed rule.
  const char *expected =
      "\r\r\n========== Functional Switch Settings Start ==========\r\r\n"
      "\r\r\n[Version]\r\r\n StructVersion = 3\r\r\n"
      "\r\r\n[General]\r\r\n Confirm = 0\r\r\n VerifyChecksum = 0\r\r\n DisableSecureCapsuleFlash = 0\r\r\n"
      " VendorID = 0x1656\r\r\n VORTAVersion = 0x1808\r\r\n"
      "\r\r\n[Model Name and Version]\r\r\n SkipModelCheck = 0\r\r\n CheckModelName = 1\r\r\n CheckVersion = 1\r\r\n"
      " ShowModelName = 1\r\r\n ShowVersion = 1\r\r\n AllowSameVersionUpdate = 1\r\r\n MultiModelName = 0\r\r\n"
      " VersionCheckByBios = 0\r\r\n EnableVersionFormat = 0\r\r\n "
      "\r\r\n[Query Map]\r\r\n QueryProtectMap = 0\r\r\n QueryRegionMap = 0\r\r\n"
      "\r\r\n[AC DC]\r\r\n CheckAC = 1\r\r\n CheckDC = 0\r\r\n"
      "\r\r\n[Retry Settings]\r\r\n SMIErrorRetryCount = 5\r\r\n SMIErrorRetryDelay = 100\r\r\n"
      " VerifyErrorRetryCount = 3\r\r\n"
      "\r\r\n[Force Flash Protect Area]\r\r\n FlashAll = 0\r\r\n FlashType[00] = 2\r\r\n FlashType[1F] = 1\r\r\n"
      "AllowAlp = 0\r\r\n"
      "\r\r\n[Flash Region]\r\r\n Bios = 0\r\r\n GbE = 0\r\r\n ME = 0\r\r\n PlatformData = 0\r\r\n DESC = 0\r\r\n"
      "\r\r\n[Flash Option]\r\r\n CompareBeforeWrite = 1\r\r\n FlashDevice = 0\r\r\n VerifyAfterWrite = 1\r\r\n"
      "\r\r\n[Partial Flash]\r\r\n FlashProtectArea = 0\r\r\n FlashAreaType = 0\r\r\n UpdateFSA = 0\r\r\n"
      " UpdateOffset = 0\r\r\n UpdateSize = 0\r\r\n UpdateAddress = 0\r\r\n"
      "\r\r\n[EC]\r\r\n UpdateEcWithBiosAndPercentage = 0\r\r\n UpdateEcWithPercentage = 0\r\r\n"
      " UpdateEcWithBios = 0\r\r\n UpdateEc = 0\r\r\n"
      "\r\r\n[Final Action]\r\r\n Reboot = 1\r\r\n Shutdown = 0\r\r\n ClearCMOS = 0\r\r\n"
      "\r\r\n[Secure Flash Action Override]\r\r\n OverrideReboot = 0\r\r\n OverrideShutdown = 0\r\r\n"
      " OverrideS3 = 0\r\r\n OverrideDoNothing = 0\r\r\n"
      "\r\r\n[Factory Copy]\r\r\n RestoreFactoryCopy = 0\r\r\n"
      "\r\r\n[Security Flash Factory Update]\r\r\n UpdateFactoryCopy = 0\r\r\n UpdateNvStorage = 0\r\r\n"
      "\r\r\n[Engineering Error Disable Switch]\r\r\n SkipSecureBootProtectionCheck = 0\r\r\n"
      "\r\r\n[Debug Log]\r\r\n DebugLog = 0\r\r\n DebugLevel = 0\r\r\n LogFileName = Flash.Log\r\r\n"
      "\r\r\n[Multi FD]\r\r\n EnableMultiFd = 0\r\r\n MFDFileBios = A.fd\r\r\n MFDFileMe = \r\r\n MFDFileIni = \r\r\n"
      "\r\r\n[UpdateOEMME]\r\r\n Enable = 0\r\r\n"
      "\r\r\n=========== Functional Switch Settings End ===========\r\r\n";
  // Trace lines of the operation surround the dump.
  std::string text = ReadFile(log);
  size_t start = text.find("\r\r\n========== Functional Switch Settings Start");
  ASSERT_NE(start, std::string::npos) << text;
  EXPECT_EQ(text.substr(start, std::strlen(expected)), expected);
}

// A caller may fill a name field to its last character with no terminator;
// the dump prints the field and stops at its end instead of running on into
// the fields behind it.
TEST_F(FlashDriverTest, DumpStopsFullLengthNamesAtTheirField) {
  LoadDriver();
  auto log = OpenLog(4);
  FUNCTIONAL_SWITCH in;
  std::memcpy(&in, &Switch(), sizeof in);
  struct Name {
    size_t offset;
    size_t chars;
    char fill;
    const char *label;
  };
  const Name names[] = {
      {offsetof(FUNCTIONAL_SWITCH, LogFileName), 256, 'L', " LogFileName = "},
      {offsetof(FUNCTIONAL_SWITCH, MFDFileBios), 64, 'B', " MFDFileBios = "},
      {offsetof(FUNCTIONAL_SWITCH, MFDFileMe), 64, 'M', " MFDFileMe = "},
      {offsetof(FUNCTIONAL_SWITCH, MFDFileIni), 64, 'I', " MFDFileIni = "},
  };
  for (const Name &n : names) {
    for (size_t i = 0; i < n.chars; i++) {
      const CHAR16 c = (CHAR16)n.fill;
      std::memcpy((uint8_t *)&in + n.offset + 2 * i, &c, 2);
    }
  }
  in.UpdateOEMME = 1;  // the byte right behind the last name
  protocol_->SetFunctionalSwitch(&in);
  const std::string text = ReadFile(log);
  for (const Name &n : names) {
    SCOPED_TRACE(n.label);
    const std::string line = n.label + std::string(n.chars, n.fill) + "\r\r\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

}  // namespace
