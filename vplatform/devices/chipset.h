// The chipset's LPC/PMC function (bus 0, device 31, function 0) with the ACPI
// I/O base at 0x40 and the PMC base at 0x44, the PMC register area, the ACPI
// power-management timer and the reset control port 0xCF9.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "vplatform/devices/pcie.h"

namespace vp {

class Chipset {
 public:
  static constexpr uint64_t kPmcBase = 0xFE000000;
  static constexpr uint32_t kPmcSize = 0x1000;
  static constexpr uint16_t kFunctionDisable = 0x34;
  static constexpr uint16_t kResetConfig = 0x48;
  static constexpr uint16_t kResetPort = 0xCF9;
  static constexpr uint64_t kPmTimerHz = 3579545;

  Chipset(Platform &platform, PciExpress &pcie);

  PciFunction &Lpc() { return *lpc_; }
  // Value of the ACPI base register (0x40): bits 15:7 base, bit 1 decode on.
  void SetAcpiBaseRegister(uint16_t value);
  // The I/O base the PM timer decodes at, or 0 when decoding is off.
  uint16_t AcpiBase() const;
  uint32_t PmTimer() const;       // 24-bit count of the 3.579545 MHz timer
  bool pm_timer_stopped = false;  // fault: the timer does not count
  // PMC registers (function-disable bits, reset configuration, ...).
  uint32_t &Pmc(uint16_t offset) { return pmc_[offset]; }

  struct Reset {
    uint8_t value;          // written to 0xCF9
    uint32_t reset_config;  // PMC +0x48 at that moment
    uint64_t at_ns;
  };
  // Platform resets requested through 0xCF9 (CPU reset bit set).
  const std::vector<Reset> &Resets() const { return resets_; }
  void ClearResets() { resets_.clear(); }

 private:
  void DecodeAcpiBase();

  Platform &platform_;
  PciFunction *lpc_;
  std::map<uint16_t, uint32_t> pmc_;
  std::set<uint16_t> mapped_acpi_bases_;
  uint8_t reset_control_ = 0;
  std::vector<Reset> resets_;
};

}  // namespace vp
