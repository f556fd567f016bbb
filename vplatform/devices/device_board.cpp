/*
 * Builds the board's devices in member order and wires the external device's two I2C targets on
 * controller 0 and the progress recorder on controller 1. It maps the image window filled with
 * 0xFF and the NVS area filled with zeros. Firmware protocols and the TSC table are installed only
 * when their Install methods are called.
 */
#include "vplatform/devices/device_board.h"

#include <cstring>

namespace vp {

namespace {

// One global shared by every board in the process, so the most recent InstallSmmBase2 call decides
// what InSmm reports.
bool g_in_smm = false;

EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *in_smram) {
  if (in_smram == nullptr) return EFI_INVALID_PARAMETER;
  *in_smram = g_in_smm;
  return EFI_SUCCESS;
}

}  // namespace

// The initializer list follows declaration order, and chipset and i2c take pcie, so pcie must stay
// declared before them.
DeviceBoard::DeviceBoard(Platform &p) : platform(p), pcie(p), chipset(p, pcie), cmos(p), i2c(p, pcie), device(p) {
  i2c[0].Attach(ExternalDevice::kVersionAddress, &device.VersionPort());
  i2c[0].Attach(ExternalDevice::kRegisterAddress, &device.RegisterPort());
  i2c[1].Attach(kProgressAddress, &progress);
  image = p.MapPhysical(kImageAddress, kImageSize);
  FillPhysical(image, 0xFF, kImageSize);
  nvs_area = p.MapPhysical(kNvsAreaAddress, kNvsAreaSize);
  FillPhysical(nvs_area, 0, kNvsAreaSize);
}

void DeviceBoard::InstallNvs() {
  nvs_protocol_.Area = nvs_area;
  EFI_HANDLE handle = nullptr;
  platform.InstallProtocol(handle, PLATFORM_NVS_PROTOCOL_GUID, &nvs_protocol_);
}

void DeviceBoard::InstallSmmBase2(bool in_smm) {
  g_in_smm = in_smm;
  smm_base2_.InSmm = InSmm;
  EFI_HANDLE handle = nullptr;
  platform.InstallProtocol(handle, EFI_SMM_BASE2_PROTOCOL_GUID, &smm_base2_);
}

void DeviceBoard::ClearRecords() {
  pcie.ClearAccesses();
  chipset.ClearResets();
  i2c.ClearRecords();
  device.ClearRecord();
  progress.ClearRecords();
}

// The table points at a member, so its address stays valid for as long as the board exists.
void DeviceBoard::InstallTscFrequencyTable(uint64_t hz) {
  tsc_table_ = hz;
  platform.InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &tsc_table_);
}

}  // namespace vp
