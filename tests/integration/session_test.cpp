// Session set-up: what the driver learns from the firmware at load (10h, 11h,
// 1Ch) and the flash session that InitialSmi opens.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashdrv/core/platform_ini.h"
#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;

const EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;

// Returns the part of text from offset from on, or an empty string when from is at or past its
// end, so substr never throws. The tests pass the log size read before a call, so only what that
// call wrote is checked; Tail("abc", 3) gives "".
std::string Tail(const std::string &text, size_t from) { return from < text.size() ? text.substr(from) : ""; }

// One default load: the firmware is asked 10h, 11h and 1Ch in that order, and what those answers
// reported is kept in the switch record, in the globals and behind the protocol.
TEST_F(FirmwareTest, LoadKeepsWhatThePlatformReported) {
  config_.interface_version = 0x1806;
  config_.vendor_id = 0x17AA;
  config_.model_name = u"TX-300";
  config_.model_version = u"TX300.2.11";
  Boot();
  EXPECT_EQ(Firmware().Sequence(), (std::vector<uint8_t>{0x10, 0x11, 0x1C}));
  EXPECT_EQ(Switch().VORTAVersion, 0x1806);
  EXPECT_EQ(Switch().VendorID, 0x17AA);
  // The vendor id reaches both the switch record and the VendorCode global, and IsVendor compares
  // against it: 0x17AA matches, 0x1179 does not.
  EXPECT_EQ(Global<UINT16>("VendorCode"), 0x17AA);
  EXPECT_TRUE(DRV(*driver_, IsVendor)(0x17AA));
  EXPECT_FALSE(DRV(*driver_, IsVendor)(0x1179));

  // Operation 3 hands out the platform's own name and version.
  PLATFORM_INFO_TEXT info;
  // A non-zero fill, so that a field the call leaves unwritten cannot match the expected text by
  // chance.
  memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(protocol_->GetCurrentPlatformInfo(&info), EFI_SUCCESS);
  EXPECT_EQ(Text(info.ModelName), u"TX-300");
  EXPECT_EQ(Text(info.ModelVersion), u"TX300.2.11");

  // The status record kept from 10h; its version bytes come from the interface version 0x1806 set
  // above, high byte 0x18 as major and low byte 0x06 as minor.
  auto &status = Global<PLATFORM_STATUS>("SavedPlatformStatus");
  EXPECT_EQ(status.MajorVersion, 0x18);
  EXPECT_EQ(status.MinorVersion, 0x06);
  EXPECT_EQ(status.FirmwareReturnCode, 0);
  // Ac and Dc are not set in this test, so they come from the default firmware configuration.
  EXPECT_EQ(status.Ac, 1);
  EXPECT_EQ(status.Dc, 101);
  EXPECT_EQ(status.StructSize, 38u);
  // A load that passes writes nothing to the console.
  EXPECT_EQ(Console(), "");
}

// The interface version gate of 10h: a major byte above 0x15, or a minor byte
// of at least 4. The values 10h reported are kept either way.
TEST_F(FirmwareTest, InterfaceVersionGate) {
  Boot();
  // The log is opened after Boot, so it holds only the 10h calls the loop makes.
  auto log = OpenDriverLog(2);
  struct Case {
    uint16_t version;
    bool accepted;
  } cases[] = {{0x1503, false}, {0x1404, true}, {0x1504, true}, {0x1600, true}, {0x0003, false}, {0x1808, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version);
    // The firmware's answer is changed in place, with no reload, and FuncVorta_10h asks again.
    Firmware().Config().interface_version = c.version;
    // The log size before the call, so Tail reads only this case's lines.
    size_t before = ReadFile(log).size();
    // The guard lives to the end of the iteration, so the pool use of each call is checked against
    // what was in use before it.
    NoLeaks leaks(platform_);
    EXPECT_EQ(DRV(*driver_, FuncVorta_10h)(), c.accepted);
    // VORTAVersion takes the reported value even when the version is refused.
    EXPECT_EQ(Switch().VORTAVersion, c.version);
    std::string text = Tail(ReadFile(log), before);
    EXPECT_NE(text.find(c.accepted ? "<=== FuncVorta_10h\r\n" : "<=== FuncVorta_10h (BIOS VORTA version too old)\r\n"),
              std::string::npos)
        << text;
  }
}

