// The SMI transport: command port and SMI value discovery, the register
// contract of the call stubs, and the retry rules.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;

// setup edits the ACPI tables the platform publishes; port is the command port expected, 0 when
// none is found.
struct PortCase {
  const char *name;
  std::function<void(vp::AcpiConfig &)> setup;
  uint16_t port;
  const char *console;
  const char *trace;
};

// Default tables give port 0xB2. In the second case, the 1.0 tables carry 0x10 and the XSDT
// carries 0x20, yet the port is still 0xB2, so neither of those is used. Only with the 2.0 tables
// absent is the 1.0 value 0x52 read. An SMI_CMD of 0x00010000 has a zero low half and counts as no
// port.
const PortCase kPortCases[] = {
    {"usual tables", [](vp::AcpiConfig &) {}, 0xB2, "", "<=== FindSMICommadPort\r\n"},
    {"2.0 RSDP wins and is read through its RSDT",
     [](vp::AcpiConfig &a) {
       a.acpi10_smi_cmd = 0x10;
       a.xsdt_smi_cmd = 0x20;
     },
     0xB2, "", "<=== FindSMICommadPort\r\n"},
    {"2.0 RSDP listed first",
     [](vp::AcpiConfig &a) {
       a.acpi20_listed_first = true;
       a.acpi10_smi_cmd = 0x10;
     },
     0xB2, "", "<=== FindSMICommadPort\r\n"},
    {"only ACPI 1.0",
     [](vp::AcpiConfig &a) {
       a.acpi20 = false;
       a.smi_cmd = 0x52;
     },
     0x52, "", "<=== FindSMICommadPort\r\n"},
    {"only ACPI 2.0", [](vp::AcpiConfig &a) { a.acpi10 = false; }, 0xB2, "", "<=== FindSMICommadPort\r\n"},
    {"FACP third of five",
     [](vp::AcpiConfig &a) {
       a.rsdt_tables = {"APIC", "HPET", "FACP", "MCFG", "SSDT"};
     },
     0xB2, "", "<=== FindSMICommadPort\r\n"},
    {"a zero entry is skipped",
     [](vp::AcpiConfig &a) {
       a.rsdt_tables = {"", "FACP"};
     },
     0xB2, "", "<=== FindSMICommadPort\r\n"},
    {"no RSDP",
     [](vp::AcpiConfig &a) {
       a.acpi10 = false;
       a.acpi20 = false;
     },
     0, "Error: RSDP not found!\r\r\n", "<=== FindSMICommadPort (RSDP not found)\r\n"},
    {"no RSDT", [](vp::AcpiConfig &a) { a.rsdt_missing = true; }, 0, "Error: RSDT not found!\r\r\n",
     "<=== FindSMICommadPort (RSDT not found)\r\n"},
    {"no FACP",
     [](vp::AcpiConfig &a) {
       a.rsdt_tables = {"APIC", "HPET"};
     },
     0, "Error: FADT not found!\r\r\n", "<=== FindSMICommadPort (FADT not found)\r\n"},
    {"only a zero entry", [](vp::AcpiConfig &a) { a.rsdt_tables = {""}; }, 0, "Error: FADT not found!\r\r\n",
     "<=== FindSMICommadPort (FADT not found)\r\n"},
    {"SMI_CMD with zero low half", [](vp::AcpiConfig &a) { a.smi_cmd = 0x00010000; }, 0,
     "Error: SMI Cmd not found!\r\r\n", "<=== FindSMICommadPort (SMI command port not found)\r\n"},
};

