/*
 * Models the upper CMOS bank: a write to port 0x72 selects a 7-bit index, port 0x73 reads or
 * writes the byte at that index, and every data write is logged along with the CPU's interrupt
 * flag at that moment.
 */
#include "vplatform/devices/cmos.h"

namespace vp {

Cmos::Cmos(Platform &platform) : platform_(platform) {
  platform.MapIo(
      0x72, 2, [this](uint16_t port, uint8_t) -> uint32_t { return port == 0x72 ? index_ : bytes_[index_]; },
      [this](uint16_t port, uint8_t, uint32_t value) {
        if (port == 0x72) {
          // Masking to 7 bits keeps the index inside the 128-byte array; writing 0xFF selects byte
          // 127.
          index_ = uint8_t(value & 0x7F);
          return;
        }
        bytes_[index_] = uint8_t(value);
        writes_.push_back(Write{index_, uint8_t(value), platform_.InterruptsEnabled()});
      });
}

size_t Cmos::WritesOf(uint8_t index, uint8_t value) const {
  size_t n = 0;
  for (const Write &w : writes_) n += w.index == index && w.value == value;
  return n;
}

}  // namespace vp