// This test runs on a bare platform with no fixture, so its configuration applies from the first
// firmware question. The entry point still succeeds and installs the protocol. Only 10h is asked,
// no image buffer is left, and the pool goes back to where it was.
TEST(SessionSetUp, TooOldInterfaceFailsTheLoadWithoutFurtherQuestions) {
  vp::Platform platform;
  vp::FirmwareConfig config;
  config.interface_version = 0x1503;
  vp::VortaFirmware firmware(platform, config);
  // Counted before the load, so any block that the refused initialisation kept would show.
  size_t pool_before = platform.PoolBlocksInUse();
  auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
  EXPECT_EQ(driver->EntryStatus(), EFI_SUCCESS);
  EXPECT_NE(platform.LocateProtocol(test::kFlashServiceGuid), nullptr);
  EXPECT_EQ(firmware.Sequence(), (std::vector<uint8_t>{0x10}));
  EXPECT_EQ(*driver->Var<UINT8 *>("m_pbyNewBiosImage"), nullptr);
  EXPECT_EQ(*driver->Var<UINT8 *>("m_pbyEcImage"), nullptr);
  EXPECT_EQ(platform.PoolBlocksInUse(), pool_before);
}

// The anti-theft state (1Ch) decides whether the load may go on; each
// blocking state has its console message.
TEST(SessionSetUp, AntiTheftStateDecidesTheLoad) {
  // flags is the 1Ch answer, present the AntiTheftPresent value expected after the load, and
  // calls_1c how often 1Ch was asked.
  struct Case {
    uint16_t version;
    uint8_t flags;
    bool loaded;
    uint8_t present;
    const char *console;
    size_t calls_1c;
  };
  // The states 0x83, 0x81 and 0xC1 each stop the load with their own console text and leave
  // AntiTheftPresent at 0. Among the states that load, present is 1 for 0xC5 and 0x80 and 0 for
  // 0x7F, the only one with bit 0x80 clear. Version 0x1804 passes the 10h gate, yet 1Ch is never
  // asked, so even 0x83 does not block it there.
  const Case cases[] = {
      {0x1805, 0x83, false, 0, "The system is in stolen mode. BIOS update is aborted!\r\r\n", 1},
      {0x1805, 0x81, false, 0,
       "The system is currently under Intel Anti-Theft Technology 4.0 protection.\r\r\nPlease un-enroll the client "
       "(Intel AT Service, Computrace LoJack, or PC Theft \r\nDefense Service) before perform BIOS update.\r\r\n",
       1},
      {0x1805, 0xC1, false, 0,
       "The timer is not enough to program image!\r\nClient must rendezvous server then update image later.\r\r\n", 1},
      {0x1805, 0xC5, true, 1, "", 1},
      {0x1805, 0x80, true, 1, "", 1},
      {0x1805, 0x7F, true, 0, "", 1},
      {0x1804, 0x83, true, 0, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version << " flags " << int(c.flags));
    // A fresh platform and driver for each case, because the anti-theft answer is read only while
    // the driver loads.
    vp::Platform platform;
    vp::FirmwareConfig config;
    config.interface_version = c.version;
    config.anti_theft = c.flags;
    vp::VortaFirmware firmware(platform, config);
    auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    EXPECT_EQ(firmware.CallCount(0x1C), c.calls_1c);
    EXPECT_EQ(*driver->Var<UINT8 *>("m_pbyNewBiosImage") != nullptr, c.loaded);
    EXPECT_EQ(*driver->Var<UINT8>("AntiTheftPresent"), c.present);
    EXPECT_EQ(platform.ConsoleUtf8(), c.console);
  }
}

// A 1Ch query that always fails stops the load without any console text.
TEST_F(FirmwareTest, FailedAntiTheftQueryFailsTheLoadSilently) {
  config_.interface_version = 0x1806;
  // The firmware is built here, not by Boot, so the fault can be set before the driver loads.
  firmware_ = std::make_unique<vp::VortaFirmware>(platform_, config_);
  Firmware().FailAlways(0x1C, 0x01);
  LoadDriver();
  // Six attempts, the same count as the retried_ sequences in the next test.
  EXPECT_EQ(Firmware().CallCount(0x1C), 6u);
  EXPECT_EQ(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);
  EXPECT_EQ(Console(), "");
}

