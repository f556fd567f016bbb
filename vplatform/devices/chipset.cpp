#include "vplatform/devices/chipset.h"

namespace vp {

Chipset::Chipset(Platform &platform, PciExpress &pcie) : platform_(platform) {
  lpc_ = &pcie.Add(0, 31, 0, 0x8086, 0x7A06);
  lpc_->SetWritable(0x40, 2, 0xFF82);
  // The PMC base is fixed by the firmware; its low 9 bits carry attributes.
  lpc_->Set(0x44, 4, uint32_t(kPmcBase) | 0x102);
  lpc_->on_write = [this](uint16_t offset, uint8_t width) {
    if (offset <= 0x41 && offset + width > 0x40) DecodeAcpiBase();
  };
  platform.MapMmio(
      kPmcBase, kPmcSize,
      [this](uint64_t address, uint8_t width) -> uint32_t {
        uint16_t offset = uint16_t(address - kPmcBase);
        return offset % 4 == 0 ? pmc_[offset] : 0xFFFFFFFFu;
      },
      [this](uint64_t address, uint8_t width, uint32_t value) {
        uint16_t offset = uint16_t(address - kPmcBase);
        if (offset % 4 == 0 && width == 4) pmc_[offset] = value;
      });
  platform.MapIo(
      kResetPort, 1, [this](uint16_t, uint8_t) -> uint32_t { return reset_control_; },
      [this](uint16_t, uint8_t, uint32_t value) {
        reset_control_ = uint8_t(value & 0x0E);
        // Bit 2 starts the reset the other bits describe; the PC resets and
        // the CPU stops running the driver (its dead loop ends the run).
        if (value & 0x4) resets_.push_back(Reset{uint8_t(value), pmc_[kResetConfig], platform_.NowNs()});
      });
}

void Chipset::SetAcpiBaseRegister(uint16_t value) {
  lpc_->Set(0x40, 2, value);
  DecodeAcpiBase();
}

uint16_t Chipset::AcpiBase() const {
  uint16_t reg = uint16_t(lpc_->Get(0x40, 2));
  return (reg & 0x2) ? uint16_t(reg & 0xFF80) : 0;
}

uint32_t Chipset::PmTimer() const {
  if (pm_timer_stopped) return 0x123456;
  // Whole seconds and the rest apart: the product stays within 64 bits
  // (no 128-bit integers on a 32-bit host).
  const uint64_t ns = platform_.NowNs();
  return uint32_t(ns / 1000000000u * kPmTimerHz + ns % 1000000000u * kPmTimerHz / 1000000000u) & 0xFFFFFF;
}

// The ACPI I/O block appears wherever the base register points while
// decoding is on; a block left behind by a base change reads all ones.
void Chipset::DecodeAcpiBase() {
  uint16_t base = AcpiBase();
  if (base == 0 || !mapped_acpi_bases_.insert(base).second) return;
  platform_.MapIo(
      base, 0x80,
      [this, base](uint16_t port, uint8_t width) -> uint32_t {
        if (AcpiBase() != base) return 0xFFFFFFFFu;
        return port == base + 8 ? PmTimer() : 0;
      },
      [](uint16_t, uint8_t, uint32_t) {});
}

}  // namespace vp
