// [MULTI_FD] selection: model name, I/O port and PCI configuration probes
// through the firmware's CPU I/O and PCI Root Bridge I/O protocols, and the
// file names the first entry that holds hands to the caller.
#include "flashdrv/features/multi_fd.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flashdrv/core/platform_ini.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/log_volume.h"
#include "vplatform/devices/pcie.h"
#include "vplatform/pci/cpu_io.h"
#include "vplatform/pci/pci_root_bridge.h"

namespace {

// Joins times copies of piece with separator between them: Repeat("0", 3, "-") gives "0-0-0", and
// zero times gives an empty string.
std::string Repeat(const std::string &piece, int times, const std::string &separator) {
  std::string out;
  for (int i = 0; i < times; i++) out += (i ? separator : "") + piece;
  return out;
}

// Each char becomes one UTF-16 unit by value, which holds for the ASCII names used here.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The platform "VP-2000" with the chipset's LPC bridge (0:1F:0, vendor
// 0x8086, device 0x2918), port 0x80 holding 0x5A and port 0x81 0x81.
class MultiFdTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    // The boot's console output is dropped so each test sees only its own.
    Boot();
    platform_.ClearConsole();
    pcie_.Add(0, 0x1F, 0, 0x8086, 0x2918);
    cpu_io_.SetPort(0x80, 0x5A);
    cpu_io_.SetPort(0x81, 0x81);
  }

  PLATFORM_INI_SETTINGS &Ini() { return Global<PLATFORM_INI_SETTINGS>("PlatformIniSettings"); }

  // Runs the selection over the given [MULTI_FD] entries.
  bool Select(const std::map<int, std::string> &entries, bool enable = true) {
    for (auto &[index, text] : entries) {
      // strncpy leaves the field's last byte unwritten so it stays a terminator; the EXPECT_LT
      // flags an entry that would be cut.
      EXPECT_LT(text.size(), sizeof Ini().MultiFd[index]);
      strncpy(Ini().MultiFd[index], text.c_str(), sizeof Ini().MultiFd[index] - 1);
    }
    Switch().EnableMultiFd = enable;
    return DRV(*driver_, ProcessMultiFd)(&Switch());
  }
  std::u16string Bios() { return Switch().MFDFileBios; }
  std::u16string Me() { return Switch().MFDFileMe; }
  std::u16string IniName() { return Switch().MFDFileIni; }
  void SetNames(const std::u16string &name) {
    // The same name with its terminator goes into all three fields, so a field the selection did
    // not write still shows it.
    for (CHAR16 *field : {Switch().MFDFileBios, Switch().MFDFileMe, Switch().MFDFileIni})
      std::copy(name.begin(), name.end() + 1, field);
  }
  std::vector<uint16_t> PortsRead() {
    std::vector<uint16_t> ports;
    // The access log accumulates from the moment cpu_io_ was built, so callers subtract what was
    // already there.
    for (auto &a : cpu_io_.Accesses()) ports.push_back(a.port);
    return ports;
  }

  vp::PciExpress pcie_{platform_};
  vp::PciRootBridge bridge_{platform_, pcie_};
  vp::CpuIo cpu_io_{platform_};
};