// Initialize run again under an open log: each step that fails ends it with
// its own reason, after the image buffers were released (except when the
// first buffer could not be had), and no later step asks the firmware.
TEST_F(FirmwareTest, InitializeStopsAtItsFirstFailingStep) {
  const EFI_GUID acpi10 = EFI_ACPI_10_TABLE_GUID, acpi20 = EFI_ACPI_20_TABLE_GUID;
  // Six calls of one function: the attempts a failing query gets here.
  const std::vector<uint8_t> retried_10(6, 0x10), retried_11(6, 0x11), retried_1c(6, 0x1C);
  // Joins two call sequences; with({0x10}, retried_11) gives seven entries, one 0x10 and then six
  // 0x11.
  auto with = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The log tail of a step that fails after the image buffers exist: FreeResource runs before
  // Initialize logs its reason.
  auto failed = [](const std::string &step) { return "<=== FreeResource\r\n<=== Initialize (" + step + " fail)\r\n"; };
  struct Case {
    const char *name;
    std::function<void()> setup;
    EFI_STATUS status;
    std::vector<uint8_t> calls;
    std::string step;  // the failing step's own lines
    std::string exit;  // the end of the log
    const char *console;
  };
  const Case cases[] = {
      {"every step passes",
       [] {},
       EFI_SUCCESS,
       {0x10, 0x11, 0x1C},
       "<=== FuncVorta_1Ch\r\n",
       "<=== Initialize\r\n",
       ""},
      {"no new-image buffer",
       [&] {
         // The buffers are released first so that Initialize must allocate again, and the first
         // page allocation then fails. The expected exit has no FreeResource line.
         DRV(*driver_, FreeResource)();
         platform_.FailPageAllocations(1);
       },
       EFI_OUT_OF_RESOURCES,
       {},
       "",
       "\r\n<=== Initialize (AllocatePool m_pbyNewBiosImage fail)\r\n",
       ""},
      {"no EC buffer",
       [&] {
         DRV(*driver_, FreeResource)();
         // The new-image allocation goes through and the EC one fails, so the exit shows
         // FreeResource before the reason.
         platform_.FailPageAllocations(1, 1);
       },
       EFI_OUT_OF_RESOURCES,
       {},
       "",
       failed("AllocatePool m_pbyEcImage"),
       ""},
      {"no command port",
       [&] {
         // Both RSDP configuration entries are removed, so the port search fails before any
         // firmware call.
         platform_.InstallConfigurationTable(acpi10, nullptr);
         platform_.InstallConfigurationTable(acpi20, nullptr);
       },
       EFI_UNSUPPORTED,
       {},
       "<=== FindSMICommadPort (RSDP not found)\r\n",
       failed("FindSMICommadPort"),
       "Error: RSDP not found!\r\r\n"},
      {"10h fails", [&] { Firmware().FailAlways(0x10, 0x01); }, EFI_UNSUPPORTED, retried_10,
       "<=== Vorta_10h (not suppport)\r\n<=== FuncVorta_10h\r\n", failed("FuncVorta_10h"), ""},
      {"11h fails", [&] { Firmware().FailAlways(0x11, 0x86); }, EFI_UNSUPPORTED, with({0x10}, retried_11),
       "Vorta_11h fail. (0x86)\r\n<=== Vorta_11h\r\n<=== FuncVorta_11h\r\n", failed("FuncVorta_11h"), ""},
      {"1Ch fails", [&] { Firmware().FailAlways(0x1C, 0x87); }, EFI_UNSUPPORTED, with({0x10, 0x11}, retried_1c),
       "Vorta_1Ch fail. (0x87)\r\n<=== Vorta_1Ch\r\n<=== FuncVorta_1Ch\r\n", failed("FuncVorta_1Ch"), ""},
      {"stolen",
       [&] { Firmware().Config().anti_theft = 0x83; },
       EFI_UNSUPPORTED,
       {0x10, 0x11, 0x1C},
       "<=== FuncVorta_1Ch\r\n",
       failed("FuncVorta_1Ch"),
       "The system is in stolen mode. BIOS update is aborted!\r\r\n"},
  };
  // Each case starts from a new driver and firmware, so the faults and buffers of one case do not
  // reach the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (driver_) {
      driver_->Unload();
      driver_.reset();
    }
    firmware_.reset();
    Boot();
    // Boot must have left the image buffers in place, so each case can see whether Initialize
    // keeps or releases them.
    ASSERT_NE(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);
    // Opened after Boot, so the log holds only the re-run Initialize.
    auto log = OpenDriverLog(4);
    // The setup runs after the load, so its fault affects only the re-run.
    c.setup();
    // The call record and the console are cleared, so the sequence and the text belong to
    // Initialize alone.
    Firmware().ClearRecord();
    platform_.ClearConsole();
    size_t before = ReadFile(log).size();
    EXPECT_EQ(DRV(*driver_, Initialize)(platform_.SystemTable()), c.status);
    EXPECT_EQ(Firmware().Sequence(), c.calls);
    EXPECT_EQ(Console(), c.console);
    std::string text = Tail(ReadFile(log), before);
    // rfind at position 0 checks that the tail begins with the entry trace.
    EXPECT_EQ(text.rfind("===> Initialize [", 0), 0u) << text;
    EXPECT_NE(text.find(c.step), std::string::npos) << text;
    // Checks that the tail ends with the case's exit lines.
    EXPECT_TRUE(text.size() >= c.exit.size() && text.compare(text.size() - c.exit.size(), c.exit.size(), c.exit) == 0)
        << text;
    const bool loaded = c.status == EFI_SUCCESS;
    // After a failure both buffers are released; in the first-buffer case they were already
    // released by the setup.
    EXPECT_EQ(Global<UINT8 *>("m_pbyNewBiosImage") != nullptr, loaded);
    EXPECT_EQ(Global<UINT8 *>("m_pbyEcImage") != nullptr, loaded);
  }
}

