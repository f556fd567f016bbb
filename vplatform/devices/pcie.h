// PCI Express configuration space of the virtual PC, memory-mapped at
// 0xE0000000 (bus << 20 | device << 15 | function << 12 | register).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "vplatform/platform.h"

namespace vp {

// The 4 KB configuration space of one function. Only the bits marked
// writable change on a write; a hidden function reads all ones and ignores
// writes, as when the firmware has hidden it from enumeration.
class PciFunction {
 public:
  PciFunction(uint16_t vendor, uint16_t device);

  uint32_t Read(uint16_t offset, uint8_t width) const;
  void Write(uint16_t offset, uint8_t width, uint32_t value);

  // Direct access for set-up and inspection (ignores hiding and masks).
  uint32_t Get(uint16_t offset, uint8_t width) const;
  void Set(uint16_t offset, uint8_t width, uint32_t value);
  void SetWritable(uint16_t offset, uint8_t width, uint32_t mask);

  // Counts the changes of the configuration space, so that a device model
  // can keep what its registers decode until they change.
  uint64_t Generation() const { return generation_; }

  bool hidden = false;
  // Called after a write has been applied.
  std::function<void(uint16_t offset, uint8_t width)> on_write;

 private:
  std::array<uint8_t, 4096> config_{};
  std::array<uint8_t, 4096> writable_{};
  uint64_t generation_ = 0;
};

class PciExpress {
 public:
  static constexpr uint64_t kBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;

  explicit PciExpress(Platform &platform);

  PciFunction &Add(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor_id, uint16_t device_id);
  PciFunction *Find(uint8_t bus, uint8_t device, uint8_t function);

  struct Access {
    bool write;
    uint8_t bus, device, function;
    uint16_t offset;
    uint8_t width;
    uint32_t value;
  };
  const std::vector<Access> &Accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }

 private:
  std::map<uint32_t, std::unique_ptr<PciFunction>> functions_;
  std::vector<Access> accesses_;
};

}  // namespace vp
