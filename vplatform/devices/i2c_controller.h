// The chipset's I2C host controllers (bus 0, device 0x18, functions 0 to 7;
// functions 1 to 7 are controllers 0 to 6) with their register behaviour:
// target address, data/command FIFO with STOP and repeated START flags,
// status, raw interrupt status with transmit abort, enable and enable status,
// FIFO levels. The bus takes time: START, address, data bytes (8 bits and the
// acknowledge) and STOP run at the speed the control word selects, one
// command after the other on the virtual clock, so the transmit FIFO drains
// at that rate, a refusal (NACK) aborts only once the refused byte is on the
// bus, and a transfer that ends without STOP keeps the bus held (master
// active) until its next command. A test can hold the bus (a target
// stretching the clock) to let the transmit FIFO fill.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "vplatform/devices/pcie.h"

namespace vp {

// A device on an I2C bus, seen the way the controller drives it.
class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // START or repeated START addressed to the target; false = no ACK.
  virtual bool Start(bool read) = 0;
  // A byte from the controller; false = no ACK.
  virtual bool Write(uint8_t byte) = 0;
  virtual uint8_t Read() = 0;
  virtual void Stop() = 0;
};

// A target that records what it is sent: one entry per transaction.
class I2cRecorder : public I2cTarget {
 public:
  struct Transaction {
    std::vector<uint8_t> bytes;
    int starts = 0;  // START plus repeated STARTs
    bool stopped = false;
  };
  bool Start(bool read) override;
  bool Write(uint8_t byte) override;
  uint8_t Read() override { return 0; }
  void Stop() override;
  const std::vector<Transaction> &Transactions() const { return transactions_; }
  // Forgets the finished transactions; one still open stays.
  void ClearRecords();

 private:
  std::vector<Transaction> transactions_;
  bool open_ = false;
};

class I2cController {
 public:
  static constexpr size_t kFifoDepth = 64;

  I2cController(Platform &platform, PciFunction &function) : platform_(platform), function_(function) {}
  ~I2cController();
  I2cController(const I2cController &) = delete;

  // Addresses above 0x7F are 10-bit addresses.
  void Attach(uint16_t address, I2cTarget *target);
  // The PCI function's memory decode: BAR0 while memory space is on.
  bool Decodes(uint64_t address) const;
  uint64_t Bar0() const;
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);

  // A held bus (a target stretching the clock) processes no commands.
  void HoldBus(bool hold);
  bool OutOfReset() const { return (private_reset_ & 3) == 3; }
  void SetOutOfReset() { private_reset_ = 3; }
  uint32_t Register(uint32_t offset) const;

  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
  };
  const std::vector<Access> &Accesses() const { return accesses_; }
  // A bench that never looks at the accesses can leave them unrecorded.
  bool record_accesses = true;
  void ClearAccesses() { accesses_.clear(); }
  // Forgets the register accesses and the accepted commands.
  void ClearRecords() {
    accesses_.clear();
    commands_.clear();
  }
  // Data/command words accepted into the transmit FIFO, in order.
  const std::vector<uint32_t> &Commands() const { return commands_; }
  size_t Aborts() const { return aborts_; }
  // Time of one SCL period at the selected speed (standard 100 kHz, fast
  // 400 kHz, high 3.4 MHz).
  uint64_t BitNs() const;
  // Virtual time the bus has spent on START, address, data and STOP bits.
  uint64_t BusyNs() const { return busy_ns_; }
  // Fault: the enable status no longer follows the enable register.
  bool enable_status_stuck = false;
  // Configuration writes dropped because the controller was enabled.
  size_t IgnoredWrites() const { return ignored_writes_; }

 private:
  // What the bus is doing: the phase of the command being shifted.
  enum class Phase { kIdle, kAddress, kData, kStop };
  void Run();
  void StartPhase(Phase phase, uint64_t bits);
  void PhaseDone();
  void Abort();
  void Idle();
  bool NeedsStart(uint32_t command) const;
  uint16_t BusAddress() const;
  bool Enabled() const { return enable_status_ & 1; }
  void RefreshDecode() const;
  bool MasterActive() const { return phase_ != Phase::kIdle || !tx_.empty() || open_target_ != nullptr; }

  Platform &platform_;
  PciFunction &function_;
  // What BAR0 decodes, as of configuration space generation decode_generation_.
  mutable uint64_t decode_generation_ = ~0ull;
  mutable uint64_t bar0_ = 0;
  mutable bool memory_space_ = false;
  std::map<uint16_t, I2cTarget *> targets_;
  std::map<uint32_t, uint32_t> config_;  // control, clock counts, mask, thresholds, SDA hold
  uint32_t target_ = 0;
  uint32_t enable_ = 0;
  uint32_t enable_status_ = 0;
  uint32_t private_reset_ = 0;
  uint32_t private_clock_ = 0;
  bool abort_ = false;
  bool hold_ = false;
  std::deque<uint32_t> tx_;
  std::deque<uint8_t> rx_;
  I2cTarget *open_target_ = nullptr;  // transaction in progress (no STOP yet)
  uint16_t open_address_ = 0;
  bool open_read_ = false;
  Phase phase_ = Phase::kIdle;
  uint32_t shifting_ = 0;  // the command on the bus
  uint64_t phase_bits_ = 0;
  uint64_t timer_ = 0;         // platform timer of the phase's end, 0 when none
  uint64_t enable_timer_ = 0;  // platform timer of the enable status change
  uint64_t busy_ns_ = 0;
  std::vector<Access> accesses_;
  std::vector<uint32_t> commands_;
  size_t aborts_ = 0;
  size_t ignored_writes_ = 0;
};

// The eight PCI functions and the MMIO window their BARs decode in.
class I2cControllers {
 public:
  static constexpr uint64_t kWindowBase = 0xFE900000;
  static constexpr uint64_t kWindowSize = 0x100000;
  static constexpr int kCount = 7;

  I2cControllers(Platform &platform, PciExpress &pcie);

  I2cController &operator[](int controller) { return *controllers_[controller + 1]; }
  PciFunction &Function(int controller) { return *functions_[controller + 1]; }
  // What the platform firmware does before it hands over: BARs assigned,
  // memory space on, controller out of reset.
  void FirmwareSetUp(int controller, uint32_t bar0, uint32_t bar1);
  // Accesses in the window that no controller decodes.
  const std::vector<uint64_t> &StrayAccesses() const { return stray_; }
  // Forgets the stray accesses and every controller's records.
  void ClearRecords();

 private:
  I2cController *Decoder(uint64_t address);

  PciFunction *functions_[kCount + 1];
  std::unique_ptr<I2cController> controllers_[kCount + 1];
  std::vector<uint64_t> stray_;
};

}  // namespace vp
