// devfwupd on the virtual platform: the update as the firmware loads it, the
// device protocol and the I2C host controller logic underneath it.
#include "devfwupd/devfwupd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/leak_guard.h"
#include "vplatform/devices/device_board.h"
#include "vplatform/platform.h"

namespace {

constexpr uint8_t kStateMark = 0x6D, kProgrammedMark = 0x6E;
constexpr uint16_t kStatus0 = 0x80F6, kStatus1 = 0x81F6;

using Event = vp::ExternalDevice::Event;

std::vector<uint8_t> MakeImage(uint8_t seed, std::array<uint8_t, 4> version) {
  std::vector<uint8_t> image(DEVICE_IMAGE_SIZE);
  uint32_t x = 0x9E3779B9u * (seed + 1);
  for (auto &b : image) {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  std::copy(version.begin(), version.end(), image.begin() + DEVICE_IMAGE_VERSION_OFFSET);
  return image;
}

bool IsBankStatus(uint16_t reg) { return reg == kStatus0 || reg == kStatus1; }

// One virtual PC with the updater's devices. Only one may exist at a time.
struct Rig {
  vp::Platform p;
  vp::DeviceBoard board{p};
};

class DevfwupdTest : public ::testing::Test {
 protected:
  DevfwupdTest() {
    // The device runs firmware 1.2.x, the flash holds 1.3.x.
    old_image_ = MakeImage(1, {1, 2, 0x40, 0x41});
    new_image_ = MakeImage(2, {1, 3, 0x50, 0x51});
    Fresh();
  }

  // A new platform; the device runs the old firmware unless `current`.
  Rig &Fresh(bool current = false) {
    rig_.reset();
    rig_ = std::make_unique<Rig>();
    start_ = test::PlatformUsage::Of(rig_->p);
    rig_->board.device.Memory() = current ? new_image_ : old_image_;
    memcpy(rig_->board.image, new_image_.data(), new_image_.size());
    return *rig_;
  }
  // The updater stays resident without an unload; what it may keep is the
  // TSC frequency table it publishes for later users. A run that ended in a
  // reset is exempt: the machine restarts.
  void TearDown() override {
    if (!p().Resets().empty() || !board().chipset.Resets().empty()) return;
    const EFI_GUID tsc_table = TSC_FREQUENCY_TABLE_GUID;
    void *table = p().FindConfigurationTable(tsc_table);
    auto block = p().FindAllocation(table);
    start_.ExpectBack(p(), table != nullptr && block && block->pool ? 1 : 0);
  }
  std::unique_ptr<vp::LoadedDriver> Load() {
    return rig_->p.Load(vp::ModulePath("devfwupd_host.so"), "DeviceUpdateEntry");
  }
  // A driver loaded while device and image agree, for calls of its parts.
  std::unique_ptr<vp::LoadedDriver> LoadIdle() {
    board().device.Memory() = new_image_;
    auto d = Load();
    EXPECT_EQ(d->EntryStatus(), EFI_SUCCESS);
    board().device.Memory() = old_image_;
    return d;
  }
  vp::Platform &p() { return rig_->p; }
  vp::DeviceBoard &board() { return rig_->board; }
  std::vector<const Event *> Events(Event::Kind kind) {
    std::vector<const Event *> out;
    for (const Event &e : board().device.Record())
      if (e.kind == kind) out.push_back(&e);
    return out;
  }

  std::vector<uint8_t> old_image_, new_image_;
  std::unique_ptr<Rig> rig_;
  test::PlatformUsage start_{};
};

// ------------------------------------------------------------- version check

TEST_F(DevfwupdTest, VersionComparisonUsesDeviceBytesZeroToTwoAgainstImageBytes) {
  struct Case {
    const char *name;
    std::array<uint8_t, 4> device;
    bool update;
  } cases[] = {
      // Image bytes 0x6DF2..0x6DF5 are 1, 3, 0x50, 0x51.
      {"equal", {1, 3, 0x51, 0x51}, false},
      {"image byte 0x6DF4 and device byte 3 ignored", {1, 3, 0x51, 0x99}, false},
      {"device byte 2 is not compared with 0x6DF4", {1, 3, 0x50, 0x51}, true},
      {"byte 0 differs", {2, 3, 0x51, 0x51}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh();
    board.device.reported_version = c.device;
    auto d = Load();
    EXPECT_EQ(d->DeadLooped(), c.update);
    EXPECT_EQ(board.device.AcceptedCommands(DEVICE_COMMAND_FINISH), c.update ? 1u : 0u);
    if (c.update) continue;
    EXPECT_EQ(d->EntryStatus(), EFI_SUCCESS);
    EXPECT_EQ(board.cmos.Byte(kStateMark), 0xAA);
    EXPECT_EQ(board.device.Writes(), 0u);
    EXPECT_TRUE(board.chipset.Resets().empty());
    EXPECT_NE(p.LocateProtocol(DEVICE_UPDATE_PROTOCOL_GUID), nullptr);  // stays resident
    EXPECT_EQ(p.OpenEvents(), 1u);                                      // exit-boot-services notification
  }
}

// --------------------------------------------------------------- full update

TEST_F(DevfwupdTest, FullUpdateProgramsTheDeviceAndResetsThePlatform) {
  constexpr uint32_t kResetConfigBefore = 0x000000A5;  // other bits the firmware set
  board().chipset.Pmc(0x48) = kResetConfigBefore;
  auto d = Load();
  ASSERT_TRUE(d->DeadLooped());
  EXPECT_EQ(board().device.Memory(), new_image_);
  EXPECT_TRUE(board().device.Finished());

  // Page commands: 256 erases then 256 programs, ascending, each started only
  // after the other bank reported done.
  std::vector<uint16_t> erases, programs;
  const Event *last_read = nullptr;
  for (const Event &e : board().device.Record()) {
    if (e.kind == Event::kRegRead) last_read = &e;
    if (e.kind != Event::kCommand || !e.accepted) continue;
    if (e.value == DEVICE_COMMAND_ERASE) erases.push_back(e.offset);
    if (e.value == DEVICE_COMMAND_PROGRAM) programs.push_back(e.offset);
    if (e.value == DEVICE_COMMAND_FINISH) continue;
    ASSERT_NE(last_read, nullptr);
    EXPECT_EQ(last_read->reg, e.bank == 0 ? kStatus1 : kStatus0);
    EXPECT_TRUE(last_read->value & 2);
  }
  ASSERT_EQ(erases.size(), 256u);
  ASSERT_EQ(programs.size(), 256u);
  for (uint16_t page = 0; page < 256; page++) {
    EXPECT_EQ(erases[page], page * 0x80);
    EXPECT_EQ(programs[page], page * 0x80);
  }

  // 1,024 block writes, page by page, at buffer offsets 0, 32, 64, 96 of the
  // bank that the page's program command then runs on.
  auto blocks = Events(Event::kBlockWrite);
  ASSERT_EQ(blocks.size(), 1024u);
  std::vector<const Event *> program_commands;
  for (const Event *e : Events(Event::kCommand))
    if (e->accepted && e->value == DEVICE_COMMAND_PROGRAM) program_commands.push_back(e);
  for (size_t i = 0; i < blocks.size(); i++) {
    size_t page = i / 4, block = i % 4;
    uint16_t bank = program_commands[page]->bank;
    ASSERT_EQ(blocks[i]->reg, DEVICE_PAGE_BUFFER + bank + 32 * block) << "block " << i;
    ASSERT_TRUE(
        std::equal(blocks[i]->data.begin(), blocks[i]->data.end(), new_image_.begin() + page * 128 + block * 32));
  }
  // Consecutive pages alternate between the banks.
  for (size_t page = 1; page < 256; page++) EXPECT_NE(program_commands[page]->bank, program_commands[page - 1]->bank);
  EXPECT_EQ(board().device.RegisterValue(DEVICE_FINAL_CONTROL), 3);

  // CMOS marks, each written with interrupts masked.
  ASSERT_EQ(board().cmos.Writes().size(), 2u);
  EXPECT_EQ(board().cmos.WritesOf(kStateMark, 0xAB), 1u);
  EXPECT_EQ(board().cmos.Byte(kProgrammedMark), 0xFF);
  for (const auto &w : board().cmos.Writes()) EXPECT_FALSE(w.interrupts_enabled);
  EXPECT_TRUE(p().InterruptsEnabled());

  // Reset through 0xCF9 with bit 20 of PMC +0x48 set, 800 ms after the finish.
  ASSERT_EQ(board().chipset.Resets().size(), 1u);
  const auto &reset = board().chipset.Resets()[0];
  EXPECT_EQ(reset.value, RESET_CONTROL_FULL_RESET);
  EXPECT_EQ(reset.reset_config, kResetConfigBefore | 0x100000);  // bit 20 added, the rest kept
  EXPECT_GE(reset.at_ns - Events(Event::kCommand).back()->at_ns, 800'000'000u);
  const auto &stalls = p().Stalls();
  ASSERT_GE(stalls.size(), 2u);
  EXPECT_EQ(stalls[stalls.size() - 2].microseconds, 400'000u);
  EXPECT_EQ(stalls.back().microseconds, 400'000u);

  // The load progress code 0xDA went to the display on controller 1 in one
  // transfer: 0x12 after a START, then the code and a STOP.
  ASSERT_EQ(board().progress.Transactions().size(), 1u);
  EXPECT_EQ(board().progress.Transactions()[0].bytes, (std::vector<uint8_t>{0x12, 0xDA}));
  EXPECT_TRUE(board().progress.Transactions()[0].stopped);
  EXPECT_EQ(board().i2c[1].Commands(), (std::vector<uint32_t>{0x412, 0x2DA}));

  // Nothing went astray and no configuration write hit an enabled controller.
  EXPECT_TRUE(p().UnclaimedIo().empty());
  EXPECT_TRUE(p().UnclaimedMmio().empty());
  EXPECT_TRUE(board().i2c.StrayAccesses().empty());
  EXPECT_EQ(board().i2c[0].IgnoredWrites() + board().i2c[1].IgnoredWrites(), 0u);
  EXPECT_EQ(board().i2c[0].Aborts(), 0u);
}

// ProgramDevice cannot be faster than its floor: the 1,024 stalls after the
// block writes, the waits the device asked for (each 1 ms stall after a busy
// answer) and the time its bytes take on the 400 kHz bus. What the driver
// adds on top (register accesses, set-up, polling slack) stays within 5 %.
TEST_F(DevfwupdTest, ProgrammingTakesNoMoreThanItsFloorOfStallsWaitsAndBusTime) {
  auto d = LoadIdle();
  auto &bus = board().i2c[0];
  p().AdvanceNs(100'000);  // the load's last STOP
  size_t stalls_before = p().Stalls().size();
  size_t busy_answers_before = board().device.BusyAnswers();
  uint64_t start = p().NowNs(), bus_before = bus.BusyNs();
  EFI_STATUS result = 1;
  ASSERT_TRUE(d->Run([&] { result = DRV(*d, ProgramDevice)(board().image); }));
  ASSERT_EQ(result, EFI_SUCCESS);
  uint64_t duration = p().NowNs() - start;
  uint64_t bus_ns = bus.BusyNs() - bus_before;
  EXPECT_EQ(bus.BitNs(), 2'500u);  // 400 kHz

  uint64_t stall_ns = 0;
  size_t stalls = p().Stalls().size() - stalls_before;
  for (size_t i = stalls_before; i < p().Stalls().size(); i++) {
    EXPECT_EQ(p().Stalls()[i].microseconds, 1000u);
    stall_ns += p().Stalls()[i].microseconds * 1000;
  }
  const size_t block_stalls = 1024;
  size_t wait_stalls = stalls - block_stalls;
  EXPECT_LE(wait_stalls, board().device.BusyAnswers() - busy_answers_before);  // each answered "busy"
  uint64_t floor = stall_ns + bus_ns;
  EXPECT_GE(duration, floor - 1'000'000);  // a read's closing STOP may run into a stall
  EXPECT_LE(duration, floor + floor / 20);

  char report[200];
  std::snprintf(report, sizeof report,
                "ProgramDevice virtual time %.1f ms, floor %.1f ms (block stalls %zu ms, device waits %zu ms, bus "
                "%.1f ms): %.4fx",
                duration / 1e6, floor / 1e6, block_stalls, wait_stalls, bus_ns / 1e6, double(duration) / floor);
  RecordProperty("virtual_duration_ms", std::to_string(duration / 1000000));
  RecordProperty("ratio_to_floor", std::to_string(double(duration) / floor));
  std::printf("%s\n", report);
}

// The device's register traffic as text: "rF01C " for a read, "w80F7=11 "
// for a write; repeated reads of one register (polling) appear once.
std::string RegisterTraffic(const std::vector<Event> &record, size_t first) {
  std::string out, last;
  for (size_t i = first; i < record.size(); i++) {
    const Event &e = record[i];
    char text[16];
    if (e.kind == Event::kRegRead) {
      std::snprintf(text, sizeof text, "r%04X ", e.reg);
    } else if (e.kind == Event::kRegWrite) {
      std::snprintf(text, sizeof text, "w%04X=%02X ", e.reg, e.value);
    } else {
      continue;
    }
    if (text[0] == 'r' && last == text) continue;
    out += last = text;
  }
  return out;
}

TEST_F(DevfwupdTest, ProgramDeviceDrivesTheRegistersInOrder) {
  auto d = LoadIdle();
  size_t first = board().device.Record().size();
  EFI_STATUS result = 1;
  ASSERT_TRUE(d->Run([&] { result = DRV(*d, ProgramDevice)(board().image); }));
  ASSERT_EQ(result, EFI_SUCCESS);
  std::string traffic = RegisterTraffic(board().device.Record(), first);
  const std::string head =
      "rF01C rF01D "                                   // chip identity
      "wFE80=48 wFE81=03 wF010=01 wFE80=48 wFE81=03 "  // key, programming mode, key
      "rF012 wF012=01 wF011=00 wF010=00 rF012 "        // halt, release, wait for ready
      "r80F6 "                                         // page 0: bank 0 is free
      "w80F7=11 w80F3=00 w80F4=00 w80F5=80 w80F0=00 w80F1=00 w80F2=00 "
      "r81F6 w80F6=00 "  // the other bank is done: start
      "r80F6 r81F6 "     // page 1: bank 0 busy, bank 1 free
      "w81F7=11 w81F3=00 w81F4=00 w81F5=80 w81F0=00 w81F1=00 w81F2=80 "
      "r80F6 w81F6=00 ";
  const std::string tail =
      "w81F7=20 w81F3=00 w81F4=00 w81F5=80 w81F0=00 w81F1=7F w81F2=80 "  // last page
      "r80F6 w81F6=00 w81F6=00 "                                         // its start, then the step's closing write
      "r80F6 r81F6 wFD12=03 w80F7=80 w80F6=00 ";                         // finish on the free bank once both are done
  ASSERT_GE(traffic.size(), head.size() + tail.size());
  EXPECT_EQ(traffic.substr(0, head.size()), head);
  EXPECT_EQ(traffic.substr(traffic.size() - tail.size()), tail);
}

TEST_F(DevfwupdTest, ReadyBitThatNeverSetsDelaysTheEraseByHundredMilliseconds) {
  auto d = LoadIdle();
  board().device.ready_never = true;
  size_t stalls_before = p().Stalls().size();
  d->Run([&] { DRV(*d, ProgramDevice)(board().image); });
  auto commands = Events(Event::kCommand);
  ASSERT_FALSE(commands.empty());
  // The sequence goes on: the first erase command follows 100 waits of 1 ms.
  EXPECT_EQ(commands[0]->value, DEVICE_COMMAND_ERASE);
  size_t waits = 0;
  for (size_t i = stalls_before; i < p().Stalls().size() && p().Stalls()[i].at_ns < commands[0]->at_ns; i++) waits++;
  EXPECT_EQ(waits, 100u);
}

// ---------------------------------------------------------- attempts, errors

TEST_F(DevfwupdTest, FailedFirstAttemptIsRetried) {
  // The device refuses the status write that closes the program phase of the
  // first attempt: ProgramDevice gives 4, the second attempt succeeds.
  auto &device = board().device;
  device.refuse_select = [&](uint16_t reg) {
    return IsBankStatus(reg) && board().cmos.WritesOf(kStateMark, 0xAB) == 1 &&
           device.AcceptedCommands(DEVICE_COMMAND_PROGRAM) == 256;
  };
  auto d = Load();
  ASSERT_TRUE(d->DeadLooped());
  EXPECT_EQ(board().cmos.WritesOf(kStateMark, 0xAB), 2u);
  EXPECT_EQ(board().cmos.Byte(kProgrammedMark), 0xFF);
  EXPECT_EQ(device.AcceptedCommands(DEVICE_COMMAND_ERASE), 512u);
  EXPECT_EQ(device.AcceptedCommands(DEVICE_COMMAND_FINISH), 1u);
  EXPECT_EQ(device.Memory(), new_image_);
  EXPECT_EQ(board().chipset.Resets().size(), 1u);
}

TEST_F(DevfwupdTest, ThreeFailedAttemptsReturnTheLastResultWithoutReset) {
  struct Case {
    const char *name;
    std::function<void(vp::ExternalDevice &)> fault;
    EFI_STATUS result;
    bool device_written;
  } cases[] = {
      {"foreign chip", [](vp::ExternalDevice &d) { d.chip_id = 0x3731; }, PROGRAM_BAD_CHIP_ID, false},
      {"absent device", [](vp::ExternalDevice &d) { d.present = false; }, PROGRAM_BAD_CHIP_ID, false},
      {"erase command refused",
       [](vp::ExternalDevice &d) { d.refuse_select = [](uint16_t r) { return r == DEVICE_BANK_COMMAND; }; },
       PROGRAM_ERASE_FAILED, true},
      {"start of the last page's erase refused",
       [](vp::ExternalDevice &d) {
         d.refuse_select = [&d](uint16_t r) {
           return IsBankStatus(r) && d.RegisterValue(r + 1) == DEVICE_COMMAND_ERASE && d.RegisterValue(r - 5) == 0x7F &&
                  d.RegisterValue(r - 4) == 0x80;
         };
       },
       PROGRAM_ERASE_FAILED, true},
      {"closing write of the program step refused",
       [](vp::ExternalDevice &d) {
         d.refuse_select = [&d](uint16_t r) {
           const Event &last = d.Record().back();  // the last page's program command
           return IsBankStatus(r) && last.kind == Event::kCommand && last.value == DEVICE_COMMAND_PROGRAM &&
                  last.offset == 0x7F80;
         };
       },
       PROGRAM_PROGRAM_FAILED, true},
      {"finish refused",
       [](vp::ExternalDevice &d) {
         d.refuse_select = [&d](uint16_t r) {
           return IsBankStatus(r) && d.RegisterValue(r + 1) == DEVICE_COMMAND_FINISH;
         };
       },
       PROGRAM_FINISH_FAILED, true},
      {"control value refused",
       [](vp::ExternalDevice &d) {
         d.refuse_value = [](uint16_t r, uint8_t v) { return r == DEVICE_CONTROL_0 && v == 1; };
       },
       EFI_DEVICE_ERROR, true},
      {"control write refused",
       [](vp::ExternalDevice &d) { d.refuse_select = [](uint16_t r) { return r == DEVICE_CONTROL_0; }; },
       EFI_DEVICE_ERROR, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh();
    c.fault(board.device);
    auto d = Load();
    ASSERT_FALSE(d->DeadLooped());
    EXPECT_EQ(d->EntryStatus(), c.result);
    EXPECT_EQ(board.cmos.WritesOf(kStateMark, 0xAB), 3u);
    EXPECT_EQ(board.cmos.Byte(kStateMark), 0xAB);
    EXPECT_EQ(board.cmos.Byte(kProgrammedMark), 0);
    EXPECT_TRUE(board.chipset.Resets().empty());
    EXPECT_EQ(board.device.Writes() != 0, c.device_written);
    EXPECT_FALSE(board.device.Finished());
    // Small positive codes are warnings: the driver stays with its protocol
    // and notification. A failed entry leaves nothing behind.
    bool error = EFI_ERROR(c.result);
    EXPECT_EQ(p.LocateProtocol(DEVICE_UPDATE_PROTOCOL_GUID) != nullptr, !error);
    EXPECT_EQ(p.OpenEvents(), error ? 0u : 1u);
  }
}

// Controller 0 decodes memory but the firmware assigned it no BAR: every
// set-up, not only the first, finds it not ready and no register is driven
// at address 0.
TEST_F(DevfwupdTest, UpdateOnAControllerWithoutBarEndsWithoutTouchingAddressZero) {
  board().i2c.Function(0).Set(0x04, 2, 0x6);
  auto d = Load();
  ASSERT_FALSE(d->DeadLooped());
  EXPECT_EQ(d->EntryStatus(), PROGRAM_BAD_CHIP_ID);
  EXPECT_TRUE(p().UnclaimedMmio().empty());
  EXPECT_TRUE(board().i2c.StrayAccesses().empty());
  EXPECT_EQ(d->Var<I2C_HOST>("gI2cHost")->CurrentBase, 0u);
  EXPECT_TRUE(board().device.Record().empty());
}

TEST_F(DevfwupdTest, UnansweredVersionQueryCountsAsDifference) {
  // Broken running firmware: 0x70 does not answer, the register interface does.
  board().device.Memory() = new_image_;
  board().device.answers_version = false;
  auto d = Load();
  ASSERT_TRUE(d->DeadLooped());
  EXPECT_EQ(board().device.Memory(), new_image_);
  EXPECT_EQ(board().device.AcceptedCommands(DEVICE_COMMAND_FINISH), 1u);
  EXPECT_EQ(board().chipset.Resets().size(), 1u);
}

TEST_F(DevfwupdTest, UpdateCanBeCalledAgainThroughTheProtocol) {
  auto d = LoadIdle();
  auto *protocol = static_cast<DEVICE_UPDATE_PROTOCOL *>(p().LocateProtocol(DEVICE_UPDATE_PROTOCOL_GUID));
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(p().HandleProtocol(d->ImageHandle(), DEVICE_UPDATE_PROTOCOL_GUID), protocol);
  EXPECT_FALSE(d->Run([&] { protocol->Update(); }));
  EXPECT_TRUE(d->DeadLooped());
  EXPECT_EQ(board().device.Memory(), new_image_);
}

// ------------------------------------------------------------ device access

// A slow device (page commands of 150 ms, longer than the 100 ms wait for the
// other bank) leaves both banks busy at some pages: the page then stays on
// the bank of the page before it, or on bank 0 for the first page of a loop.
TEST_F(DevfwupdTest, PageWithoutAFreeBankKeepsThePreviousPagesBank) {
  auto d = LoadIdle();
  board().device.erase_ns = board().device.program_ns = 150'000'000;
  size_t first = board().device.Record().size();
  EFI_STATUS result = 1;
  ASSERT_TRUE(d->Run([&] { result = DRV(*d, ProgramDevice)(board().image); }));
  EXPECT_EQ(result, EFI_SUCCESS);  // only the closing writes' delivery counts

  const auto &record = board().device.Record();
  for (uint8_t command : {DEVICE_COMMAND_ERASE, DEVICE_COMMAND_PROGRAM}) {
    SCOPED_TRACE(command == DEVICE_COMMAND_ERASE ? "erase" : "program");
    uint16_t previous = DEVICE_BANK_0;
    size_t pages = 0, none_free = 0;
    const Event *status0 = nullptr, *status1 = nullptr;  // SelectBank's reads before the page
    for (size_t i = first; i < record.size(); i++) {
      const Event &e = record[i];
      if (e.kind == Event::kRegRead && IsBankStatus(e.reg)) (e.reg == kStatus0 ? status0 : status1) = &e;
      if (e.kind == Event::kRegRead && !IsBankStatus(e.reg)) status0 = status1 = nullptr;
      if (e.kind != Event::kRegWrite || (e.reg & 0xFEFF) != DEVICE_BANK_COMMAND || e.value != command) continue;
      uint16_t bank = e.reg & 0x100;
      uint16_t expected = previous;
      if (status0 && (status0->value & 0xF) == 2) {
        expected = DEVICE_BANK_0;
      } else if (status1 && (status1->value & 0xF) == 2) {
        expected = DEVICE_BANK_1;
      } else {
        none_free++;
      }
      EXPECT_EQ(bank, expected) << "page " << pages;
      previous = bank;
      pages++;
      status0 = status1 = nullptr;
    }
    EXPECT_EQ(pages, 256u);
    EXPECT_GT(none_free, 0u);
  }
}

TEST_F(DevfwupdTest, ControlBitIsSetOnTheValueReadBack) {
  struct Case {
    uint8_t before, written;
  } cases[] = {{0x00, 0x01}, {0x84, 0x85}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "0xF012 = " << int(c.before));
    Fresh();
    board().device.PresetRegister(DEVICE_CONTROL_READY, c.before);
    auto d = LoadIdle();
    d->Run([&] { DRV(*d, ProgramDevice)(board().image); });
    const Event *write = nullptr;
    for (const Event &e : board().device.Record())
      if (!write && e.kind == Event::kRegWrite && e.reg == DEVICE_CONTROL_READY) write = &e;
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->value, c.written);
  }
}

TEST_F(DevfwupdTest, SelectBankTakesTheFirstFreeBank) {
  struct Case {
    std::optional<uint8_t> status0, status1;
    UINTN result;
    uint16_t bank;
  } cases[] = {
      {0x12, 0x02, 0, DEVICE_BANK_0},          // low nibble 2 is free, whatever the high one
      {0x03, 0x02, 0, DEVICE_BANK_1},          // bit 1 alone is not free
      {0x01, 0x01, 7, 0xBEEF},                 // none free: the bank is left alone
      {std::nullopt, 0x01, 0, DEVICE_BANK_0},  // both idle
  };
  auto d = LoadIdle();
  for (const Case &c : cases) {
    board().device.forced_status = {c.status0, c.status1};
    uint16_t bank = 0xBEEF;
    UINTN result = DRV(*d, SelectBank)(&bank);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bank, c.bank);
  }
}

TEST_F(DevfwupdTest, WaitRegisterPollsHundredTimesAMillisecondApart) {
  struct Case {
    bool ready_never;
    uint64_t ready_delay_ns;
    UINTN result;
    size_t stalls;
  } cases[] = {
      // Each read takes about 0.2 ms on the bus: the third, at about 2.6 ms,
      // finds the bit set.
      {false, 2'500'000, 0, 2},
      {true, 0, WAIT_REGISTER_TIMEOUT, 100},
  };
  auto d = LoadIdle();
  for (const Case &c : cases) {
    board().device.ready_never = c.ready_never;
    board().device.ready_delay_ns = c.ready_delay_ns;
    // Ask for programming mode so that the ready bit starts its delay.
    d->Run([&] {
      DRV(*d, DeviceRegWrite)(DEVICE_KEY_REGISTER_1, 0x48);
      DRV(*d, DeviceRegWrite)(DEVICE_KEY_REGISTER_2, 0x03);
      DRV(*d, DeviceRegWrite)(DEVICE_CONTROL_0, 1);
      DRV(*d, DeviceRegWrite)(DEVICE_CONTROL_READY, 1);
    });
    size_t before = p().Stalls().size();
    EXPECT_EQ(DRV(*d, WaitRegister)(DEVICE_CONTROL_READY, 2, 2), c.result);
    EXPECT_EQ(p().Stalls().size() - before, c.stalls);
    for (size_t i = before; i < p().Stalls().size(); i++) EXPECT_EQ(p().Stalls()[i].microseconds, 1000u);
  }
}

// ----------------------------------------------------------- I2C controllers

TEST_F(DevfwupdTest, ReadQueuesRestartAndStopAroundTheBytes) {
  auto d = LoadIdle();
  board().device.reported_version = std::array<uint8_t, 4>{9, 8, 7, 6};
  size_t first = board().i2c[0].Commands().size();
  uint8_t version[4] = {};
  ASSERT_EQ(DRV(*d, ReadDeviceVersion)(version), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(version, version + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
  std::vector<uint32_t> commands(board().i2c[0].Commands().begin() + first, board().i2c[0].Commands().end());
  EXPECT_EQ(commands, (std::vector<uint32_t>{0x402, 0x251, 0x401, 0x500, 0x100, 0x100, 0x300}));
}

TEST_F(DevfwupdTest, DataCommandFlagsOfEachInstance) {
  struct Case {
    const char *name;
    bool progress_instance;
    bool read;
    std::vector<uint8_t> bytes;  // written; for a read, as many bytes are read
    BOOLEAN stop, restart;       // the updater: stop = not kept open, restart always
    std::vector<uint32_t> commands;
  } cases[] = {
      {"one byte", false, false, {0xAA}, TRUE, TRUE, {0x6AA}},
      {"one byte kept open", false, false, {0xAA}, FALSE, TRUE, {0x4AA}},
      {"three bytes", false, false, {0xAA, 0xBB, 0xCC}, TRUE, TRUE, {0x4AA, 0x0BB, 0x2CC}},
      {"three bytes kept open", false, false, {0xAA, 0xBB, 0xCC}, FALSE, TRUE, {0x4AA, 0x0BB, 0x0CC}},
      {"read of one byte", false, true, {0}, TRUE, TRUE, {0x700}},
      {"read of two bytes", false, true, {0, 0}, TRUE, TRUE, {0x500, 0x300}},
      {"progress: STOP and repeated START", true, false, {0xAA, 0xBB}, TRUE, TRUE, {0x6AA, 0x6BB}},
      {"progress: STOP", true, false, {0xAA, 0xBB}, TRUE, FALSE, {0x2AA, 0x2BB}},
      {"progress: repeated START", true, false, {0xAA, 0xBB}, FALSE, TRUE, {0x4AA, 0x4BB}},
  };
  auto d = LoadIdle();
  vp::I2cRecorder target;
  auto &controller = board().i2c[0];
  controller.Attach(0x50, &target);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.bytes;
    size_t first = controller.Commands().size();
    if (c.read) {
      const uint8_t command = 0x81;
      ASSERT_EQ(DRV(*d, I2cBusWrite)(0, 0x50, 1, &command, TRUE), EFI_SUCCESS);
      first = controller.Commands().size();
      EXPECT_EQ(DRV(*d, I2cBusRead)(0, 0x50, bytes.size(), bytes.data()), EFI_SUCCESS);
    } else if (c.progress_instance) {
      EXPECT_EQ(DRV(*d, I2cHostWrite)(d->Var<I2C_HOST>("gProgressI2cHost"), 0, 0x50, bytes.size(), bytes.data(), c.stop,
                                      c.restart),
                EFI_SUCCESS);
    } else {
      EXPECT_EQ(DRV(*d, I2cBusWrite)(0, 0x50, bytes.size(), bytes.data(), !c.stop), EFI_SUCCESS);
    }
    EXPECT_EQ(std::vector<uint32_t>(controller.Commands().begin() + first, controller.Commands().end()), c.commands);
  }
}

TEST_F(DevfwupdTest, RegisterReadSelectsWithStopThenReadsAfterAnOpenCommand) {
  auto d = LoadIdle();
  auto &controller = board().i2c[0];
  size_t first = controller.Commands().size();
  UINT8 value = 0;
  ASSERT_EQ(DRV(*d, DeviceRegRead)(DEVICE_CHIP_ID_HIGH, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x37);
  // Select 00 F0 1C ended by STOP; 81 kept open; one read with repeated
  // START and STOP.
  EXPECT_EQ(std::vector<uint32_t>(controller.Commands().begin() + first, controller.Commands().end()),
            (std::vector<uint32_t>{0x400, 0x0F0, 0x21C, 0x481, 0x700}));
}

// The device answers a read only as the repeated START after its open read
// command; after a STOP it refuses the read address, and the read reports
// that refusal as soon as it shows.
TEST_F(DevfwupdTest, ReadAfterAStopIsRefusedWithDeviceError) {
  auto d = LoadIdle();
  auto &controller = board().i2c[0];
  const uint8_t read_command[] = {0x81};
  ASSERT_EQ(DRV(*d, I2cBusWrite)(0, 0x60, 1, read_command, FALSE), EFI_SUCCESS);  // with STOP
  size_t aborts = controller.Aborts();
  uint8_t value = 0x77;
  uint64_t start = p().NowNs();
  EXPECT_EQ(DRV(*d, I2cBusRead)(0, 0x60, 1, &value), EFI_DEVICE_ERROR);
  EXPECT_LT(p().NowNs() - start, 20 * controller.BitNs());
  EXPECT_EQ(value, 0x77);
  EXPECT_EQ(controller.Aborts(), aborts + 1);
  EXPECT_EQ(controller.Accesses().back().offset, 0x54u);
}

TEST_F(DevfwupdTest, HeldBusEndsConfirmationAndReadInErrorsAfterTheirBound) {
  struct Case {
    const char *name;
    size_t queued;  // bytes written kept open before the held bus is noticed
    bool read;
  } cases[] = {
      // A write's bytes never leave: its confirmation gives up.
      {"write never confirmed", 0, false},
      // The transmit FIFO is full: a read cannot queue its command.
      {"read finds the transmit FIFO full", vp::I2cController::kFifoDepth, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(true);
    auto d = Load();
    auto &controller = board().i2c[0];
    p().AdvanceNs(100'000);
    controller.HoldBus(true);
    std::vector<uint8_t> fill(c.queued, 0x5A);
    if (c.queued) ASSERT_EQ(DRV(*d, I2cBusWrite)(0, 0x60, fill.size(), fill.data(), TRUE), EFI_SUCCESS);
    const uint8_t select[] = {0x00, 0xF0, 0x1C};
    uint8_t value = 0x77;
    uint64_t start = p().NowNs();
    EFI_STATUS status =
        c.read ? DRV(*d, I2cBusRead)(0, 0x60, 1, &value) : DRV(*d, I2cBusWrite)(0, 0x60, 3, select, FALSE);
    uint64_t duration = p().NowNs() - start;
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(value, 0x77);
    EXPECT_GE(duration, 20'000'000u);
    EXPECT_LT(duration, 30'000'000u);
  }
}

TEST_F(DevfwupdTest, TenBitAddressSetsTheTenBitTargetFlag) {
  auto d = LoadIdle();
  vp::I2cRecorder ten_bit;
  board().i2c[0].Attach(0x2A5, &ten_bit);
  const uint8_t bytes[] = {0xAB, 0xCD};
  ASSERT_EQ(DRV(*d, I2cBusWrite)(0, 0x2A5, 2, bytes, FALSE), EFI_SUCCESS);
  EXPECT_EQ(board().i2c[0].Register(0x04), 0x12A5u);
  ASSERT_EQ(ten_bit.Transactions().size(), 1u);
  EXPECT_EQ(ten_bit.Transactions()[0].bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_TRUE(ten_bit.Transactions()[0].stopped);
  // Back to a 7-bit address.
  const uint8_t select[] = {0x00, 0xF0, 0x10};
  EXPECT_EQ(DRV(*d, I2cBusWrite)(0, 0x60, 3, select, FALSE), EFI_SUCCESS);
  EXPECT_EQ(board().i2c[0].Register(0x04), 0x60u);
}

TEST_F(DevfwupdTest, TransmitAbortEndsTheWriteAtOnce) {
  auto d = LoadIdle();
  auto &controller = board().i2c[0];
  size_t commands = controller.Commands().size();
  controller.ClearAccesses();
  // Nobody answers at 0x33. The refusal shows once the address was on the
  // bus (START and 9 bits); bytes are queued faster than that, so a long
  // write sees it between two of its bytes and stops queueing.
  std::vector<uint8_t> bytes(40, 0x5A);
  p().AdvanceNs(100'000);  // the STOP of the load's last read
  uint64_t start = p().NowNs(), busy = controller.BusyNs();
  EXPECT_EQ(DRV(*d, I2cBusWrite)(0, 0x33, bytes.size(), bytes.data(), FALSE), EFI_DEVICE_ERROR);
  EXPECT_LT(p().NowNs() - start, 40 * controller.BitNs());
  EXPECT_LT(controller.Commands().size() - commands, bytes.size());
  EXPECT_EQ(controller.BusyNs() - busy, 10 * controller.BitNs());  // nothing after the address
  EXPECT_EQ(controller.Aborts(), 1u);
  EXPECT_FALSE(controller.Accesses().back().write);
  EXPECT_EQ(controller.Accesses().back().offset, 0x54u);  // abort cleared
  const uint8_t select[] = {0x00, 0xF0, 0x10};
  EXPECT_EQ(DRV(*d, I2cBusWrite)(0, 0x60, 3, select, FALSE), EFI_SUCCESS);  // the bus works again
  EXPECT_EQ(controller.Aborts(), 1u);
}

TEST_F(DevfwupdTest, HeldBusEndsInErrorsNotHangs) {
  auto d = LoadIdle();
  auto &controller = board().i2c[0];
  // A read whose byte never arrives ends with a timeout, not with success.
  const uint8_t read_command[] = {0x81};
  ASSERT_EQ(DRV(*d, I2cBusWrite)(0, 0x60, 1, read_command, TRUE), EFI_SUCCESS);
  controller.HoldBus(true);
  uint8_t value = 0x77;
  EXPECT_EQ(DRV(*d, I2cBusRead)(0, 0x60, 1, &value), EFI_TIMEOUT);
  EXPECT_EQ(value, 0x77);
  // A write that finds the transmit FIFO full for good fails after a bounded
  // wait.
  size_t queued = controller.Commands().size();
  std::vector<uint8_t> bytes(100, 0x5A);
  uint64_t start = p().NowNs();
  EXPECT_EQ(DRV(*d, I2cBusWrite)(0, 0x60, bytes.size(), bytes.data(), FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(controller.Commands().size() - queued, vp::I2cController::kFifoDepth - 1);
  EXPECT_GE(p().NowNs() - start, 20'000'000u);
  EXPECT_LT(p().NowNs() - start, 100'000'000u);
}

TEST_F(DevfwupdTest, SetUpForTheSameControllerAndAddressTouchesNothing) {
  board().InstallNvs();
  uint64_t bar = 0xFE910000;
  memcpy(board().nvs_area + 0x1D0, &bar, 8);
  auto d = LoadIdle();
  ASSERT_EQ(DRV(*d, I2cBusSetup)(0, 0x60), EFI_SUCCESS);
  board().i2c[0].ClearAccesses();
  board().pcie.ClearAccesses();
  EXPECT_EQ(DRV(*d, I2cBusSetup)(0, 0x60), EFI_SUCCESS);
  EXPECT_TRUE(board().i2c[0].Accesses().empty());
  EXPECT_TRUE(board().pcie.Accesses().empty());
}

TEST_F(DevfwupdTest, RepeatedSetUpRewritesTheTargetOnlyOnTheProgressInstance) {
  struct Case {
    const char *name;
    bool progress_instance;
    std::vector<uint32_t> writes;  // controller register writes of the second set-up
  } cases[] = {
      {"updater: cached", false, {}},
      {"progress code: written every time", true, {0x04}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh(true);
    board.InstallNvs();
    uint64_t bar = 0xFE910000;  // controller 0 as the firmware recorded it
    memcpy(board.nvs_area + 0x1D0, &bar, 8);
    auto d = Load();
    auto *host = c.progress_instance ? d->Var<I2C_HOST>("gProgressI2cHost") : d->Var<I2C_HOST>("gI2cHost");
    ASSERT_EQ(DRV(*d, I2cHostSetup)(host, 0, 0x50), EFI_SUCCESS);
    board.i2c[0].ClearAccesses();
    ASSERT_EQ(DRV(*d, I2cHostSetup)(host, 0, 0x50), EFI_SUCCESS);
    std::vector<uint32_t> writes;
    for (const auto &a : board.i2c[0].Accesses()) {
      if (a.write) writes.push_back(a.offset);
      if (a.write) EXPECT_EQ(a.value, 0x50u);
    }
    EXPECT_EQ(writes, c.writes);
  }
}

TEST_F(DevfwupdTest, SetUpRefusesControllersAndAddressesOutOfRange) {
  struct Case {
    bool progress_instance;
    UINTN controller;
    UINT16 address;
    EFI_STATUS status;
  } cases[] = {
      {false, 6, 0x3FF, EFI_SUCCESS}, {false, 7, 0x50, EFI_INVALID_PARAMETER}, {false, 0, 0x400, EFI_INVALID_PARAMETER},
      {true, 4, 0x50, EFI_SUCCESS},   {true, 5, 0x50, EFI_INVALID_PARAMETER},  {true, 1, 0x400, EFI_INVALID_PARAMETER},
  };
  auto d = LoadIdle();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.progress_instance ? "progress" : "updater") << " controller " << c.controller
                                    << " address " << c.address);
    auto *host = c.progress_instance ? d->Var<I2C_HOST>("gProgressI2cHost") : d->Var<I2C_HOST>("gI2cHost");
    EXPECT_EQ(DRV(*d, I2cHostSetup)(host, c.controller, c.address), c.status);
  }
}

TEST_F(DevfwupdTest, ControllerTableGivesEachControllerItsFunctionBarsNvsSlotAndDisableBit) {
  const uint16_t nvs_offsets[] = {0x1D0, 0x1E0, 0x1F0, 0x200, 0x210, 0x220, 0x230};
  for (int c = 0; c < 7; c++) {
    SCOPED_TRACE(testing::Message() << "controller " << c);
    auto &[p, board] = Fresh(true);
    auto d = Load();
    const uint32_t disable_bit = 1u << (25 + c);
    board.chipset.Pmc(0x34) = disable_bit;
    EXPECT_EQ(DRV(*d, EnableController)(c), EFI_NOT_READY);
    board.chipset.Pmc(0x34) = 0xFE000000u & ~disable_bit;  // every other controller switched off
    ASSERT_EQ(DRV(*d, EnableController)(c), EFI_SUCCESS);
    EXPECT_EQ(board.i2c.Function(c).Get(0x10, 4), 0xFE910000u + 0x10000u * c);
    EXPECT_EQ(board.i2c.Function(c).Get(0x14, 4), 0xFE918000u + 0x10000u * c);
    EXPECT_TRUE(board.i2c[c].OutOfReset());
    board.i2c.Function(c).hidden = true;
    board.InstallNvs();
    const uint64_t nvs_bar = 0xFE9F0000;
    memcpy(board.nvs_area + nvs_offsets[c], &nvs_bar, 8);
    EXPECT_EQ(DRV(*d, GetControllerBar)(c), nvs_bar);
  }
}

TEST_F(DevfwupdTest, ProgressCodeFaultsEndTheTransferWithoutHanging) {
  struct Case {
    const char *name;
    bool display_absent, bus_held;
    std::vector<uint32_t> commands;
    size_t cleared_aborts;
    uint64_t min_ns, max_ns;
    uint64_t bus_bits;  // bits that went on the bus
  } cases[] = {
      // The prefix leaves the FIFO at once, before its address is refused on
      // the bus: the code byte is queued, then flushed by the abort that the
      // second write sees and clears.
      {"display absent", true, false, {0x412, 0x2DA}, 1, 0, 100'000, 10},
      // Each write waits for its byte to leave, at most 1,024 times 2 us.
      {"bus held", false, true, {0x412, 0x2DA}, 0, 2 * 1024 * 2'000, 2 * 1024 * 3'000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(true);
    auto d = Load();
    auto &controller = board().i2c[1];
    if (c.display_absent) controller.Attach(0x40, nullptr);
    controller.HoldBus(c.bus_held);
    controller.ClearAccesses();
    size_t first = controller.Commands().size();
    uint64_t start = p().NowNs(), busy = controller.BusyNs();
    DRV(*d, SendProgressCode)(0xDA);
    uint64_t duration = p().NowNs() - start;
    p().AdvanceNs(1'000'000);
    EXPECT_EQ(controller.BusyNs() - busy, c.bus_bits * controller.BitNs());
    EXPECT_EQ(std::vector<uint32_t>(controller.Commands().begin() + first, controller.Commands().end()), c.commands);
    size_t cleared = 0;
    for (const auto &a : controller.Accesses()) cleared += !a.write && a.offset == 0x54 && a.value == 1;
    EXPECT_EQ(cleared, c.cleared_aborts);
    EXPECT_GE(duration, c.min_ns);
    EXPECT_LE(duration, c.max_ns);
  }
}

TEST_F(DevfwupdTest, SetUpWaitsForTheControllerEndWithinTheirBound) {
  struct Case {
    const char *name;
    bool busy;          // the firmware left a transfer on a held bus
    bool enabled;       // the firmware left the controller enabled
    bool status_stuck;  // the enable status never follows
    EFI_STATUS status;
  } cases[] = {
      // The master never goes idle: set-up gives up before disabling it.
      {"master active never clears", true, true, false, EFI_DEVICE_ERROR},
      // The outcome of the enable-status waits is not used.
      {"enable status stuck at 1", false, true, true, EFI_SUCCESS},
      {"enable status stuck at 0", false, false, true, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(true);
    auto d = Load();
    const int controller = 2;
    auto &bus = board().i2c[controller];
    board().i2c.FirmwareSetUp(controller, 0xFE930000, 0xFE938000);
    bus.Write(0x00, 0x65);
    if (c.enabled) bus.Write(0x6C, 1);
    p().AdvanceNs(1'000'000);
    bus.enable_status_stuck = c.status_stuck;
    if (c.busy) {
      bus.HoldBus(true);
      bus.Write(0x10, 0x412);
    }
    bus.ClearAccesses();
    uint64_t start = p().NowNs();
    EXPECT_EQ(DRV(*d, I2cBusSetup)(controller, 0x50), c.status);
    uint64_t duration = p().NowNs() - start;
    EXPECT_GE(duration, 100'000'000u);  // 10,000 polls 10 us apart
    EXPECT_LT(duration, 130'000'000u);
    bool disabled = false;
    for (const auto &a : bus.Accesses()) disabled |= a.write && a.offset == 0x6C && a.value == 0;
    EXPECT_EQ(disabled, !c.busy);
  }
}

// A BAR0 the registers cannot be reached at (none assigned, or above 4 GB)
// makes the controller not ready; nothing is written at address 0.
TEST_F(DevfwupdTest, ControllerWithoutAUsableBarIsSkipped) {
  struct Case {
    const char *name;
    bool hidden;
    uint64_t nvs_bar;
    bool progress_instance;  // it reads the NVS slot as 32 bits
  } cases[] = {
      {"decoding memory at BAR 0", false, 0, true},
      {"hidden, NVS BAR above 4 GB", true, 0x4'FE94'0000ull, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh(true);
    const int controller = 3;
    auto &function = board.i2c.Function(controller);
    function.Set(0x04, 2, 0x6);  // memory space on, BAR left at 0
    function.hidden = c.hidden;
    board.InstallNvs();
    memcpy(board.nvs_area + 0x200, &c.nvs_bar, 8);
    auto d = Load();
    std::vector<I2C_HOST *> hosts = {d->Var<I2C_HOST>("gI2cHost")};
    if (c.progress_instance) hosts.push_back(d->Var<I2C_HOST>("gProgressI2cHost"));
    for (I2C_HOST *host : hosts) {
      UINT32 base = host->CurrentBase;
      const uint8_t byte = 0x42;
      EXPECT_EQ(DRV(*d, I2cHostWrite)(host, controller, 0x50, 1, &byte, TRUE, FALSE), EFI_NOT_READY);
      EXPECT_EQ(host->CurrentBase, base);
    }
    EXPECT_TRUE(p.UnclaimedMmio().empty());
    EXPECT_TRUE(board.i2c.StrayAccesses().empty());
  }
}

// Memory space off: the default BARs are programmed and memory space and bus
// mastering are added to the command bits the firmware set.
TEST_F(DevfwupdTest, EnableAddsMemorySpaceAndBusMasterToTheCommandRegister) {
  auto d = LoadIdle();
  const int controller = 4;
  board().i2c.Function(controller).Set(0x04, 2, 0x0400);  // interrupts disabled
  board().pcie.ClearAccesses();
  ASSERT_EQ(DRV(*d, EnableController)(controller), EFI_SUCCESS);
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  for (const auto &a : board().pcie.Accesses())
    if (a.write && a.device == 0x18 && a.function == controller + 1) writes.push_back({a.offset, a.value});
  EXPECT_EQ(writes,
            (std::vector<std::pair<uint16_t, uint32_t>>{{0x10, 0xFE950000}, {0x14, 0xFE958000}, {0x04, 0x0406}}));
}

TEST_F(DevfwupdTest, DisabledControllerIsNotReadyBeforeItsConfigSpaceIsTouched) {
  auto d = LoadIdle();
  board().chipset.Pmc(0x34) = 1u << 27;  // controller 2
  board().pcie.ClearAccesses();
  EXPECT_EQ(DRV(*d, I2cBusSetup)(2, 0x50), EFI_NOT_READY);
  for (const auto &a : board().pcie.Accesses()) EXPECT_FALSE(a.device == 0x18 && a.function == 3);
}

TEST_F(DevfwupdTest, ControllerSetUpFindsItsRegisters) {
  struct Case {
    const char *name;
    bool hidden, nvs, progress_instance;
    uint32_t firmware_bar;  // 0: left to the driver
    uint64_t nvs_bar;
    EFI_STATUS status;
    uint64_t used_bar;
  } cases[] = {
      {"visible, unassigned: default BARs programmed", false, false, false, 0, 0, EFI_SUCCESS, 0xFE940000},
      {"visible, assigned by firmware", false, false, false, 0xFE9B0000, 0, EFI_SUCCESS, 0xFE9B0000},
      {"hidden, BAR from NVS", true, true, false, 0xFE9A0000, 0xFE9A0000, EFI_SUCCESS, 0xFE9A0000},
      {"hidden, no NVS: default BAR", true, false, false, 0xFE940000, 0, EFI_SUCCESS, 0xFE940000},
      {"hidden, empty NVS slot: default BAR", true, true, false, 0xFE940000, 0, EFI_SUCCESS, 0xFE940000},
      {"hidden, no NVS, progress instance", true, false, true, 0xFE940000, 0, EFI_NOT_READY, 0},
      {"hidden, 32-bit NVS slot, progress instance", true, true, true, 0xFE9A0000, 0xFFFFFFFF00000000ull | 0xFE9A0000,
       EFI_SUCCESS, 0xFE9A0000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh(true);
    auto d = Load();
    ASSERT_EQ(d->EntryStatus(), EFI_SUCCESS);
    const int controller = 3;  // function 4, NVS offset 0x200
    if (c.firmware_bar) board.i2c.FirmwareSetUp(controller, c.firmware_bar, c.firmware_bar + 0x8000);
    board.i2c.Function(controller).hidden = c.hidden;
    if (c.nvs) {
      board.InstallNvs();
      memcpy(board.nvs_area + 0x200, &c.nvs_bar, 8);
    }
    vp::I2cRecorder target;
    board.i2c[controller].Attach(0x50, &target);
    auto *host = c.progress_instance ? d->Var<I2C_HOST>("gProgressI2cHost") : d->Var<I2C_HOST>("gI2cHost");
    EFI_STATUS status = DRV(*d, I2cHostSetup)(host, controller, 0x50);
    EXPECT_EQ(status, c.status);
    if (status != EFI_SUCCESS) continue;
    EXPECT_EQ(host->CurrentBase, c.used_bar);
    EXPECT_EQ(board.i2c[controller].Bar0(), c.used_bar);
    EXPECT_EQ(board.i2c[controller].Register(0x00), 0x65u);
    EXPECT_EQ(board.i2c[controller].Register(0x6C), 1u);
    EXPECT_EQ(board.i2c[controller].Register(0x04), 0x50u);
    // Fast-mode timing, interrupts masked and FIFO thresholds at 0.
    for (auto [offset, value] : {std::pair<uint32_t, uint32_t>{0x14, 532},
                                 {0x18, 626},
                                 {0x1C, 80},
                                 {0x20, 173},
                                 {0x7C, 50},
                                 {0x30, 0},
                                 {0x38, 0},
                                 {0x3C, 0}}) {
      const vp::I2cController::Access *last = nullptr;
      for (const auto &a : board.i2c[controller].Accesses())
        if (a.write && a.offset == offset) last = &a;
      ASSERT_NE(last, nullptr) << std::hex << offset;
      EXPECT_EQ(last->value, value) << std::hex << offset;
    }
    EXPECT_TRUE(board.i2c.StrayAccesses().empty());
    const uint8_t byte = 0x42;
    EXPECT_EQ(DRV(*d, I2cHostWrite)(host, controller, 0x50, 1, &byte, TRUE, FALSE), EFI_SUCCESS);
    p.AdvanceNs(100'000);  // the progress instance does not wait for its STOP
    ASSERT_EQ(target.Transactions().size(), 1u);
    EXPECT_EQ(target.Transactions()[0].bytes, std::vector<uint8_t>{0x42});
  }
}

// --------------------------------------------------------- platform services

TEST_F(DevfwupdTest, TscFrequencyFromTableOrMeasuredAgainstThePmTimer) {
  struct Case {
    const char *name;
    uint64_t table_hz;       // 0: no table
    uint16_t acpi_register;  // ACPI base register before the load
    uint16_t acpi_register_after;
  } cases[] = {
      {"from the table", 1'500'000'000, 0, 0},
      {"measured, decode switched on at 0x400", 0, 0, 0x402},
      {"measured at the firmware's own base", 0, 0x1802, 0x1802},
      // A frequency no counter runs at would make every delay endless.
      {"measured when the table's value is absurd", 0x8F00000000000000, 0, 0x402},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh(true);
    p.SetTscFrequency(2'400'000'000);
    if (c.table_hz) board.InstallTscFrequencyTable(c.table_hz);
    board.chipset.SetAcpiBaseRegister(c.acpi_register);
    size_t pool_blocks = p.PoolBlocksInUse();
    auto d = Load();
    uint64_t hz = *d->Var<uint64_t>("gTscFrequency");
    EXPECT_EQ(board.chipset.Lpc().Get(0x40, 2), c.acpi_register_after);
    EXPECT_TRUE(p.UnclaimedIo().empty());
    auto *table = static_cast<uint64_t *>(p.FindConfigurationTable(TSC_FREQUENCY_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    if (c.table_hz == 1'500'000'000) {
      EXPECT_EQ(hz, c.table_hz);
      EXPECT_EQ(p.PoolBlocksInUse(), pool_blocks);
      continue;
    }
    // One millisecond of PM timer ticks, give or take the polling.
    EXPECT_NEAR(double(hz), 2.4e9, 2.4e9 * 0.002);
    if (c.table_hz) {
      EXPECT_EQ(*table, c.table_hz);  // the firmware's table stays
      EXPECT_EQ(p.PoolBlocksInUse(), pool_blocks);
    } else {
      EXPECT_EQ(*table, hz);  // published for the next driver
      EXPECT_EQ(p.PoolBlocksInUse(), pool_blocks + 1);
    }
    // The delays run on that frequency.
    uint64_t start = p.NowNs();
    DRV(*d, MicroSecondDelay)(500);
    EXPECT_NEAR(double(p.NowNs() - start), 500'000.0, 5'000.0);
  }
}

// A PM timer that does not count cannot calibrate the time-stamp counter:
// the measurement gives up after its bound of polls and nothing is published.
TEST_F(DevfwupdTest, StoppedPmTimerEndsTheMeasurementWithoutFrequency) {
  auto &[p, board] = Fresh(true);
  board.chipset.pm_timer_stopped = true;
  uint64_t start = p.NowNs();
  auto d = Load();
  EXPECT_EQ(*d->Var<uint64_t>("gTscFrequency"), 0u);
  EXPECT_EQ(p.FindConfigurationTable(TSC_FREQUENCY_TABLE_GUID), nullptr);
  EXPECT_GE(p.NowNs() - start, 1'000'000 * vp::kIoAccessNs);  // a million timer reads
}

TEST_F(DevfwupdTest, ExitBootServicesNotificationUnlessInSmm) {
  struct Case {
    const char *name;
    bool smm_base2, in_smm;
    size_t events;
  } cases[] = {
      {"no SMM Base2", false, false, 1},
      {"SMM Base2 outside SMM", true, false, 1},
      {"in SMM", true, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto &[p, board] = Fresh(true);
    if (c.smm_base2) board.InstallSmmBase2(c.in_smm);
    auto d = Load();
    EXPECT_EQ(p.OpenEvents(), c.events);
    p.SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    EXPECT_EQ(*d->Var<BOOLEAN>("gBootServicesExited"), c.events ? TRUE : FALSE);
    // Once boot services are gone no progress code goes out.
    size_t sent = board.progress.Transactions().size();
    DRV(*d, SendProgressCode)(0x55);
    EXPECT_EQ(board.progress.Transactions().size(), sent + (c.events ? 0 : 1));
  }
}

EFI_CREATE_EVENT_EX gCreateEventEx;
std::vector<std::pair<UINT32, EFI_TPL>> gCreatedEvents;

EFI_STATUS EFIAPI RecordingCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                         const EFI_GUID *group, EFI_EVENT *event) {
  gCreatedEvents.push_back({type, tpl});
  return gCreateEventEx(type, tpl, notify, context, group, event);
}

TEST_F(DevfwupdTest, ExitBootServicesEventIsANotifySignalAtTplNotify) {
  Fresh(true);
  gCreatedEvents.clear();
  gCreateEventEx = p().BootServices()->CreateEventEx;
  p().BootServices()->CreateEventEx = RecordingCreateEventEx;
  auto d = Load();
  p().BootServices()->CreateEventEx = gCreateEventEx;
  EXPECT_EQ(gCreatedEvents, (std::vector<std::pair<UINT32, EFI_TPL>>{{0x200, 16}}));
}

TEST_F(DevfwupdTest, WriteCmosKeepsTheInterruptFlag) {
  auto d = LoadIdle();
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "interrupts on" : "interrupts off");
    p().SetInterruptsEnabled(enabled);
    DRV(*d, WriteCmos)(0x72, 0x73, 0x10, enabled ? 0x42 : 0x43);
    EXPECT_EQ(p().InterruptsEnabled(), enabled);
    EXPECT_EQ(board().cmos.Byte(0x10), enabled ? 0x42 : 0x43);
    EXPECT_FALSE(board().cmos.Writes().back().interrupts_enabled);
  }
}

}  // namespace