TEST_F(MultiFdTest, EntriesMatchAndMiss) {
  const std::string long_name(70, 'L');
  // Four sub-fields plus 17 zeros make a probe of 21 sub-fields.
  const std::string sub_fields_21 = "IO-80-FF-5A-" + Repeat("0", 17, "-");
  struct Case {
    const char *what;
    std::string entry;
    bool match;
    std::u16string bios, me, ini;
    std::vector<uint16_t> ports;  // read through CPU I/O, in order
    size_t pci_reads;
  };
  // IO entries read port 0x80 and compare the masked value: 0x5A & 0xFF is 0x5A, a hit, while 0x5A
  // & 0xF0 is 0x50, not 0x40. The mask's digit count sets the width: FF reads one port, FFFF reads
  // two with 0x81 as the high byte (0x815A), and FFFFFF reads none. PCI entries read one dword,
  // 0x29188086; mask FFFF leaves 0x8086 and FFFF0000 leaves 0x29180000. MPCIIO gives a probe count
  // and then that many dash-separated probes; the first probe that holds ends the search, and the
  // names follow the probes.
  const Case cases[] = {
      {"ID: the exact model name", "ID,VP-2000,a.fd,a.me,a.ini", true, u"a.fd", u"a.me", u"a.ini", {}, 0},
      {"ID: case counts", "ID,vp-2000,a.fd,a.me,a.ini", false, u"", u"", u"", {}, 0},
      {"IO: one byte", "IO,80,FF,5A,io.fd,io.me,io.ini", true, u"io.fd", u"io.me", u"io.ini", {0x80}, 0},
      {"IO: two bytes, 0x81 high",
       "IO,80,FFFF,815A,w.fd,w.me,w.ini",
       true,
       u"w.fd",
       u"w.me",
       u"w.ini",
       {0x80, 0x81},
       0},
      {"IO: masked value differs", "IO,80,F0,40,x.fd", false, u"", u"", u"", {0x80}, 0},
      {"IO: six mask digits read nothing", "IO,80,FFFFFF,815A,x.fd", false, u"", u"", u"", {}, 0},
      {"PCI: LPC vendor", "PCI,0,1F,0,0,FFFF,8086,p.fd,p.me,p.ini", true, u"p.fd", u"p.me", u"p.ini", {}, 1},
      {"PCI: device id in the high half", "PCI,0,1f,0,0,FFFF0000,29180000,d.fd", true, u"d.fd", u"", u"", {}, 1},
      {"PCI: other vendor", "PCI,0,1F,0,0,FFFF,1022,x.fd", false, u"", u"", u"", {}, 1},
      {"PCI: 0x8086 parses as 0", "PCI,0,1F,0,0,FFFF,0x8086,x.fd", false, u"", u"", u"", {}, 1},
      {"blanks around fields",
       " PCI , 0 , 1F , 0 , 0 , FFFF , 8086 , s.fd , s.me , s.ini ",
       true,
       u"s.fd",
       u"s.me",
       u"s.ini",
       {},
       1},
      {"MPCIIO: the second probe holds",
       "MPCIIO,2,PCI-0-2-0-0-FFFF-1234,IO-80-FF-5A,b.fd,b.me,b.ini",
       true,
       u"b.fd",
       u"b.me",
       u"b.ini",
       {0x80},
       1},
      {"MPCIIO: the first probe holds, the rest untried",
       "MPCIIO,2,PCI-0-1F-0-0-FFFF-8086,IO-80-FF-5A,c.fd",
       true,
       u"c.fd",
       u"",
       u"",
       {},
       1},
      {"MPCIIO: no probe holds", "MPCIIO,2,PCI-0-2-0-0-FFFF-1234,IO-80-FF-00,b.fd", false, u"", u"", u"", {0x80}, 1},
      {"MPCIIO: fewer fields than the count needs",
       "MPCIIO,3,IO-80-FF-5A,IO-80-FF-5A,IO-80-FF-5A",
       false,
       u"",
       u"",
       u"",
       {},
       0},
      {"MPCIIO: count 0", "MPCIIO,0,IO-80-FF-5A,b.fd", false, u"", u"", u"", {}, 0},
      {"MPCIIO: a count beyond the fields", "MPCIIO,FFFFFFFF,IO-80-FF-5A,b.fd", false, u"", u"", u"", {}, 0},
      {"MPCIIO: a probe of 21 sub-fields does not match",
       "MPCIIO,2," + sub_fields_21 + ",IO-80-FF-5A,m.fd",
       true,
       u"m.fd",
       u"",
       u"",
       {0x80},
       0},
      {"unknown kind", "USB,80,FF,5A,x.fd", false, u"", u"", u"", {}, 0},
      {"missing names are empty", "IO,80,FF,5A", true, u"", u"", u"", {0x80}, 0},
      {"an empty field ends the list", "IO,80,FF,5A,,e.me,e.ini", true, u"", u"", u"", {0x80}, 0},
      {"names are cut to 63 characters",
       "ID,VP-2000," + long_name + ",m,i",
       true,
       Wide(long_name.substr(0, 63)),
       u"m",
       u"i",
       {},
       0},
      {"100 fields", "IO,80,FF,5A,f.fd," + Repeat("x", 95, ","), true, u"f.fd", u"x", u"x", {0x80}, 0},
      {"more than 100 fields are refused", "IO,80,FF,5A,f.fd," + Repeat("x", 96, ","), false, u"", u"", u"", {}, 0},
  };
  // "IO,80,FF,5A,f.fd" is 5 fields. With 95 more that makes 100, which is accepted; with 96 it
  // makes 101, which is refused before port 0x80 is read.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears every entry so text from an earlier case cannot be probed, and notes the cumulative
    // access counts so that only this case's accesses are compared.
    memset(Ini().MultiFd, 0, sizeof Ini().MultiFd);
    const size_t ports_before = cpu_io_.Accesses().size(), pci_before = bridge_.Accesses().size();
    SetNames(u"");
    EXPECT_EQ(Select({{0, c.entry}}), c.match);
    EXPECT_EQ(Bios(), c.bios);
    EXPECT_EQ(Me(), c.me);
    EXPECT_EQ(IniName(), c.ini);
    std::vector<uint16_t> ports = PortsRead();
    ports.erase(ports.begin(), ports.begin() + ports_before);
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(bridge_.Accesses().size() - pci_before, c.pci_reads);
  }
}