// 11h: eight flag bits in AH and one more in ECX become the platform
// information record and the check policy handed to the settings.
TEST_F(FirmwareTest, PlatformInformationFlags) {
  Boot();
  struct Case {
    uint8_t ah;
    uint32_t ecx;
    std::vector<uint8_t> record;  // bytes 0 to 8
    std::vector<uint8_t> policy;  // the eight policy flags
  } cases[] = {
      {0x8F, 1, {1, 1, 1, 1, 0, 0, 0, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {0x0F, 1, {1, 1, 1, 1, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 0}},
      {0x70, 0, {0, 0, 0, 0, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x81, 2, {1, 0, 0, 0, 0, 0, 0, 1, 0}, {1, 0, 1, 1, 0, 1, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.ah) << " " << c.ecx);
    Firmware().Config().info_flags = c.ah;
    Firmware().Config().info_ecx = c.ecx;
    // The whole load sequence again, as a fresh load runs it.
    ASSERT_EQ(DRV(*driver_, Initialize)(platform_.SystemTable()), EFI_SUCCESS);
    auto &info = Global<PLATFORM_INFORMATION>("SavedPlatformInformation");
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)&info, (uint8_t *)&info + 9), c.record);
    auto &flags = Global<PLATFORM_INFO_FLAGS>("PlatformInfoFlags");
    EXPECT_EQ(flags.Version, 2u);
    EXPECT_EQ(std::vector<uint8_t>(&flags.ModelNameCheck, &flags.ModelNameCheck + 8), c.policy);
    UINT8 allow_alp = 0xCC;
    // Only the third output is asked for; null name and version pointers are accepted here.
    protocol_->GetPlatformModelInfo(nullptr, nullptr, &allow_alp);
    // The ALP permission handed out is record byte 8, the ECX bit.
    EXPECT_EQ(allow_alp, c.record[8]);
  }
}

// Operation 32 hands out pool copies the caller frees; the firmware's fixed
// 64-byte name and 255-byte version fields bound what is kept.
TEST_F(FirmwareTest, ModelNameAndVersionAreCopiedOut) {
  // Forty characters against a 64-byte field: only 32 CHAR16 are kept.
  config_.model_name = std::u16string(40, u'N');
  // Two hundred characters, 400 bytes, against a 255-byte field.
  config_.model_version = std::u16string(200, u'\u4156');
  Boot();
  NoLeaks leaks(platform_);
  CHAR16 *name = nullptr, *version = nullptr;
  protocol_->GetPlatformModelInfo(&name, &version, nullptr);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(Text(name), std::u16string(32, u'N'));
  // 255 bytes: 127 characters and the low byte of the 128th.
  EXPECT_EQ(Text(version), std::u16string(127, u'\u4156') + u'\u0056');
  // The copy holds the 32 kept characters plus a terminator: 33 CHAR16.
  EXPECT_EQ(platform_.FindAllocation(name)->size, 33 * sizeof(CHAR16));
  FreePool(name);
  FreePool(version);

  // With all three outputs null, no pool block is taken.
  size_t pool_before = platform_.PoolBlocksInUse();
  protocol_->GetPlatformModelInfo(nullptr, nullptr, nullptr);
  EXPECT_EQ(platform_.PoolBlocksInUse(), pool_before);
}