// Each case on a platform of its own: the driver finds the port while it
// loads and goes on to the firmware only when it found one.
TEST(SmiTransport, CommandPortComesFromTheFirstFadtOfTheRsdt) {
  // A new platform for each case, because the port is found while the driver loads.
  for (const PortCase &c : kPortCases) {
    SCOPED_TRACE(c.name);
    vp::Platform platform;
    vp::FirmwareConfig config;
    c.setup(config.acpi);
    vp::VortaFirmware firmware(platform, config);
    auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    EXPECT_EQ(driver->EntryStatus(), EFI_SUCCESS);
    EXPECT_NE(platform.LocateProtocol(test::kFlashServiceGuid), nullptr);
    EXPECT_EQ(*driver->Var<UINT16>("m_wSmiCommandPort"), c.port);
    EXPECT_EQ(platform.ConsoleUtf8(), c.console);
    // The image buffers exist, and 10h is asked once, only when a port was found.
    EXPECT_EQ(*driver->Var<UINT8 *>("m_pbyNewBiosImage") != nullptr, c.port != 0);
    EXPECT_EQ(firmware.CallCount(0x10), c.port != 0 ? 1u : 0u);
  }
}

// The same tables published again under a loaded driver with its log open:
// every outcome leaves its own exit trace.
TEST_F(FirmwareTest, PortDiscoveryTracesItsOutcome) {
  Boot();
  auto log = OpenDriverLog(4);
  const EFI_GUID acpi10 = EFI_ACPI_10_TABLE_GUID, acpi20 = EFI_ACPI_20_TABLE_GUID;
  for (const PortCase &c : kPortCases) {
    SCOPED_TRACE(c.name);
    vp::AcpiConfig acpi;
    c.setup(acpi);
    // Both RSDP entries are removed before the case's tables are installed, so a case without ACPI
    // 1.0 or 2.0 leaves none of that kind behind.
    platform_.InstallConfigurationTable(acpi10, nullptr);
    platform_.InstallConfigurationTable(acpi20, nullptr);
    vp::InstallAcpiTables(platform_, acpi);
    size_t log_before = ReadFile(log).size();
    DRV(*driver_, FindSMICommadPort)();
    std::string text = ReadFile(log).substr(log_before);
    // The tail must start with the entry trace and end with the case's exit trace.
    EXPECT_EQ(text.rfind("===> FindSMICommadPort [", 0), 0u) << text;
    EXPECT_TRUE(text.size() >= strlen(c.trace) &&
                text.compare(text.size() - strlen(c.trace), std::string::npos, c.trace) == 0)
        << text;
    // The port read from a FADT is logged, zero included.
    if (c.port != 0) EXPECT_NE(text.find("SMI port: " + std::string(c.port == 0xB2 ? "B2" : "52")), std::string::npos);
  }
}

// offset is where the marker lies past the legacy base, or none. marker_value is the byte after
// it, and firmware_value is the SMI value the firmware answers to.
struct MarkerCase {
  const char *name;
  std::optional<uint32_t> offset;
  uint8_t marker_value;
  uint8_t firmware_value;
  uint8_t expected;
  bool answered;
};

TEST(SmiTransport, SmiValueIsTheByteAfterTheLegacyMarker) {
  // A marker followed by zero is ignored, and 0xEF is used. Markers are found only on 16-byte
  // boundaries inside a 0x2000-byte window, so 0x1FF0 is the last slot. At 0x18 or at 0x2000 the
  // marker is missed, the driver writes 0xEF, and a firmware that expects 0x5A does not answer.
  const MarkerCase cases[] = {
      {"no marker", std::nullopt, 0, 0xEF, 0xEF, true},
      {"marker with value", 0x100, 0x5A, 0x5A, 0x5A, true},
      {"marker in the last slot", 0x1FF0, 0x5A, 0x5A, 0x5A, true},
      {"marker followed by zero", 0x10, 0x00, 0xEF, 0xEF, true},
      {"marker off the 16-byte grid", 0x18, 0x5A, 0x5A, 0xEF, false},
      {"marker past the window", 0x2000, 0x5A, 0x5A, 0xEF, false},
  };
  for (const MarkerCase &c : cases) {
    SCOPED_TRACE(c.name);
    vp::Platform platform;
    vp::FirmwareConfig config;
    config.marker_offset = c.offset;
    config.marker_value = c.marker_value;
    config.smi_value = c.firmware_value;
    vp::VortaFirmware firmware(platform, config);
    auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    EXPECT_EQ(*driver->Var<UINT8>("m_bySmiValue"), c.expected);
    EXPECT_EQ(firmware.CallCount(0x10) == 1, c.answered);
    // A firmware that does not answer leaves the load without image buffers.
    EXPECT_EQ(*driver->Var<UINT8 *>("m_pbyNewBiosImage") != nullptr, c.answered);
    // The first port write is the SMI value that was found, sent to the command port 0xB2.
    ASSERT_FALSE(firmware.Writes().empty());
    EXPECT_EQ(firmware.Writes().front().value, c.expected);
    EXPECT_EQ(firmware.Writes().front().port, 0xB2);
  }
}

