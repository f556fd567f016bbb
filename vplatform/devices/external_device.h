// The external device on I2C controller 0. Its running firmware reports its
// version at 0x70; its register interface at 0x60 reaches the chip identity,
// the unlock key, the control and ready bits, two 128-byte page-buffer banks
// with their page commands (erase, program, finish) and the 32 KB program
// memory. Page commands keep a bank busy for a while of virtual time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "vplatform/devices/i2c_controller.h"

namespace vp {

class ExternalDevice {
 public:
  static constexpr uint32_t kProgramSize = 0x8000;
  static constexpr uint32_t kPageSize = 0x80;
  static constexpr uint16_t kVersionAddress = 0x70;
  static constexpr uint16_t kRegisterAddress = 0x60;

  explicit ExternalDevice(Platform &platform);
  ExternalDevice(const ExternalDevice &) = delete;

  I2cTarget &VersionPort() { return version_port_; }
  I2cTarget &RegisterPort() { return register_port_; }

  // ---- behaviour
  bool present = true;  // false: neither address answers
  uint16_t chip_id = 0x3730;
  bool answers_version = true;  // false: running firmware broken, 0x70 does not ACK
  uint8_t build = 0x5A;         // version byte 3, not part of the image
  bool ready_never = false;     // the ready bit of 0xF012 never sets
  uint64_t ready_delay_ns = 2'000'000;
  uint64_t erase_ns = 3'000'000;
  uint64_t program_ns = 2'000'000;
  uint64_t finish_ns = 5'000'000;
  // Refuse (no ACK) the last byte of a select of a register, or the value of
  // a register write.
  std::function<bool(uint16_t reg)> refuse_select;
  std::function<bool(uint16_t reg, uint8_t value)> refuse_value;
  // A bank status register that reads this value instead of the real one.
  std::array<std::optional<uint8_t>, 2> forced_status;

  // A version to report instead of the one in program memory.
  std::optional<std::array<uint8_t, 4>> reported_version;

  std::vector<uint8_t> &Memory() { return memory_; }
  uint8_t RegisterValue(uint16_t reg) const;
  // A register's value before the driver touches it.
  void PresetRegister(uint16_t reg, uint8_t value) { registers_[reg] = value; }
  // Version as the running firmware reports it: program memory bytes 0x6DF2,
  // 0x6DF3 and 0x6DF5 and the build byte.
  std::array<uint8_t, 4> Version() const;

  // ---- record
  struct Event {
    enum Kind { kRegWrite, kRegRead, kBlockWrite, kCommand, kVersionRead } kind;
    uint16_t reg = 0;           // register written/read, first register of a block
    uint8_t value = 0;          // value written/read; command code of kCommand
    std::vector<uint8_t> data;  // block data
    uint16_t bank = 0;          // kCommand
    uint16_t offset = 0;        // kCommand: page offset
    bool accepted = true;       // kCommand/kBlockWrite: the device acted on it
    uint64_t at_ns = 0;
  };
  const std::vector<Event> &Record() const { return record_; }
  void ClearRecord() { record_.clear(); }
  // Register writes (kRegWrite) and block writes the device saw.
  size_t Writes() const;
  size_t AcceptedCommands(uint8_t command) const;
  // Status or ready reads that answered "not done".
  size_t BusyAnswers() const { return busy_answers_; }
  bool Finished() const { return finished_; }

 private:
  class VersionPortTarget : public I2cTarget {
   public:
    explicit VersionPortTarget(ExternalDevice &d) : d_(d) {}
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;

   private:
    ExternalDevice &d_;
    std::vector<uint8_t> bytes_;  // of the current or last write
    bool open_ = false;           // a transfer without its STOP yet
    bool query_ended_ = false;    // the last write was 0x02 0x51 and its STOP
    bool armed_ = false;          // the current write follows the query
    size_t read_index_ = 0;
  };
  class RegisterPortTarget : public I2cTarget {
   public:
    explicit RegisterPortTarget(ExternalDevice &d) : d_(d) {}
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;

   private:
    ExternalDevice &d_;
    std::vector<uint8_t> bytes_;  // of the current write
    bool read_armed_ = false;     // an open 0x81 write: a repeated START reads
  };

  uint8_t ReadRegister(uint16_t reg);
  void WriteRegister(uint16_t reg, uint8_t value);
  void BlockWrite(uint16_t reg, const uint8_t *data, size_t size);
  void StartBank(int bank);
  bool Ready() const;
  bool BankBusy(int bank) const;
  uint8_t &Reg(uint16_t reg) { return registers_[reg]; }

  Platform &platform_;
  VersionPortTarget version_port_{*this};
  RegisterPortTarget register_port_{*this};
  std::vector<uint8_t> memory_;
  std::map<uint16_t, uint8_t> registers_;
  uint16_t selected_ = 0;
  int key_step_ = 0;
  bool unlocked_ = false;
  bool program_request_ = false;
  std::optional<uint64_t> ready_at_;
  std::array<uint64_t, 2> busy_until_{};
  std::array<uint8_t, 2 * 0x80> buffers_{};
  bool finished_ = false;
  size_t busy_answers_ = 0;
  std::vector<Event> record_;
};

}  // namespace vp