// Distinct values for each status field, so the log tables show where each one lands. 10h and 11h
// are then called directly under a level-4 log.
TEST_F(FirmwareTest, StatusAndInformationTablesInTheLog) {
  config_.interface_version = 0x1806;
  config_.permission = 3;
  config_.dc = 87;
  config_.help1 = 11;
  config_.help2 = 22;
  config_.vendor_id = 0x1179;
  config_.info_flags = 0x8F;
  config_.info_ecx = 1;
  Boot();
  auto log = OpenDriverLog(4);
  ASSERT_TRUE(DRV(*driver_, FuncVorta_10h)());
  ASSERT_TRUE(DRV(*driver_, FuncVorta_11h)());
  std::string text = ReadFile(log);
  // Bound 30, the model name and the model version are not set in this test; they are default
  // values of the firmware configuration.
  EXPECT_NE(text.find("\r\r\n Platform Status (10h)\r\r\n---------------+-----------\r\r\n    Permission | 3 \r\r\n"
                      "   return code | 0x0 \r\r\n Major version | 0x18 \r\r\n Minor version | 0x6 \r\r\n"
                      "            Ac | 1 \r\r\n            Dc | 87 \r\r\n         Bound | 30 \r\r\n"
                      "        Help 1 | 11 \r\r\n        Help 2 | 22 \r\r\n      VendorID | 0x1179 \r\r\n"
                      "   Struct size | 38 \r\r\n    Skip Check | 0 \r\r\n\r\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\r\n platform information (11h)\r\r\n-------------------------+-----------\r\r\n"
                      "              Model Name | VP-2000 \r\r\n           Model Version | VP2K.1.00.05 \r\r\n"
                      "                         | \r\r\n        Model name check | 1 \r\r\n"
                      "     Model version check | 1 \r\r\n      Allow same version | 1 \r\r\n"
                      "    Verify file checksum | 1 \r\r\n    Disable display name | 0 \r\r\n"
                      " Disable display version | 0 \r\r\n      Disable comparison | 0 \r\r\n"
                      "         Enable extended | 1 \r\r\n                         | \r\r\n"
                      "       Allow ALP command | 1 \r\r\n\r\r\n"),
            std::string::npos)
      << text;
  // The tool information buffer is dumped as hex, sixteen bytes to a line, with the printable text
  // at the right.
  EXPECT_NE(text.find("===== Tool Information ===== \r\n0000:  24 56 45 52 04 00 31 32-72 24 56 4F 52 54 41 32     "
                      "$VER..12r$VORTA2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("===== 11h Info ===== \r\n"), std::string::npos);
}

// The command filter record may lie anywhere in the 10h buffer; its size
// comes from the firmware and must fit the buffer.
TEST_F(FirmwareTest, CommandFilterRecordIsCapturedWhenItFits) {
  // The firmware's size field counts the 12-byte header, "$CMDFILT" plus four size bytes, together
  // with the data. A record at offset 40 with 76 data bytes ends at byte 128, the end of the
  // buffer, and is still kept. A size of 200 runs past that end, and a size of 4 is smaller than
  // the header; both are refused.
  Boot();
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> data;
    uint32_t offset;
    std::optional<uint32_t> size_field;
    bool captured;
  } cases[] = {
      {"none", std::nullopt, 40, std::nullopt, false},
      {"after the status record", std::vector<uint8_t>{1, 2, 3, 4, 5}, 40, std::nullopt, true},
      {"up to the buffer's end", std::vector<uint8_t>(76, 0x33), 40, std::nullopt, true},
      {"size past the buffer", std::vector<uint8_t>{1, 2, 3}, 40, 200, false},
      {"size below the header", std::vector<uint8_t>{1, 2, 3}, 40, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The table from the previous case is released and cleared, so a refused case cannot find the
    // last case's copy.
    FreePool(Global<UINT8 *>("CommandFilterTable"));
    Global<UINT8 *>("CommandFilterTable") = nullptr;
    Firmware().Config().command_filter = c.data;
    Firmware().Config().filter_offset = c.offset;
    Firmware().Config().filter_size = c.size_field;
    ASSERT_TRUE(DRV(*driver_, FuncVorta_10h)());
    // A marker pointer: when nothing was kept, the output must be left unchanged.
    UINT8 *table = reinterpret_cast<UINT8 *>(uintptr_t{0x1234});
    DRV(*driver_, GetCommandFilterTable)(&table);
    if (!c.captured) {
      EXPECT_EQ(Global<UINT8 *>("CommandFilterTable"), nullptr);
      EXPECT_EQ(table, reinterpret_cast<UINT8 *>(uintptr_t{0x1234}));
      continue;
    }
    ASSERT_NE(table, reinterpret_cast<UINT8 *>(uintptr_t{0x1234}));
    const std::vector<uint8_t> &data = *c.data;
    EXPECT_EQ(std::string((char *)table, 8), "$CMDFILT");
    uint32_t size;
    memcpy(&size, table + 8, 4);
    // For 5 data bytes the firmware reports 17, and the copy stores 5.
    EXPECT_EQ(size, data.size());  // the copy's size counts the data only
    EXPECT_EQ(std::vector<uint8_t>(table + 12, table + 12 + data.size()), data);
    // The copy's allocation is 12 bytes of header plus the data: 17 for 5 bytes.
    EXPECT_EQ(platform_.FindAllocation(table)->size, data.size() + 12);
    // Each call hands out a separate block that the caller frees; the CommandFilterTable global is
    // freed on its own at the top of the loop.
    FreePool(table);
  }
}

// The log shows total-size bytes after the record's header as they lie in
// the 10h buffer (data and what follows it), cut at the buffer's end.
TEST_F(FirmwareTest, CommandFilterDumpStaysInsideTheBuffer) {
  Boot();
  auto log = OpenDriverLog(4);
  struct Case {
    size_t data_bytes;
    const char *last_line;
    const char *absent_line;
  } cases[] = {
      {5, "\r\r\n0010:  ", "\r\r\n0020:  "},   // 17 bytes: 5 of data and 12 after it
      {76, "\r\r\n0040:  ", "\r\r\n0050:  "},  // the record fills the buffer: 76 bytes, not 88
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data_bytes);
    // The log is truncated, so the searches find only this case's dump.
    std::filesystem::resize_file(log, 0);
    Firmware().Config().command_filter = std::vector<uint8_t>(c.data_bytes, 0x33);
    Firmware().Config().filter_offset = 40;
    ASSERT_TRUE(DRV(*driver_, FuncVorta_10h)());
    std::string text = ReadFile(log);
    size_t start = text.find("===== 10h Filter table ===== \r\n");
    ASSERT_NE(start, std::string::npos);
    // The dump is enclosed by two copies of the same heading line.
    size_t end = text.find("===== 10h Filter table ===== \r\n", start + 1);
    ASSERT_NE(end, std::string::npos);
    std::string dump = "\r\r\n" + text.substr(start, end - start);
    EXPECT_NE(dump.find(c.last_line), std::string::npos) << dump;
    EXPECT_EQ(dump.find(c.absent_line), std::string::npos) << dump;
  }
}

// The platform.ini BatteryBound setting replaces the bound reported by the firmware; only its low
// byte counts, and 0xFF means that no setting was given.
TEST_F(FirmwareTest, BatteryBoundSettingOverridesTheFirmwareValue) {
  config_.bound = 25;
  Boot();
  auto &ini = Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings");
  EXPECT_EQ(ini.BatteryBound, 255u);
  struct Case {
    uint32_t setting;
    uint8_t bound;
  } cases[] = {{255, 25}, {30, 30}, {0, 0}, {0x1FF, 25}, {0x11E, 30}};
  for (const Case &c : cases) {
    ini.BatteryBound = c.setting;
    PLATFORM_STATUS status;
    DRV(*driver_, GetPlatformStatus)(&status);
    EXPECT_EQ(status.Bound, c.bound) << c.setting;
  }
}

// ---------------------------------------------------------------- InitialSmi

class InitialSmiTest : public FirmwareTest {
 public:
  using FirmwareTest::Firmware;
  using FlashDriverTest::Global;
  using FlashDriverTest::Switch;
  // Writes SetupMode with attributes 6, boot service and runtime access, and one zero byte. After
  // that, InitialSmi asks 1Eh before its other calls.
  void SetSetupMode() { platform_.SetVariable(u"SetupMode", kGlobalVariableGuid, 6, {0}); }
  PLATFORM_INI_SETTINGS &Ini() { return Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings"); }
  BOOLEAN &Flag(const char *name) { return Global<BOOLEAN>(name); }
};

// setup runs after the load; calls is the firmware sequence InitialSmi must produce, trace a line
// its log must contain, and console the exact console text.
struct SessionCase {
  const char *name;
  std::function<void(InitialSmiTest &)> setup;
  bool opened;
  std::vector<uint8_t> calls;
  const char *trace;
  const char *console;
};

// The console text for a platform that has SetupMode but no 1Eh answer, when the check is not
// skipped.
const char kSecureBootMessage[] =
    "Flash process will be terminated!\r\r\n\r\r\nCurrent platform supports secure boot feature,\r\r\nit must provide "
    "NV storage location by VORTA interface.\r\r\nPlease contact OEM BIOS engineer to add the feature.\r\r\n\r\r\n"
    "Without this VORTA interface,\r\r\nthe authenticate variables will be modified or cleared by flash "
    "process.\r\r\n\r\r\nIf you understand the risk and still want to flash.\r\r\nYou can use following command or "
    "platform.ini settings to ignore this error.\r\r\nCommand:\r\r\n        -skipsbp\r\r\nplatform.ini:\r\r\n        "
    "[EngineeringErrorDisable]\r\r\n        SkipSecureBootProtectionCheck=1\r\r\n\r\r\n";

TEST_F(InitialSmiTest, OpensTheSessionOrRefusesIt) {
  const std::vector<uint8_t> retried_1e(6, 0x1E), retried_12(6, 0x12), retried_13(6, 0x13);
  auto with = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A plain platform asks 12h and then 13h. With SetupMode set, 1Eh comes first. Each refusal
  // after the firmware was reached ends with 16h: a non-zero 10h status gives 16h alone, and a
  // failing 1Eh, 12h or 13h gives its six attempts and then 16h. With common flash enabled, 44h is
  // asked first, and a refusing answer prints its 5 as the message number. A secure image on a
  // platform without secure flash is refused before any call.
  const SessionCase cases[] = {
      {"plain platform", [](InitialSmiTest &) {}, true, {0x12, 0x13}, "<=== InitialSmi\r\n", ""},
      {"secure boot platform with ROM map",
       [](InitialSmiTest &t) { t.SetSetupMode(); },
       true,
       {0x1E, 0x12, 0x13},
       "<=== InitialSmi\r\n",
       ""},
      {"firmware status not zero",
       [](InitialSmiTest &t) { t.Global<PLATFORM_STATUS>("SavedPlatformStatus").FirmwareReturnCode = 0x15; },
       false,
       {0x16},
       "<=== InitialSmi (FuncVorta_10h fail)\r\n",
       ""},
      {"secure boot platform without ROM map",
       [](InitialSmiTest &t) {
         t.SetSetupMode();
         t.Firmware().FailAlways(0x1E, 0x01);
       },
       false, with(retried_1e, {0x16}), "<=== InitialSmi (VORTA 1E fail)\r\n", kSecureBootMessage},
      {"... unless the check is skipped",
       [](InitialSmiTest &t) {
         t.SetSetupMode();
         t.Firmware().FailAlways(0x1E, 0x01);
         t.Switch().SkipSecureBootProtectionCheck = 1;
       },
       true, with(retried_1e, {0x12, 0x13}), "<=== InitialSmi\r\n", ""},
      {"protect map fails", [](InitialSmiTest &t) { t.Firmware().FailAlways(0x12, 0x01); }, false,
       with(retried_12, {0x16}), "<=== InitialSmi (FuncVorta_12h fail)\r\n", ""},
      {"flash table fails", [](InitialSmiTest &t) { t.Firmware().FailAlways(0x13, 0x01); }, false,
       with({0x12}, with(retried_13, {0x16})), "<=== InitialSmi (FuncVorta_13h fail)\r\n", ""},
      {"common flash check refuses",
       [](InitialSmiTest &t) {
         t.Ini().EnableCommonFlash = 1;
         t.Firmware().Config().flash_check = vp::FlashCheckAnswer{1, 5, 2};
       },
       false,
       {0x44, 0x16},
       "<=== InitialSmi (CommonFlashFeatureCheck fail)\r\n",
       "Not allow flash.\r\r\nMessage Number: 0x0000000000000005"},
      {"common flash check allows",
       [](InitialSmiTest &t) {
         t.Ini().EnableCommonFlash = 1;
         t.Firmware().Config().flash_check = vp::FlashCheckAnswer{0, 0, 0};
       },
       true,
       {0x44, 0x12, 0x13},
       "<=== InitialSmi\r\n",
       ""},
      {"secure image on a platform without secure flash",
       [](InitialSmiTest &t) {
         t.Switch().DisableSecureCapsuleFlash = 1;
         t.Flag("SecureImage") = 1;
       },
       false,
       {},
       "<=== Not allow to flash secure BIOS on current platform.\n\r\n",
       "Not allow to flash secure BIOS on current platform.\r\r\n"},
      {"secure image on a secure platform",
       [](InitialSmiTest &t) {
         t.Switch().DisableSecureCapsuleFlash = 1;
         t.Flag("SecureImage") = 1;
         t.Flag("SecurePlatform") = 1;
       },
       true,
       {0x12, 0x13},
       "<=== InitialSmi\r\n",
       ""},
  };
  for (const SessionCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh driver on a fresh firmware for each case.
    if (driver_) {
      driver_->Unload();
      driver_.reset();
    }
    firmware_.reset();
    // Empty data removes SetupMode, so a case that set it does not affect the next.
    platform_.SetVariable(u"SetupMode", kGlobalVariableGuid, 6, {});
    Boot();
    auto log = OpenDriverLog(2);
    // The setup runs after Boot, so the load itself always sees the defaults.
    c.setup(*this);
    Firmware().ClearRecord();
    platform_.ClearConsole();
    {
      // Only InitialSmi runs inside the leak check.
      NoLeaks leaks(platform_);
      EXPECT_EQ(protocol_->InitialSmi(), c.opened);
    }
    EXPECT_EQ(Firmware().Sequence(), c.calls);
    EXPECT_EQ(Global<UINT8>("SmiInitialized"), c.opened ? 1 : 0);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find(c.trace), std::string::npos) << text;
    EXPECT_EQ(Console(), c.console);
    // Every refusal but the secure-image rule ends the firmware's session
    // without a final action.
    if (!c.calls.empty() && c.calls.back() == 0x16) {
      ASSERT_EQ(Firmware().Completions().size(), 1u);
      EXPECT_EQ(Firmware().Completions()[0].action, 0);
      EXPECT_EQ(Firmware().Completions()[0].clear_cmos, 0);
    }
    // An opened session records a ROM size of 0x80000 with the default firmware.
    if (c.opened) EXPECT_EQ(Global<UINT32>("SessionRomSize"), 0x80000u);
  }
}

// The refusal of a secure image prints the platform.ini text, or the default,
// as a format would print (a line feed as CR LF), without taking a
// conversion from a '%' in the text.
TEST_F(InitialSmiTest, SecureImageRefusalPrintsThePlatformText) {
  struct Case {
    const char *ini;
    const char *console;
  } cases[] = {
      {"", "Not allow to flash secure BIOS on current platform.\r\r\n"},
      {"[MessageStringTable]\nMessageStringA01=Only 100%s\\nsecure\n", "Only 100%s\r\nsecure\r\n"},
  };
  Boot();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ini);
    std::string ini = c.ini;
    UINT32 size = (UINT32)ini.size();
    // The size goes in as the length of the text; the call takes a pointer to it.
    ASSERT_EQ(protocol_->LoadSettings(ini.data(), &size), EFI_SUCCESS);
    Switch().DisableSecureCapsuleFlash = 1;
    Flag("SecureImage") = 1;
    Firmware().ClearRecord();
    platform_.ClearConsole();
    {
      NoLeaks leaks(platform_);
      EXPECT_FALSE(protocol_->InitialSmi());
    }
    // The refusal comes before any firmware call.
    EXPECT_TRUE(Firmware().Calls().empty());
    EXPECT_EQ(Console(), c.console);
  }
}

