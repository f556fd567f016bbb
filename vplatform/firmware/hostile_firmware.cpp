#include "vplatform/firmware/hostile_firmware.h"

#include <algorithm>
#include <cstring>

namespace vp {
namespace {

constexpr uint64_t kStatusRecordBytes = 124;  // the 10h buffer behind the 4 bytes RDI skips
constexpr uint64_t kInformationBytes = 319;
constexpr uint64_t kListBytes = 4096;
constexpr uint64_t kDeviceRecordBytes = 0x48;
constexpr uint64_t kBlockMapBytes = 256;
constexpr uint64_t kExtraDataBytes = 52;
constexpr uint64_t kFlashCheckReplyBytes = 6;
constexpr uint64_t kCondDataBytes = 128;

}  // namespace

HostileFirmware::HostileFirmware(Platform &platform, VortaFirmware &model)
    : platform_(platform), model_(model), model_handler_(platform.SmiHandler()) {
  platform_.SetSmiHandler(
      [this](SMI_REGISTERS &registers, uint8_t value, uint16_t port) { OnSmi(registers, value, port); });
}

HostileFirmware::~HostileFirmware() { platform_.SetSmiHandler(model_handler_); }

void HostileFirmware::Answer(const uint8_t *data, size_t size) {
  data_ = data;
  size_ = size;
  at_ = 0;
  recording_ = false;
  hostile_calls_ = 0;
}

void HostileFirmware::Record() {
  data_ = nullptr;
  size_ = at_ = 0;
  recording_ = true;
  recorded_.clear();
}

uint8_t HostileFirmware::Take() { return at_ < size_ ? data_[at_++] : 0; }

HostileFirmware::Span HostileFirmware::Bounded(uint64_t address, uint64_t contract) const {
  // A record passed with its full address above 4 GB lies on the caller's
  // stack, where the contract's size is all there is to go by.
  if (address >= kFourGb) return Span{Phys(address), contract};
  if (address >= kLegacyBase && address < kLegacyBase + kLegacySize)
    return Span{Phys(address), std::min(contract, kLegacyBase + kLegacySize - address)};
  auto block = platform_.FindAllocation(Phys(address));
  if (address == 0 || !block) return Span{nullptr, 0};
  return Span{Phys(address), std::min(contract, block->base + block->size - address)};
}

std::vector<HostileFirmware::Span> HostileFirmware::Buffers(uint8_t function, const SMI_REGISTERS &r) const {
  switch (function) {
    case 0x10:
      return {Bounded(r.Rdi, kStatusRecordBytes)};
    case 0x11:
      return {Bounded(r.Rdi, kInformationBytes)};
    case 0x12:
      return {Bounded(r.Rdi, kListBytes), Bounded(r.Rsi, kListBytes)};
    case 0x13:
      return {Bounded(r.Rdi, kDeviceRecordBytes), Bounded(r.Rsi, kBlockMapBytes)};
    case 0x14:
      return {Bounded(r.Rsi, static_cast<uint32_t>(r.Rcx))};
    case 0x17:
    case 0x1E:
      return {Bounded(r.Rdi, kListBytes)};
    case 0x41:
      return {Bounded(r.Rcx, kExtraDataBytes)};
    case 0x44:
      return {Bounded(r.Rdi, kFlashCheckReplyBytes)};
    case 0x45:
      return {Bounded(r.Rcx, kCondDataBytes)};
    // The secure flash services answer in registers only: 48h its status in
    // AL and the action in CL, 4Ch its status in AL, the flags in AH and the
    // action in the low byte of ECX. The descriptor page is the driver's
    // request, freed unread after the call.
    case 0x48:
    case 0x4C:
    default:
      return {};
  }
}

void HostileFirmware::OnSmi(SMI_REGISTERS &r, uint8_t value, uint16_t port) {
  const FirmwareConfig &config = model_.Config();
  bool service = port == static_cast<uint16_t>(config.acpi.smi_cmd) && value == config.smi_value &&
                 static_cast<uint32_t>(r.Rbx) == kVortaSignature;
  uint8_t function = static_cast<uint8_t>(r.Rax >> 8);
  if (!only_.empty() && !only_.count(function)) service = false;
  if (!service || (!recording_ && at_ >= size_)) {
    if (model_handler_) model_handler_(r, value, port);
    return;
  }
  if (recording_) {
    std::vector<Span> buffers = Buffers(function, r);  // where the model is about to write
    model_handler_(r, value, port);
    recorded_.push_back(static_cast<uint8_t>(r.Rax));
    recorded_.push_back(static_cast<uint8_t>(r.Rax >> 8));
    for (int shift = 0; shift < 32; shift += 8) recorded_.push_back(static_cast<uint8_t>(r.Rcx >> shift));
    for (const Span &b : buffers) recorded_.insert(recorded_.end(), b.data, b.data + b.size);
    return;
  }
  hostile_calls_++;
  std::vector<Span> buffers = Buffers(function, r);
  uint8_t status = Take();
  uint8_t ah = Take();
  uint32_t ecx = Take();
  for (int shift = 8; shift < 32; shift += 8) ecx |= static_cast<uint32_t>(Take()) << shift;
  r.Rax = (r.Rax & ~UINTN{0xFFFF}) | status | (UINTN{ah} << 8);
  r.Rcx = (r.Rcx & ~UINTN{0xFFFFFFFF}) | ecx;
  for (const Span &b : buffers) {
    uint64_t n = std::min<uint64_t>(b.size, size_ - at_);
    if (n) memcpy(b.data, data_ + at_, n);
    at_ += n;
  }
}

}  // namespace vp
