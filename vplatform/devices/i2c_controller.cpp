#include "vplatform/devices/i2c_controller.h"

namespace vp {

namespace {

constexpr uint32_t kControl = 0x00, kTarget = 0x04, kDataCommand = 0x10, kRawInterruptStatus = 0x34,
                   kTransmitThreshold = 0x3C, kClearInterrupts = 0x54, kEnable = 0x6C, kStatus = 0x70,
                   kTransmitLevel = 0x74, kReceiveLevel = 0x78, kEnableStatus = 0x9C, kPrivateClock = 0x800,
                   kPrivateReset = 0x804;
constexpr uint32_t kCommandRead = 0x100, kCommandStop = 0x200, kCommandRestart = 0x400;
constexpr uint16_t kTenBitKey = 0x8000;

// Registers the controller only takes while it is disabled.
bool ConfigurationRegister(uint32_t offset) {
  return offset == kControl || (offset >= 0x14 && offset <= 0x20) || offset == 0x7C;
}

uint16_t TargetKey(uint16_t address) { return address > 0x7F ? uint16_t(address | kTenBitKey) : address; }

}  // namespace

bool I2cRecorder::Start(bool read) {
  if (!open_) transactions_.emplace_back();
  open_ = true;
  transactions_.back().starts++;
  return true;
}

bool I2cRecorder::Write(uint8_t byte) {
  transactions_.back().bytes.push_back(byte);
  return true;
}

void I2cRecorder::Stop() {
  if (open_) transactions_.back().stopped = true;
  open_ = false;
}

void I2cRecorder::ClearRecords() {
  transactions_.erase(transactions_.begin(), open_ ? transactions_.end() - 1 : transactions_.end());
}

void I2cController::Attach(uint16_t address, I2cTarget *target) { targets_[TargetKey(address)] = target; }

// Every register access asks every controller whether it decodes the
// address; the BAR and the memory space bit are read again only after the
// configuration space changed.
void I2cController::RefreshDecode() const {
  if (decode_generation_ == function_.Generation()) return;
  decode_generation_ = function_.Generation();
  bar0_ = function_.Get(0x10, 4) & ~0xFull;
  memory_space_ = (function_.Get(0x04, 2) & 0x2) != 0;
}

uint64_t I2cController::Bar0() const {
  RefreshDecode();
  return bar0_;
}

bool I2cController::Decodes(uint64_t address) const {
  RefreshDecode();
  return memory_space_ && bar0_ != 0 && address >= bar0_ && address < bar0_ + 0x1000;
}

uint32_t I2cController::Register(uint32_t offset) const {
  if (offset == kTarget) return target_;
  if (offset == kEnable) return enable_;
  auto it = config_.find(offset);
  return it == config_.end() ? 0 : it->second;
}

uint16_t I2cController::BusAddress() const {
  return (target_ & 0x1000) ? uint16_t((target_ & 0x3FF) | kTenBitKey) : uint16_t(target_ & 0x7F);
}

I2cController::~I2cController() {
  if (timer_) platform_.CancelTimer(timer_);
  if (enable_timer_) platform_.CancelTimer(enable_timer_);
}

uint64_t I2cController::BitNs() const {
  switch ((Register(kControl) >> 1) & 3) {
    case 2:
      return 2'500;  // fast mode, 400 kHz
    case 3:
      return 294;  // high speed, 3.4 MHz
    default:
      return 10'000;  // standard mode, 100 kHz
  }
}

uint32_t I2cController::Read(uint32_t offset) {
  uint32_t value = 0;
  if (offset == kPrivateReset) {
    value = private_reset_;
  } else if (offset == kPrivateClock) {
    value = private_clock_;
  } else if (!OutOfReset()) {
    value = 0;
  } else if (offset == kDataCommand) {
    if (!rx_.empty()) {
      value = rx_.front();
      rx_.pop_front();
      Run();
    }
  } else if (offset == kRawInterruptStatus) {
    value = (abort_ ? 0x40u : 0) | (tx_.size() <= Register(kTransmitThreshold) ? 0x10u : 0);
  } else if (offset == kClearInterrupts) {
    value = abort_ ? 1 : 0;
    abort_ = false;
    Run();
  } else if (offset == kStatus) {
    bool active = MasterActive();
    value = (active ? 0x01u : 0) | (tx_.size() < kFifoDepth ? 0x02u : 0) | (tx_.empty() ? 0x04u : 0) |
            (!rx_.empty() ? 0x08u : 0) | (rx_.size() == kFifoDepth ? 0x10u : 0) | (active ? 0x20u : 0);
  } else if (offset == kTransmitLevel) {
    value = uint32_t(tx_.size());
  } else if (offset == kReceiveLevel) {
    value = uint32_t(rx_.size());
  } else if (offset == kEnableStatus) {
    value = enable_status_ & 1;
  } else {
    value = Register(offset);
  }
  if (record_accesses) accesses_.push_back(Access{false, offset, value});
  return value;
}

void I2cController::Write(uint32_t offset, uint32_t value) {
  if (record_accesses) accesses_.push_back(Access{true, offset, value});
  if (offset == kPrivateReset) {
    private_reset_ = value;
    return;
  }
  if (offset == kPrivateClock) {
    private_clock_ = value;
    return;
  }
  if (!OutOfReset()) return;
  if (offset == kTarget) {
    // The target may change while enabled (dynamic target update).
    target_ = value & 0x13FF;
  } else if (offset == kDataCommand) {
    // A disabled controller holds its FIFO in reset; while a transmit abort
    // is pending the FIFO stays flushed.
    if (!Enabled() || !(enable_ & 1) || abort_ || tx_.size() >= kFifoDepth) return;
    tx_.push_back(value & 0x7FF);
    commands_.push_back(value & 0x7FF);
    Run();
  } else if (offset == kEnable) {
    enable_ = value & 1;
    // The enable status follows once the controller has synchronised to the
    // bus: ten SCL periods.
    if (enable_timer_) platform_.CancelTimer(enable_timer_);
    enable_timer_ = platform_.AddTimer(platform_.NowNs() + 10 * BitNs(), [this] {
      enable_timer_ = 0;
      if (!enable_status_stuck) enable_status_ = enable_;
      Run();
    });
    if (!(enable_ & 1)) {
      tx_.clear();
      rx_.clear();
      Idle();
    }
  } else if (ConfigurationRegister(offset) && (Enabled() || (enable_ & 1))) {
    ignored_writes_++;
  } else {
    config_[offset] = value;
  }
}

void I2cController::HoldBus(bool hold) {
  hold_ = hold;
  Run();
}

// The bus goes idle: the open transfer (if any) ends with a STOP.
void I2cController::Idle() {
  if (timer_) platform_.CancelTimer(timer_);
  timer_ = 0;
  phase_ = Phase::kIdle;
  if (open_target_) open_target_->Stop();
  open_target_ = nullptr;
}

void I2cController::Abort() {
  abort_ = true;
  aborts_++;
  tx_.clear();
  Idle();
}

// A command starts a new transfer (START or repeated START and the address)
// when none is open, when it asks for one, when the direction changes or when
// the target address changed.
bool I2cController::NeedsStart(uint32_t command) const {
  bool read = command & kCommandRead;
  return !open_target_ || (command & kCommandRestart) || read != open_read_ || BusAddress() != open_address_;
}

void I2cController::StartPhase(Phase phase, uint64_t bits) {
  phase_ = phase;
  phase_bits_ = bits;
  timer_ = platform_.AddTimer(platform_.NowNs() + bits * BitNs(), [this] {
    timer_ = 0;
    PhaseDone();
  });
}

// Takes the next command from the transmit FIFO onto the bus when the bus is
// free to move.
void I2cController::Run() {
  if (phase_ != Phase::kIdle || hold_ || abort_ || !Enabled() || !(enable_ & 1) || !(Register(kControl) & 1) ||
      tx_.empty())
    return;
  uint32_t command = tx_.front();
  if ((command & kCommandRead) && rx_.size() >= kFifoDepth) return;
  tx_.pop_front();
  shifting_ = command;
  if (NeedsStart(command)) {
    // START (one bit time) and the address byte, two for a 10-bit address.
    StartPhase(Phase::kAddress, 1 + ((target_ & 0x1000) ? 18 : 9));
  } else {
    StartPhase(Phase::kData, 9);
  }
}

// The bits of the current phase are on the bus; the target has answered.
void I2cController::PhaseDone() {
  busy_ns_ += phase_bits_ * BitNs();
  bool read = shifting_ & kCommandRead;
  switch (phase_) {
    case Phase::kAddress: {
      uint16_t address = BusAddress();
      if (open_target_ && address != open_address_) {
        open_target_->Stop();
        open_target_ = nullptr;
      }
      auto it = targets_.find(address);
      I2cTarget *target = it == targets_.end() ? nullptr : it->second;
      if (!target || !target->Start(read)) {
        Abort();
        return;
      }
      open_target_ = target;
      open_address_ = address;
      open_read_ = read;
      StartPhase(Phase::kData, 9);
      return;
    }
    case Phase::kData:
      if (read) {
        rx_.push_back(open_target_->Read());
      } else if (!open_target_->Write(uint8_t(shifting_))) {
        Abort();
        return;
      }
      if (shifting_ & kCommandStop) {
        StartPhase(Phase::kStop, 1);
        return;
      }
      break;  // no STOP: the bus stays held for the next command
    case Phase::kStop:
      open_target_->Stop();
      open_target_ = nullptr;
      break;
    case Phase::kIdle:
      return;
  }
  phase_ = Phase::kIdle;
  Run();
}

I2cControllers::I2cControllers(Platform &platform, PciExpress &pcie) {
  for (int function = 0; function <= kCount; function++) {
    PciFunction &f = pcie.Add(0, 0x18, uint8_t(function), 0x8086, uint16_t(0x7A4C + function));
    f.SetWritable(0x04, 2, 0x0006);
    f.SetWritable(0x10, 4, 0xFFFFF000);
    f.SetWritable(0x14, 4, 0xFFFFF000);
    functions_[function] = &f;
    controllers_[function] = std::make_unique<I2cController>(platform, f);
  }
  platform.MapMmio(
      kWindowBase, kWindowSize,
      [this](uint64_t address, uint8_t width) -> uint32_t {
        I2cController *c = Decoder(address);
        if (!c || width != 4) {
          stray_.push_back(address);
          return 0xFFFFFFFFu;
        }
        return c->Read(uint32_t(address - c->Bar0()));
      },
      [this](uint64_t address, uint8_t width, uint32_t value) {
        I2cController *c = Decoder(address);
        if (!c || width != 4) {
          stray_.push_back(address);
          return;
        }
        c->Write(uint32_t(address - c->Bar0()), value);
      });
}

I2cController *I2cControllers::Decoder(uint64_t address) {
  for (auto &c : controllers_)
    if (c->Decodes(address)) return c.get();
  return nullptr;
}

void I2cControllers::ClearRecords() {
  stray_.clear();
  for (auto &c : controllers_) c->ClearRecords();
}

void I2cControllers::FirmwareSetUp(int controller, uint32_t bar0, uint32_t bar1) {
  PciFunction &f = Function(controller);
  f.Set(0x10, 4, bar0);
  f.Set(0x14, 4, bar1);
  f.Set(0x04, 2, f.Get(0x04, 2) | 0x6);
  (*this)[controller].SetOutOfReset();
}

}  // namespace vp