// Once a session is open, InitialSmi returns TRUE at once, asks the firmware nothing and logs that
// the session was already open.
TEST_F(InitialSmiTest, OpenedSessionIsNotOpenedAgain) {
  Boot();
  auto log = OpenDriverLog(2);
  ASSERT_TRUE(protocol_->InitialSmi());
  Firmware().ClearRecord();
  EXPECT_TRUE(protocol_->InitialSmi());
  EXPECT_TRUE(Firmware().Calls().empty());
  EXPECT_NE(ReadFile(log).find("<=== InitialSmi (Already initialed)\r\n"), std::string::npos);
}

TEST_F(InitialSmiTest, RefusedSessionMayBeTriedAgain) {
  Boot();
  // Six failing 13h statuses use up every attempt of the first session. After that the script is
  // exhausted, so the second try gets working answers.
  Firmware().ScriptStatus(0x13, std::vector<uint8_t>(6, 0x01));
  EXPECT_FALSE(protocol_->InitialSmi());
  EXPECT_TRUE(protocol_->InitialSmi());
  // The flag is set by the second, successful try.
  EXPECT_EQ(Global<UINT8>("SmiInitialized"), 1);
}

// A load whose initialisation failed opens no session: not after the
// anti-theft refusal, an interface too old, a failed 10h or 11h, nor without
// the image buffers. A later successful initialisation allows it again.
TEST_F(InitialSmiTest, NoSessionAfterAFailedInitialisation) {
  const struct {
    const char *name;
    // Each setup changes config_ or the platform before Boot, so it acts on the load's own
    // initialisation.
    std::function<void()> setup;  // before the load
  } cases[] = {
      {"stolen", [&] { config_.anti_theft = 0x83; }},
      {"interface too old", [&] { config_.interface_version = 0x1503; }},
      {"10h fails", [&] { config_.unsupported = {0x10}; }},
      {"11h fails", [&] { config_.unsupported = {0x11}; }},
      {"no image buffer", [&] { platform_.FailPageAllocations(1); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The driver and firmware are thrown away and config_ is reset, so one case's setting cannot
    // carry into the next.
    if (driver_) driver_->Unload();
    driver_.reset();
    firmware_.reset();
    config_ = vp::FirmwareConfig{};
    c.setup();
    Boot();
    auto log = OpenDriverLog(2);
    Firmware().ClearRecord();
    // InitialSmi checks the failed initialisation before it asks the firmware anything.
    EXPECT_FALSE(protocol_->InitialSmi());
    EXPECT_TRUE(Firmware().Calls().empty());
    EXPECT_EQ(Global<UINT8>("SmiInitialized"), 0);
    EXPECT_NE(ReadFile(log).find("<=== InitialSmi (Initialize fail)\r\n"), std::string::npos) << ReadFile(log);
  }
  // The last case left a driver without image buffers. With a default answer, a new Initialize
  // succeeds and a session opens again.
  Firmware().Config() = vp::FirmwareConfig{};
  ASSERT_EQ(DRV(*driver_, Initialize)(platform_.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(protocol_->InitialSmi());
}

}  // namespace
