#include "vplatform/devices/external_device.h"

namespace vp {

namespace {

constexpr uint16_t kChipIdHigh = 0xF01C, kChipIdLow = 0xF01D, kKey1 = 0xFE80, kKey2 = 0xFE81, kControl0 = 0xF010,
                   kControlReady = 0xF012, kBankRegisters = 0x80F0, kPageBuffer = 0x8000;
constexpr uint8_t kErase = 0x11, kProgram = 0x20, kFinish = 0x80;

// Bank 0 or 1 of a bank register (0x80F0..0x80F7 / 0x81F0..0x81F7) or of a
// page-buffer byte (0x8000..0x807F / 0x8100..0x817F); -1 otherwise.
int BankOf(uint16_t reg, uint16_t first, uint16_t size) {
  for (int bank = 0; bank < 2; bank++)
    if (reg >= first + 0x100 * bank && reg < first + 0x100 * bank + size) return bank;
  return -1;
}

}  // namespace

ExternalDevice::ExternalDevice(Platform &platform) : platform_(platform), memory_(kProgramSize, 0xFF) {}

std::array<uint8_t, 4> ExternalDevice::Version() const {
  if (reported_version) return *reported_version;
  return {memory_[0x6DF2], memory_[0x6DF3], memory_[0x6DF5], build};
}

size_t ExternalDevice::Writes() const {
  size_t n = 0;
  for (const Event &e : record_) n += e.kind == Event::kRegWrite || e.kind == Event::kBlockWrite;
  return n;
}

size_t ExternalDevice::AcceptedCommands(uint8_t command) const {
  size_t n = 0;
  for (const Event &e : record_) n += e.kind == Event::kCommand && e.accepted && e.value == command;
  return n;
}

uint8_t ExternalDevice::RegisterValue(uint16_t reg) const {
  auto it = registers_.find(reg);
  return it == registers_.end() ? 0 : it->second;
}

bool ExternalDevice::Ready() const { return !ready_never && ready_at_ && platform_.NowNs() >= *ready_at_; }

bool ExternalDevice::BankBusy(int bank) const { return platform_.NowNs() < busy_until_[bank]; }

uint8_t ExternalDevice::ReadRegister(uint16_t reg) {
  uint8_t value;
  int status_bank = BankOf(reg, kBankRegisters + 6, 1);
  int buffer_bank = BankOf(reg, kPageBuffer, kPageSize);
  if (reg == kChipIdHigh) {
    value = uint8_t(chip_id >> 8);
  } else if (reg == kChipIdLow) {
    value = uint8_t(chip_id);
  } else if (reg == kControlReady) {
    value = uint8_t((Reg(reg) & ~2) | (Ready() ? 2 : 0));
    busy_answers_ += !Ready();
  } else if (status_bank >= 0) {
    value = forced_status[status_bank] ? *forced_status[status_bank] : (BankBusy(status_bank) ? 0x01 : 0x02);
    busy_answers_ += (value & 2) == 0;
  } else if (buffer_bank >= 0) {
    value = buffers_[buffer_bank * kPageSize + (reg & 0x7F)];
  } else {
    value = Reg(reg);
  }
  record_.push_back(Event{Event::kRegRead, reg, value, {}, 0, 0, true, platform_.NowNs()});
  return value;
}

void ExternalDevice::WriteRegister(uint16_t reg, uint8_t value) {
  record_.push_back(Event{Event::kRegWrite, reg, value, {}, 0, 0, true, platform_.NowNs()});
  int status_bank = BankOf(reg, kBankRegisters + 6, 1);
  int buffer_bank = BankOf(reg, kPageBuffer, kPageSize);
  if (buffer_bank >= 0) {
    buffers_[buffer_bank * kPageSize + (reg & 0x7F)] = value;
  } else if (status_bank >= 0) {
    if (value == 0) StartBank(status_bank);
  } else if (reg == kKey1) {
    key_step_ = value == 0x48 ? 1 : 0;
  } else if (reg == kKey2) {
    unlocked_ = unlocked_ || (key_step_ == 1 && value == 0x03);
    key_step_ = 0;
  } else if (reg == kControlReady) {
    // Bit 0 halts the running firmware; once the unlocked device was asked
    // to enter programming (0xF010 = 1), the ready bit (read-only) follows.
    // The other bits are control bits of the running firmware.
    Reg(reg) = value & ~2;
    if ((value & 1) && program_request_ && !ready_at_) ready_at_ = platform_.NowNs() + ready_delay_ns;
  } else {
    if (reg == kControl0 && value == 1 && unlocked_) program_request_ = true;
    Reg(reg) = value;
  }
}

void ExternalDevice::BlockWrite(uint16_t reg, const uint8_t *data, size_t size) {
  int bank = BankOf(reg, kPageBuffer, kPageSize);
  bool fits = bank >= 0 && (reg & 0x7F) + size <= kPageSize;
  if (fits)
    for (size_t i = 0; i < size; i++) buffers_[bank * kPageSize + (reg & 0x7F) + i] = data[i];
  record_.push_back(
      Event{Event::kBlockWrite, reg, 0, std::vector<uint8_t>(data, data + size), 0, 0, fits, platform_.NowNs()});
}

// A write of 0 to a bank's status register starts the command loaded in the
// bank. The device acts only in programming mode, on an idle bank, with the
// page parameters it expects.
void ExternalDevice::StartBank(int bank) {
  uint16_t base = uint16_t(kBankRegisters + 0x100 * bank);
  uint8_t command = Reg(base + 7);
  uint16_t offset = uint16_t(Reg(base + 1) << 8 | Reg(base + 2));
  bool page_ok = Reg(base) == 0 && Reg(base + 3) == 0 && Reg(base + 4) == 0 && Reg(base + 5) == kPageSize &&
                 offset % kPageSize == 0 && offset < kProgramSize;
  bool accepted =
      Ready() && !BankBusy(bank) && (command == kFinish || ((command == kErase || command == kProgram) && page_ok));
  record_.push_back(
      Event{Event::kCommand, base, command, {}, uint16_t(0x100 * bank), offset, accepted, platform_.NowNs()});
  if (!accepted) return;
  uint64_t busy = 0;
  if (command == kErase) {
    std::fill(memory_.begin() + offset, memory_.begin() + offset + kPageSize, 0xFF);
    busy = erase_ns;
  } else if (command == kProgram) {
    // Programming only clears bits: a page must be erased first.
    for (uint32_t i = 0; i < kPageSize; i++) memory_[offset + i] &= buffers_[bank * kPageSize + i];
    busy = program_ns;
  } else {
    finished_ = true;
    busy = finish_ns;
  }
  busy_until_[bank] = platform_.NowNs() + busy;
  Reg(base + 7) = 0;
}

// A read gets data only as the repeated START that follows an open 0x81
// write; after a STOP, or without that write, the read address is refused.
bool ExternalDevice::RegisterPortTarget::Start(bool read) {
  if (!d_.present) return false;
  if (read) return read_armed_;
  bytes_.clear();
  read_armed_ = false;
  return true;
}

void ExternalDevice::RegisterPortTarget::Stop() { read_armed_ = false; }

// Opcodes: 00 hi lo select, 01 v write, 81 read (then a read), 03 20 <32 bytes>
// block write at the selected register. Anything else is refused.
bool ExternalDevice::RegisterPortTarget::Write(uint8_t byte) {
  size_t index = bytes_.size();
  bytes_.push_back(byte);
  switch (bytes_[0]) {
    case 0x00:
      if (index == 2) {
        uint16_t reg = uint16_t(bytes_[1] << 8 | byte);
        if (d_.refuse_select && d_.refuse_select(reg)) return false;
        d_.selected_ = reg;
      }
      return index <= 2;
    case 0x01:
      if (index == 1) {
        if (d_.refuse_value && d_.refuse_value(d_.selected_, byte)) return false;
        d_.WriteRegister(d_.selected_, byte);
      }
      return index <= 1;
    case 0x81:
      read_armed_ = index == 0;
      return index == 0;
    case 0x03:
      if (index == 1) return byte == 0x20;
      if (index == 2u + 0x20 - 1) d_.BlockWrite(d_.selected_, &bytes_[2], 0x20);
      return index < 2u + 0x20;
    default:
      return false;
  }
}

uint8_t ExternalDevice::RegisterPortTarget::Read() { return d_.ReadRegister(d_.selected_); }

// The query (0x02 0x51, ended by a STOP) arms only the write that directly
// follows it; that write (0x01) kept open is answered by a read after a
// repeated START. A read in any other place is refused.
bool ExternalDevice::VersionPortTarget::Start(bool read) {
  if (!d_.present || !d_.answers_version) return false;
  if (read) {
    read_index_ = 0;
    return open_ && armed_ && bytes_ == std::vector<uint8_t>{0x01};
  }
  armed_ = query_ended_;
  query_ended_ = false;
  bytes_.clear();
  open_ = true;
  return true;
}

bool ExternalDevice::VersionPortTarget::Write(uint8_t byte) {
  bytes_.push_back(byte);
  return bytes_.size() <= 2;
}

uint8_t ExternalDevice::VersionPortTarget::Read() {
  if (read_index_ == 0) d_.record_.push_back(Event{Event::kVersionRead, 0, 0, {}, 0, 0, true, d_.platform_.NowNs()});
  return d_.Version()[read_index_++ % 4];
}

void ExternalDevice::VersionPortTarget::Stop() {
  query_ended_ = open_ && bytes_ == std::vector<uint8_t>{0x02, 0x51};
  open_ = false;
}

}  // namespace vp
