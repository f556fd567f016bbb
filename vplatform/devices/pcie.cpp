/*
 * Models PCI configuration space. Each PciFunction keeps config bytes, a per-byte writable mask
 * and a generation counter that rises on every Set or Write, so cached readers can tell the space
 * changed. PciExpress maps a window in which the address selects bus, device, function and offset,
 * records every access, and forwards it to the function registered by Add; a missing function
 * reads all ones and drops writes.
 */
#include "vplatform/devices/pcie.h"

namespace vp {

namespace {
// Example: bus 0, device 0x18, function 1 gives (0x18 << 3) | 1 = 0xC1.
uint32_t Key(uint8_t bus, uint8_t device, uint8_t function) { return bus << 8 | device << 3 | function; }
}  // namespace

PciFunction::PciFunction(uint16_t vendor, uint16_t device) {
  Set(0, 2, vendor);
  Set(2, 2, device);
}

uint32_t PciFunction::Get(uint16_t offset, uint8_t width) const {
  uint32_t value = 0;
  // Little-endian assembly; bytes past offset 4095 are skipped and read as zero.
  for (uint8_t i = 0; i < width && offset + i < 4096; i++) value |= uint32_t(config_[offset + i]) << (8 * i);
  return value;
}

void PciFunction::Set(uint16_t offset, uint8_t width, uint32_t value) {
  for (uint8_t i = 0; i < width && offset + i < 4096; i++) config_[offset + i] = uint8_t(value >> (8 * i));
  // Set ignores the writable mask; only Write from the window honours it.
  generation_++;
}

void PciFunction::SetWritable(uint16_t offset, uint8_t width, uint32_t mask) {
  for (uint8_t i = 0; i < width && offset + i < 4096; i++) writable_[offset + i] = uint8_t(mask >> (8 * i));
}

uint32_t PciFunction::Read(uint16_t offset, uint8_t width) const {
  // Width 4 or more is special-cased because 1u << 32 is undefined; width 2 yields 0xFFFF.
  if (hidden) return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return Get(offset, width);
}

void PciFunction::Write(uint16_t offset, uint8_t width, uint32_t value) {
  if (hidden) return;
  for (uint8_t i = 0; i < width && offset + i < 4096; i++) {
    uint8_t mask = writable_[offset + i];
    // Only bits set in the mask take the new value; the others keep their stored value.
    config_[offset + i] = uint8_t((config_[offset + i] & ~mask) | (uint8_t(value >> (8 * i)) & mask));
  }
  // The generation rises even when the mask left every byte unchanged.
  generation_++;
  if (on_write) on_write(offset, width);
}

PciExpress::PciExpress(Platform &platform) {
  auto decode = [](uint64_t address, uint8_t &bus, uint8_t &device, uint8_t &function, uint16_t &offset) {
    uint64_t a = address - kBase;
    // Bits 20 and up select the bus, 15 to 19 the device, 12 to 14 the function; the low 12 bits
    // are the offset.
    bus = uint8_t(a >> 20);
    device = uint8_t((a >> 15) & 0x1F);
    function = uint8_t((a >> 12) & 7);
    offset = uint16_t(a & 0xFFF);
  };
  platform.MapMmio(
      kBase, kSize,
      [this, decode](uint64_t address, uint8_t width) -> uint32_t {
        uint8_t bus, device, function;
        uint16_t offset;
        decode(address, bus, device, function, offset);
        PciFunction *f = Find(bus, device, function);
        uint32_t value = f ? f->Read(offset, width) : 0xFFFFFFFFu;
        accesses_.push_back(Access{false, bus, device, function, offset, width, value});
        return value;
      },
      [this, decode](uint64_t address, uint8_t width, uint32_t value) {
        uint8_t bus, device, function;
        uint16_t offset;
        decode(address, bus, device, function, offset);
        // The write is recorded before it is applied, even when no function answers.
        accesses_.push_back(Access{true, bus, device, function, offset, width, value});
        if (PciFunction *f = Find(bus, device, function)) f->Write(offset, width, value);
      });
}

PciFunction &PciExpress::Add(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor_id, uint16_t device_id) {
  auto &slot = functions_[Key(bus, device, function)];
  // Adding the same bus, device and function again replaces the earlier function.
  slot = std::make_unique<PciFunction>(vendor_id, device_id);
  return *slot;
}

PciFunction *PciExpress::Find(uint8_t bus, uint8_t device, uint8_t function) {
  auto it = functions_.find(Key(bus, device, function));
  return it == functions_.end() ? nullptr : it->second.get();
}

}  // namespace vp