// Once a value has been found, a later search that misses the marker keeps it rather than falling
// back.
TEST_F(FirmwareTest, MarkerGoneOnALaterSearchKeepsTheValueFoundBefore) {
  config_.marker_offset = 0x40;
  config_.smi_value = 0x77;
  Boot();
  ASSERT_EQ(Global<UINT8>("m_bySmiValue"), 0x77);
  // The marker at the legacy base plus 0x40 is overwritten with zeros.
  memset(vp::Phys(vp::kLegacyBase + 0x40), 0, 8);
  EXPECT_TRUE(DRV(*driver_, FindSMICommadPort)());
  EXPECT_EQ(Global<UINT8>("m_bySmiValue"), 0x77);
}

// Every stub loads EBX, AX and DX the same way and its own registers as its
// function's contract says; results are shaped per function.
TEST_F(FirmwareTest, StubsLoadTheRegistersOfTheirContract) {
  // Distinct values that show up in the results: permission 0x12 is the top byte of the 10h
  // result, anti-theft 0x85 is the high byte of the 1Ch result, EC size code 2 gives 0x0200 from
  // 21h, and ECX 0x1234 comes back through ecx_cell.
  config_.permission = 0x12;
  config_.info_ecx = 0x1234;
  config_.anti_theft = 0x85;
  config_.ec_size_code = 2;
  Boot();
  auto &d = *driver_;
  // Memory the firmware can read; it is released at the end of the test.
  uint8_t *buffer = FirmwareBuffer(4096);
  const UINTN b = reinterpret_cast<UINTN>(buffer);
  // The tool information the 10h function checks.
  memcpy(buffer + 4, "$VER", 4);
  memcpy(buffer + 13, "$VORTA", 6);
  UINT32 ecx_cell = 0;

  struct Case {
    uint8_t function;
    std::function<UINT32()> call;
    UINTN rcx, rsi, rdi;
    std::optional<UINT32> result;
  };
  // Small arguments pack into RCX with the later one in the high byte: 16h(0x01, 0x02) gives
  // 0x0102, 1Ah(0x03, 0x04) gives 0x0403, 42h(0x58, ..., 0x07) gives 0x0758, and 20h gives 0x02EF
  // from 0xEF and 0x02. 21h(0x01) gives 0x0100, and 19h always loads 1.
  const Case cases[] = {
      {0x10, [&] { return DRV(d, VortaStub10h)(b + 4); }, 0, 0, b + 4, 0x12001808u},
      {0x11, [&] { return DRV(d, VortaStub11h)(b, &ecx_cell); }, 0, 0, b, std::nullopt},
      {0x12, [&] { return DRV(d, VortaStub12h)(b, b + 0x800); }, 0, b + 0x800, b, std::nullopt},
      {0x13, [&] { return DRV(d, VortaStub13h)(b, b + 0x800, 0xA5); }, 0xA5, b + 0x800, b, std::nullopt},
      {0x14, [&] { return DRV(d, VortaStub14h)(b, 0x1000, 0xFFF80000); }, 0x1000, b, 0xFFF80000, std::nullopt},
      {0x15, [&] { return DRV(d, VortaStub15h)(b, 0x10, 0xFFF80000); }, 0x10, b, 0xFFF80000, std::nullopt},
      {0x16, [&] { return DRV(d, VortaStub16h)(0x01, 0x02, b); }, 0x0102, b, 0, std::nullopt},
      {0x17, [&] { return DRV(d, VortaStub17h)(b, b + 8, 0x40); }, 0x40, b + 8, b, std::nullopt},
      {0x19, [&] { return DRV(d, VortaStub19h)(b); }, 1, 0, b, std::nullopt},
      {0x1A, [&] { return DRV(d, VortaStub1Ah)(0x03, 0x04); }, 0x0403, 0, 0, std::nullopt},
      {0x1B, [&] { return DRV(d, VortaStub1Bh)(0x12345678, b, b + 16); }, 0x12345678, b, b + 16, std::nullopt},
      {0x1C, [&] { return DRV(d, VortaStub1Ch)(); }, 0, 0, 0, 0x8500u},
      {0x1E, [&] { return DRV(d, VortaStub1Eh)(b); }, 0, 0, b, std::nullopt},
      {0x20, [&] { return DRV(d, VortaStub20h)(b, 0x100, 0xEF, 0x02); }, 0x02EF, b, 0x100, std::nullopt},
      {0x21, [&] { return DRV(d, VortaStub21h)(0x01); }, 0x0100, 0, 0, 0x0200u},
      {0x41, [&] { return DRV(d, VortaStub41h)(b); }, b, 0, 0, std::nullopt},
      {0x42, [&] { return DRV(d, VortaStub42h)(0x58, 0x80, b, 0x07); }, 0x0758, b, 0x80, std::nullopt},
      {0x44, [&] { return DRV(d, VortaStub44h)(b, b + 1024); }, 0, b, b + 1024, std::nullopt},
      {0x45, [&] { return DRV(d, VortaStub45h)(b); }, b, 0, 0, std::nullopt},
      {0x48, [&] { return DRV(d, VortaStub48h)(b, 0x3C); }, 0x3C, b, 0, 0x3CEFu},
      {0x49, [&] { return DRV(d, VortaStub49h)(b); }, b, 0, 0, std::nullopt},
      {0x4C, [&] { return DRV(d, VortaStub4Ch)(b, 0x77, b + 4); }, 0x77, b, b + 4, 0x00774CEFu},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << std::hex << int(c.function));
    Firmware().ClearRecord();
    UINT32 result = c.call();
    ASSERT_EQ(Firmware().Calls().size(), 1u);
    const vp::VortaCall &call = Firmware().Calls().front();
    EXPECT_EQ(call.function, c.function);
    // Every stub loads the same constant into EBX.
    EXPECT_EQ(call.in.Rbx, 0x24565833u);
    // AH carries the function and AL the SMI value; 0xEF is the value a platform without a marker
    // yields, so 10h gives 0x10EF.
    EXPECT_EQ(call.in.Rax, (UINTN{c.function} << 8) | 0xEF);
    // DX holds the command port found at load.
    EXPECT_EQ(call.in.Rdx, 0xB2u);
    EXPECT_EQ(call.in.Rcx, c.rcx);
    EXPECT_EQ(call.in.Rsi, c.rsi);
    EXPECT_EQ(call.in.Rdi, c.rdi);
    if (c.result) EXPECT_EQ(result, *c.result);
    // Functions without a contract result answer AX.
    if (!c.result) EXPECT_EQ(result, call.out.Rax & 0xFFFF);
  }
  // The 11h stub stores the returned ECX in the caller's cell.
  EXPECT_EQ(ecx_cell, 0x1234u);
  ReleaseFirmwareBuffer(buffer);
}

