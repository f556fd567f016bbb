// The EC write service (20h). RSI: the data, RDI: its size, CL: 0x00 on the
// write that ends the transfer and 0xEF before it, CH: the block number (64 KB
// each). The service accepts one whole image in a single write numbered 0,
// or a run of blocks numbered from 0 up: from interface version 0x1808 on
// every block before the last is whole and the last one carries the flag;
// before it the last block may be short and a closing write, numbered one past it and as long
// as it, carries the flag and no data. Blocks are programmed as they arrive.
#include <algorithm>
#include <cstring>

#include "vplatform/firmware/vorta_firmware.h"

namespace vp {
namespace {

constexpr uint32_t kEcBlockBytes = 0x10000;
constexpr uint16_t kBlockProtocolVersion = 0x1808;
constexpr uint8_t kFlagLast = 0x00;
constexpr uint8_t kFlagMore = 0xEF;

}  // namespace

void VortaFirmware::EcResetTransfer() {
  ec_next_block_ = 0;
  ec_last_size_ = 0;
  ec_short_seen_ = false;
}

uint8_t VortaFirmware::EcWriteBlock(SMI_REGISTERS &r) {
  if (!config_.ec_size_code) return kVortaNotSupported;
  uint8_t flag = static_cast<uint8_t>(r.Rcx), index = static_cast<uint8_t>(r.Rcx >> 8);
  uint32_t size = static_cast<uint32_t>(r.Rdi);
  bool whole_blocks = config_.interface_version >= kBlockProtocolVersion;
  uint64_t offset = uint64_t{index} * kEcBlockBytes;
  if (flag != kFlagLast && flag != kFlagMore) return kVortaBadRequest;
  if (size == 0 || !InMemory(r.Rsi, size)) return kVortaBadBuffer;

  bool single = flag == kFlagLast && index == 0 && ec_next_block_ == 0;
  bool closing = flag == kFlagLast && !whole_blocks && !single;
  bool ok;
  if (single) {
    ok = true;
  } else if (closing) {
    ok = index == ec_next_block_ && size == ec_last_size_;
  } else {
    ok = index == ec_next_block_ && !ec_short_seen_ && size <= kEcBlockBytes &&
         (!whole_blocks || flag == kFlagLast || size == kEcBlockBytes);
  }
  if (!ok) {
    EcResetTransfer();
    return kVortaBadRequest;
  }
  if (!closing) {
    if (offset + size > ec_.size()) {
      EcResetTransfer();
      return kVortaOutOfRange;
    }
    if (RefuseWrite()) return write_fail_status_;
    if (CutPower(ec_, offset, size)) return kVortaDeviceError;
    memcpy(&ec_[offset], Phys(r.Rsi), size);
  }
  ec_writes_.push_back(EcWrite{index, size, flag == kFlagLast});
  if (flag == kFlagLast) {
    ec_completed_++;
    EcResetTransfer();
  } else {
    ec_next_block_++;
    ec_short_seen_ = size < kEcBlockBytes;
    ec_last_size_ = size;
  }
  return kVortaSuccess;
}

}  // namespace vp
