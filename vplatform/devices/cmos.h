// The upper CMOS bank behind index port 0x72 and data port 0x73.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vplatform/platform.h"

namespace vp {

class Cmos {
 public:
  explicit Cmos(Platform &platform);

  uint8_t Byte(uint8_t index) const { return bytes_[index & 0x7F]; }
  void SetByte(uint8_t index, uint8_t value) { bytes_[index & 0x7F] = value; }

  struct Write {
    uint8_t index;
    uint8_t value;
    bool interrupts_enabled;  // the CPU's interrupt flag during the data write
  };
  const std::vector<Write> &Writes() const { return writes_; }
  size_t WritesOf(uint8_t index, uint8_t value) const;

 private:
  Platform &platform_;
  std::array<uint8_t, 128> bytes_{};
  uint8_t index_ = 0;
  std::vector<Write> writes_;
};

}  // namespace vp