// Rule A makes count + 1 attempts, rule B count, and the questions that must
// be asked (the PFAT probe) count but at least one; a wait follows every
// failed attempt. Statuses come from the firmware's call record, waits from the clock.
TEST_F(FirmwareTest, RetryRulesCountAttemptsAndWaits) {
  Boot();
  auto &d = *driver_;
  std::function<void()> rule_a = [&] { DRV(d, FuncVorta_21h)(0x10000); };
  std::function<void()> rule_b = [&] { DRV(d, Vorta_41h)(0x58, 0xFF, 0, nullptr); };
  std::function<void()> ask_once = [&] { DRV(d, IsVorta41hSupported)(); };
  struct Case {
    const char *name;
    std::function<void()> &call;
    uint8_t function;
    uint8_t count;
    uint32_t delay;
    std::vector<uint8_t> script;  // statuses before the function works
    size_t attempts;
    size_t waits;
  };
  // Rule A with count 255 still makes 256 attempts. A delay of 0xFFFFFFFF gives three failed
  // attempts and no wait. Rule B with count 0 makes no attempt at all. A probe that must be asked
  // does make one attempt.
  Case cases[] = {
      {"A, count 0", rule_a, 0x21, 0, 100, {1, 1}, 1, 1},
      {"A, count 2, always failing", rule_a, 0x21, 2, 100, {1, 1, 1, 1}, 3, 3},
      {"A, count 255", rule_a, 0x21, 255, 7, std::vector<uint8_t>(300, 1), 256, 256},
      {"A, success on the second attempt", rule_a, 0x21, 5, 100, {1}, 2, 1},
      {"A, first attempt succeeds", rule_a, 0x21, 5, 100, {}, 1, 0},
      {"A, negative delay waits not at all", rule_a, 0x21, 2, 0xFFFFFFFF, {1, 1, 1}, 3, 0},
      {"B, count 0 makes no attempt", rule_b, 0x41, 0, 100, {1}, 0, 0},
      {"B, count 2, always failing", rule_b, 0x41, 2, 100, {1, 1, 1}, 2, 2},
      {"asked once, count 0", ask_once, 0x41, 0, 100, {1}, 1, 1},
      {"asked once, count 2, always failing", ask_once, 0x41, 2, 100, {1, 1, 1}, 2, 2},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The retry settings are read from the switch record on each call, so setting them here is
    // enough.
    Switch().SMIErrorRetryCount = c.count;
    Switch().SMIErrorRetryDelay = c.delay;
    // An answer for 41h with 0x58, which the call gets once the scripted failures are used up.
    Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{};
    Firmware().ClearRecord();
    // The scripted statuses are given in order, and the function works after them.
    Firmware().ScriptStatus(c.function, c.script);
    size_t stalls_before = platform_.Stalls().size();
    c.call();
    EXPECT_EQ(Firmware().CallCount(c.function), c.attempts);
    // Only the waits recorded after stalls_before belong to this case.
    std::vector<vp::StallRecord> waits(platform_.Stalls().begin() + stalls_before, platform_.Stalls().end());
    ASSERT_EQ(waits.size(), c.waits);
    for (const vp::StallRecord &w : waits) EXPECT_EQ(w.microseconds, c.delay);
    // Scripted failures left unused, such as the second one in the first case, are dropped before
    // the next case.
    Firmware().ClearFaults();
  }
}

