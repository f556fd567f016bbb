// The platform around the device updater: PCI Express configuration space,
// the chipset (PMC, PM timer, reset port), CMOS, the I2C host controllers
// with the external device on controller 0 and the progress-code display at
// 0x40 on controller 1, the device image in the flash window at 0xFFF68000,
// and the firmware protocols the updater looks for, installed on request.
#pragma once

#include "efi/efi_chipset.h"
#include "vplatform/devices/chipset.h"
#include "vplatform/devices/cmos.h"
#include "vplatform/devices/external_device.h"
#include "vplatform/devices/i2c_controller.h"
#include "vplatform/devices/pcie.h"

namespace vp {

class DeviceBoard {
 public:
  static constexpr uint64_t kImageAddress = 0xFFF68000;
  static constexpr uint32_t kImageSize = 0x8000;
  static constexpr uint64_t kNvsAreaAddress = 0xC0000000;  // firmware-reserved memory
  static constexpr uint32_t kNvsAreaSize = 0x1000;
  static constexpr uint16_t kProgressAddress = 0x40;

  explicit DeviceBoard(Platform &platform);
  DeviceBoard(const DeviceBoard &) = delete;

  Platform &platform;
  PciExpress pcie;
  Chipset chipset;
  Cmos cmos;
  I2cControllers i2c;
  ExternalDevice device;
  I2cRecorder progress;
  uint8_t *image;     // the 32 KB device image window
  uint8_t *nvs_area;  // the global NVS area

  // The global NVS protocol pointing at nvs_area.
  void InstallNvs();
  // SMM Base2 whose InSmm reports `in_smm`.
  void InstallSmmBase2(bool in_smm);
  // The configuration table that gives the TSC frequency.
  void InstallTscFrequencyTable(uint64_t hz);
  // Forgets what the devices recorded (accesses, commands, resets, device
  // events, progress codes), so that a bench running many updates on one
  // board keeps only the last one's.
  void ClearRecords();

 private:
  PLATFORM_NVS_PROTOCOL nvs_protocol_{};
  EFI_SMM_BASE2_PROTOCOL smm_base2_{};
  uint64_t tsc_table_ = 0;
};

}  // namespace vp
