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

void I2cController::Attach(uint16_t address, I2cTarget *target) { targets_[TargetKey(address)] = target; }

uint64_t I2cController::Bar0() const { return function_.Get(0x10, 4) & ~0xFull; }

bool I2cController::Decodes(uint64_t address) const {
  uint64_t bar = Bar0();
  return (function_.Get(0x04, 2) & 0x2) && bar != 0 && address >= bar && address < bar + 0x1000;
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
      Process();
    }
  } else if (offset == kRawInterruptStatus) {
    value = (abort_ ? 0x40u : 0) | (tx_.size() <= Register(kTransmitThreshold) ? 0x10u : 0);
  } else if (offset == kClearInterrupts) {
    value = abort_ ? 1 : 0;
    abort_ = false;
  } else if (offset == kStatus) {
    bool active = open_target_ != nullptr || !tx_.empty();
    value = (active ? 0x01u : 0) | (tx_.size() < kFifoDepth ? 0x02u : 0) | (tx_.empty() ? 0x04u : 0) |
            (!rx_.empty() ? 0x08u : 0) | (rx_.size() == kFifoDepth ? 0x10u : 0) | (active ? 0x20u : 0);
  } else if (offset == kTransmitLevel) {
    value = uint32_t(tx_.size());
  } else if (offset == kReceiveLevel) {
    value = uint32_t(rx_.size());
  } else if (offset == kEnableStatus) {
    value = enable_ & 1;
  } else {
    value = Register(offset);
  }
  accesses_.push_back(Access{false, offset, value});
  return value;
}

void I2cController::Write(uint32_t offset, uint32_t value) {
  accesses_.push_back(Access{true, offset, value});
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
    // While a transmit abort is pending the FIFO stays flushed.
    if (!Enabled() || abort_ || tx_.size() >= kFifoDepth) return;
    tx_.push_back(value & 0x7FF);
    commands_.push_back(value & 0x7FF);
    Process();
  } else if (offset == kEnable) {
    enable_ = value & 1;
    if (!Enabled()) {
      tx_.clear();
      rx_.clear();
      if (open_target_) open_target_->Stop();
      open_target_ = nullptr;
    }
  } else if (ConfigurationRegister(offset) && Enabled()) {
    ignored_writes_++;
  } else {
    config_[offset] = value;
  }
}

void I2cController::HoldBus(bool hold) {
  hold_ = hold;
  Process();
}

void I2cController::Abort() {
  abort_ = true;
  aborts_++;
  tx_.clear();
  if (open_target_) open_target_->Stop();
  open_target_ = nullptr;
}

// Runs queued commands on the bus. A command starts a new transfer (START or
// repeated START) when none is open, when it asks for one, when the direction
// changes or when the target address changed; a missing ACK aborts.
void I2cController::Process() {
  if (hold_ || !Enabled() || !(Register(kControl) & 1)) return;
  while (!tx_.empty() && !abort_) {
    uint32_t command = tx_.front();
    bool read = command & kCommandRead;
    if (read && rx_.size() >= kFifoDepth) return;
    tx_.pop_front();
    uint16_t address = BusAddress();
    if (!open_target_ || (command & kCommandRestart) || read != open_read_ || address != open_address_) {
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
    }
    if (read) {
      rx_.push_back(open_target_->Read());
    } else if (!open_target_->Write(uint8_t(command))) {
      Abort();
      return;
    }
    if (command & kCommandStop) {
      open_target_->Stop();
      open_target_ = nullptr;
    }
  }
}

I2cControllers::I2cControllers(Platform &platform, PciExpress &pcie) {
  for (int function = 0; function <= kCount; function++) {
    PciFunction &f = pcie.Add(0, 0x18, uint8_t(function), 0x8086, uint16_t(0x7A4C + function));
    f.SetWritable(0x04, 2, 0x0006);
    f.SetWritable(0x10, 4, 0xFFFFF000);
    f.SetWritable(0x14, 4, 0xFFFFF000);
    functions_[function] = &f;
    controllers_[function] = std::make_unique<I2cController>(f);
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

void I2cControllers::FirmwareSetUp(int controller, uint32_t bar0, uint32_t bar1) {
  PciFunction &f = Function(controller);
  f.Set(0x10, 4, bar0);
  f.Set(0x14, 4, bar1);
  f.Set(0x04, 2, f.Get(0x04, 2) | 0x6);
  (*this)[controller].SetOutOfReset();
}

}  // namespace vp