// Without a command port no SMI is raised, and nothing is written to port 0.
TEST_F(FirmwareTest, NoSmiWithoutACommandPort) {
  // With neither RSDP present, the port stays 0.
  config_.acpi.acpi10 = false;
  config_.acpi.acpi20 = false;
  Boot();
  ASSERT_EQ(Global<UINT16>("m_wSmiCommandPort"), 0);
  NoLeaks leaks(platform_);
  auto &d = *driver_;
  size_t stalls_before = platform_.Stalls().size();
  EXPECT_FALSE(protocol_->InitialSmi());
  // These calls return the results listed here without any SMI: FuncVorta_16h returns TRUE,
  // QueryEmbeddedEcImage leaves its output at 7, FuncVorta_14h leaves the block null, 21h returns
  // 0xFFFFFFFF, and the 10h stub returns 0x00FF0000.
  EXPECT_TRUE(protocol_->FuncVorta_16h(FALSE, 1));
  UINTN value = 7;
  EXPECT_FALSE(protocol_->QueryEmbeddedEcImage(&value));
  EXPECT_EQ(value, 7u);
  UINT8 *block = nullptr;
  EXPECT_FALSE(DRV(d, FuncVorta_14h)(0xFFF80000, 0x1000, &block, nullptr));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(DRV(d, FuncVorta_21h)(0x10000), 0xFFFFFFFFu);
  EXPECT_EQ(DRV(d, VortaStub10h)(0), 0x00FF0000u);
  EXPECT_TRUE(Firmware().Writes().empty());
  EXPECT_TRUE(Firmware().Calls().empty());
  for (const auto &io : platform_.UnclaimedIo()) EXPECT_NE(io.port, 0) << "write to port 0";
  // No retry waits either, since no attempt was made.
  EXPECT_EQ(platform_.Stalls().size(), stalls_before);
}