TEST_F(MultiFdTest, FirstMatchingEntryWinsAndLaterOnesAreNotProbed) {
  test::LogVolume volume(platform_);
  ASSERT_TRUE(volume.OpenLog(*driver_, 4));
  SetNames(u"old");
  // Entry 1 holds through port 0x80, so the PCI entry at index 2 is never read.
  EXPECT_TRUE(Select({{1, "IO,80,FF,5A,one.fd,one.me,one.ini"}, {2, "PCI,0,1F,0,0,FFFF,8086,two.fd"}}));
  EXPECT_EQ(Bios(), u"one.fd");
  EXPECT_TRUE(bridge_.Accesses().empty());
  // A line feed in a format is written as CR LF, so "\r\n" gives CR CR LF.
  const std::string log = volume.Read();
  // Fields are logged with two-digit indexes, from [00] for the kind to [06] for the INI name.
  // Each chosen name is logged with its length: one.fd has 6 characters and one.ini has 7.
  for (const char *line :
       {"Current Platform - [VP-2000]\r\r\n", "FD## - IO,80,FF,5A,one.fd,one.me,one.ini\r\r\n", "[00] - IO\r\r\n",
        "[06] - one.ini\r\r\n", "dwMask -     FF\r\r\n", "dwValue -    5A\r\r\n", "byWidth -    1\r\r\n",
        "wAddr -      0080\r\r\n", "dwIoData -   5A\r\r\n", "FD Match at 2.\r\r\n", "FD  - one.fd(6)\r\r\n",
        "ME  - one.me(6)\r\r\n", "INI - one.ini(7)\r\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The selection's steps leave with their plain names on every path, a miss
// or a refused entry included: each entry line has its exit line.
TEST_F(MultiFdTest, EveryStepExitsWithItsPlainName) {
  test::LogVolume volume(platform_);
  // Level 2, so the trace lines of every step are recorded.
  ASSERT_TRUE(volume.OpenLog(*driver_, 2));
  Switch().EnableMultiFd = 0;
  EXPECT_FALSE(DRV(*driver_, ProcessMultiFd)(&Switch()));
  // Each entry misses in its own way: too few fields, a different masked value, a six-digit mask,
  // a short PCI entry, another vendor, a probe count of 0, a failing probe, another model name and
  // an unknown kind.
  EXPECT_FALSE(Select({{0, "IO,80"},
                       {1, "IO,80,FF,00,x.fd"},
                       {2, "IO,80,FFFFFF,00,x.fd"},
                       {3, "PCI,0,1F"},
                       {4, "PCI,0,1F,0,0,FFFF,1022,x.fd"},
                       {5, "MPCIIO,0,IO-80-FF-5A,x.fd"},
                       {6, "MPCIIO,1,IO-80-FF-00,x.fd"},
                       {7, "ID,other,x.fd"},
                       {8, "USB,80,FF,5A,x.fd"}}));
  // Cleared so entries 0 to 8 are not probed again. Entry 9 then meets failing reads and entry 10
  // meets missing protocols.
  memset(Ini().MultiFd, 0, sizeof Ini().MultiFd);
  cpu_io_.failures = {0, 1};
  bridge_.failures = {0, 1};
  EXPECT_FALSE(Select({{9, "MPCIIO,2,IO-80-FF-5A,PCI-0-1F-0-0-FFFF-8086,x.fd"}}));
  cpu_io_.Remove();
  bridge_.Remove();
  EXPECT_FALSE(Select({{10, "MPCIIO,2,IO-80-FF-5A,PCI-0-1F-0-0-FFFF-8086,x.fd"}}));

  const std::string log = volume.Read();
  std::map<std::string, int> open;
  // A step's name runs from "===> " to the next blank, which comes before the enter line's time
  // stamp.
  for (size_t at = 0; (at = log.find("===> ", at)) != std::string::npos; at++)
    open[log.substr(at + 5, log.find(' ', at + 5) - at - 5)]++;
  for (size_t at = 0; (at = log.find("<=== ", at)) != std::string::npos; at++) {
    // The rest of each exit line must be the bare name, counted off against the enter lines; every
    // step must come out at zero.
    const std::string line = log.substr(at + 5, log.find("\r\n", at) - at - 5);
    EXPECT_EQ(line.find(' '), std::string::npos) << line;
    open[line]--;
  }
  for (const char *step :
       {"ProcessMultiFd", "MultiFdCmp", "IsMatchIo", "IsMatchPci", "IsMatchPciIo", "CpuIoRead", "PciIoRead"}) {
    EXPECT_EQ(open[step], 0) << step << "\n" << log;
  }
}

// Operation 5 picks the names right after loading the settings text.
TEST_F(MultiFdTest, LoadingSettingsSelectsTheFiles) {
  // FD#00 names another model and misses. FD#07 holds through the LPC bridge's vendor, so loading
  // the text also selects the names.
  std::string text =
      "[MULTI_FD]\nFlag=1\nFD#00 = ID,VP-1000,old.fd,old.me,old.ini\nFD#07 = PCI,0,1F,0,0,FFFF,8086,lpc.fd,lpc.me,"
      "lpc.ini\n";
  UINT32 size = UINT32(text.size());
  EXPECT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(Switch().EnableMultiFd, 1);
  EXPECT_EQ(Bios(), u"lpc.fd");
  EXPECT_EQ(Me(), u"lpc.me");
  EXPECT_EQ(IniName(), u"lpc.ini");

  // With the flag off nothing is probed and the names stay.
  const size_t reads = bridge_.Accesses().size();
  text = "[MULTI_FD]\nFlag=0\n";
  size = UINT32(text.size());
  EXPECT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(Switch().EnableMultiFd, 0);
  EXPECT_EQ(bridge_.Accesses().size(), reads);
  EXPECT_EQ(Bios(), u"lpc.fd");
}

TEST_F(MultiFdTest, NothingIsProbedWhenDisabledOrUnmatched) {
  SetNames(u"old");
  // With the selection disabled it returns false without a single port access.
  EXPECT_FALSE(Select({{0, "IO,80,FF,5A,one.fd"}}, false));
  EXPECT_TRUE(cpu_io_.Accesses().empty());
  EXPECT_EQ(Bios(), u"old");

  // No entry holds: the names stay as they were.
  EXPECT_FALSE(Select({{0, "IO,80,FF,00,one.fd"}, {99, "ID,other,x.fd"}}));
  EXPECT_EQ(Bios(), u"old");
  EXPECT_EQ(Me(), u"old");
  EXPECT_EQ(IniName(), u"old");
}

TEST_F(MultiFdTest, ProbesWithoutTheirProtocolOrWithAFailedReadDoNotMatch) {
  // With failures set on CPU I/O the IO entry misses, and likewise the PCI entry with failures set
  // on the bridge. With both protocols removed the combined entry misses and no name is written.
  cpu_io_.failures = {0, 1};
  EXPECT_FALSE(Select({{0, "IO,80,FF,5A,io.fd"}}));
  bridge_.failures = {0, 1};
  EXPECT_FALSE(Select({{0, "PCI,0,1F,0,0,FFFF,8086,p.fd"}}));
  cpu_io_.Remove();
  bridge_.Remove();
  EXPECT_FALSE(Select({{0, "MPCIIO,2,PCI-0-1F-0-0-FFFF-8086,IO-80-FF-5A,b.fd"}}));
  EXPECT_EQ(Bios(), u"");
}

TEST_F(MultiFdTest, ConfigurationReadsGoToTheFirstRootBridge) {
  vp::PciExpress other_segment(platform_);
  // A second segment holds a different vendor at the same bus, device and function, so a read
  // through the second bridge would miss.
  other_segment.Add(0, 0x1F, 0, 0x1022, 0x790E);
  vp::PciRootBridge second(platform_, other_segment, 1);
  EXPECT_TRUE(Select({{0, "PCI,0,1F,0,0,FFFF,8086,p.fd"}}));
  EXPECT_TRUE(second.Accesses().empty());
  ASSERT_EQ(bridge_.Accesses().size(), 1u);
  const auto &read = bridge_.Accesses()[0];
  EXPECT_EQ(read.bus, 0);
  EXPECT_EQ(read.device, 0x1F);
  EXPECT_EQ(read.function, 0);
  EXPECT_EQ(read.offset, 0);
  // The read is one dword at offset 0, though the mask covers only its low 16 bits.
  EXPECT_EQ(read.width, 4);
}

TEST_F(MultiFdTest, RegisterReadStatuses) {
  auto *cpu_io_read = DRV(*driver_, CpuIoRead);
  auto *pci_io_read = DRV(*driver_, PciIoRead);
  struct Case {
    UINT8 width;
    EFI_STATUS status;
    UINT32 data;
    size_t ports_read;
  };
  // Port 0x82 and 0x83 have no device: they float high.
  const Case cases[] = {
      {1, EFI_SUCCESS, 0x5A, 1},       {2, EFI_SUCCESS, 0x815A, 2},     {4, EFI_SUCCESS, 0xFFFF815A, 4},
      {3, EFI_VOLUME_CORRUPTED, 0, 0}, {0, EFI_VOLUME_CORRUPTED, 0, 0},
  };
  // Widths 1, 2 and 4 read that many ports from 0x80 upward, one byte each, with the first port as
  // the low byte. That gives 0x5A, 0x815A, and 0xFFFF815A with the two floating ports. Widths 0
  // and 3 are refused before any read and leave data at 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.width));
    const size_t before = cpu_io_.Accesses().size();
    UINT32 data = 0;
    EXPECT_EQ(cpu_io_read(c.width, 0x80, &data), c.status);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(cpu_io_.Accesses().size() - before, c.ports_read);
  }
  UINT32 data = 0;
  EXPECT_EQ(pci_io_read(0, 0x1F, 0, 0, &data), EFI_SUCCESS);
  // The whole dword: device 0x2918 above vendor 0x8086.
  EXPECT_EQ(data, 0x29188086u);

  cpu_io_.failures = {0, 1};
  // Each failure gives its own status: EFI_UNSUPPORTED from a failing port read,
  // EFI_INVALID_PARAMETER from a failing configuration read, and EFI_LOAD_ERROR from either read
  // once its protocol is gone.
  EXPECT_EQ(cpu_io_read(1, 0x80, &data), EFI_UNSUPPORTED);
  bridge_.failures = {0, 1};
  EXPECT_EQ(pci_io_read(0, 0x1F, 0, 0, &data), EFI_INVALID_PARAMETER);
  cpu_io_.Remove();
  bridge_.Remove();
  EXPECT_EQ(cpu_io_read(1, 0x80, &data), EFI_LOAD_ERROR);
  EXPECT_EQ(pci_io_read(0, 0x1F, 0, 0, &data), EFI_LOAD_ERROR);
}

}  // namespace