// A firmware that reads 32-bit addresses only reaches memory below 4 GB:
// the driver's own buffers are taken there, and caller data above 4 GB is
// refused before any SMI, never handed over by the low half of its address.
TEST_F(FirmwareTest, BuffersTheFirmwareReceivesLieBelow4GB) {
  Boot();
  auto &d = *driver_;
  const struct {
    const char *name;
    size_t bytes;
  } images[] = {{"m_pbyNewBiosImage", 0x1000000}, {"m_pbyEcImage", 0x200000}};
  for (const auto &image : images) {
    SCOPED_TRACE(image.name);
    auto at = reinterpret_cast<uintptr_t>(Global<UINT8 *>(image.name));
    ASSERT_NE(at, 0u);
    EXPECT_LE(at + image.bytes, vp::kFourGb);
  }
  // Every call of the load and of a session named memory the driver owns.
  ASSERT_TRUE(protocol_->InitialSmi());
  // The load asks 10h, 11h and 1Ch, and the session adds 12h and 13h; every one of these calls
  // succeeds.
  EXPECT_EQ(Firmware().Sequence(), (std::vector<uint8_t>{0x10, 0x11, 0x1C, 0x12, 0x13}));
  for (const vp::VortaCall &call : Firmware().Calls()) EXPECT_EQ(call.status, vp::kVortaSuccess);

  if (!vp::kPoolAboveFourGb) GTEST_SKIP() << "a 32-bit host has no memory above 4 GB";
  auto log = OpenDriverLog(4);
  // A pool block placed above 4 GB, which the driver must refuse to pass on.
  uint8_t *high = Pool<uint8_t>(0x1000);
  ASSERT_GE(reinterpret_cast<uintptr_t>(high), vp::kFourGb);
  Switch().CompareBeforeWrite = 0;
  struct Case {
    const char *name;
    std::function<BOOLEAN()> call;
    const char *trace;
  } cases[] = {
      {"10h", [&] { return DRV(d, Vorta_10h)(high); }, "<=== Vorta_10h (not suppport)\r\n"},
      {"15h", [&] { return DRV(d, FuncVorta_15h)(0xFFF80000, high, 0x1000); },
       "Vorta_15h fail. (0xFF)\r\n<=== Vorta_15h\r\n<=== FuncVorta_15h\r\n"},
      {"42h", [&] { return DRV(d, Vorta_42h)(0x58, high, 0x100, 0); }, "<=== Vorta_42h\r\n"},
  };
  // An answer for 0x58, so that the 42h case is stopped only by the address.
  Firmware().Config().extra_data[0x58] = vp::ExtraDataReply{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().ClearRecord();
    size_t before = ReadFile(log).size();
    size_t stalls_before = platform_.Stalls().size();
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(Firmware().Writes().empty());
    EXPECT_EQ(platform_.Stalls().size(), stalls_before);
    std::string text = ReadFile(log).substr(before);
    EXPECT_TRUE(text.size() >= strlen(c.trace) &&
                text.compare(text.size() - strlen(c.trace), std::string::npos, c.trace) == 0)
        << text;
  }
  // The high block is the test's own and is freed here.
  FreePool(high);
}

}  // namespace
