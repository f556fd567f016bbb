// The update procedure: compare versions, program the device in up to three
// attempts with progress marks in CMOS, and reset the platform once the
// device holds its new firmware.
#include "devfwupd/devfwupd.h"
#include "hal/hal.h"

extern "C" {

// Device bytes 0, 1 and 2 carry image bytes 0x6DF2, 0x6DF3 and 0x6DF5;
// image byte 0x6DF4 and device byte 3 are build data that take no part.
BOOLEAN DeviceVersionMatches(const UINT8 *DeviceVersion, const UINT8 *Image) {
  const UINT8 *ImageVersion = Image + DEVICE_IMAGE_VERSION_OFFSET;
  return DeviceVersion[0] == ImageVersion[0] && DeviceVersion[1] == ImageVersion[1] &&
         DeviceVersion[2] == ImageVersion[3];
}

VOID WriteCmos(UINT16 IndexPort, UINT16 DataPort, UINT8 Index, UINT8 Value) {
  UINTN Flags = HalReadFlags();
  HalDisableInterrupts();
  IoWrite8(IndexPort, Index);
  IoWrite8(DataPort, Value);
  if ((Flags & HAL_FLAGS_IF) != 0) {
    HalEnableInterrupts();
  }
}

// Gives the device time to start its new firmware, arms the PMC's reset
// configuration and resets the platform through the reset control port.
VOID ResetPlatform(VOID) {
  gBS->Stall(RESET_DELAY_US);
  gBS->Stall(RESET_DELAY_US);
  UINTN ResetConfig = PmcBase() + PMC_RESET_CONFIG_REGISTER;
  MmioWrite32(ResetConfig, MmioRead32(ResetConfig) | PMC_RESET_CONFIG_BIT);
  IoWrite8(RESET_CONTROL_PORT, RESET_CONTROL_FULL_RESET);
  HalDeadLoop();
}

// A device that does not answer the version query counts as out of date, so
// that a device with broken running firmware is recovered; the chip identity
// check of ProgramDevice keeps an absent or foreign device untouched.
EFI_STATUS UpdateDeviceFirmware(const UINT8 *Image) {
  UINT8 Version[DEVICE_VERSION_SIZE] = {0};
  if (!EFI_ERROR(ReadDeviceVersion(Version)) && DeviceVersionMatches(Version, Image)) {
    WriteCmos(CMOS_INDEX_PORT, CMOS_DATA_PORT, CMOS_UPDATE_STATE, CMOS_UPDATE_STATE_CURRENT);
    return EFI_SUCCESS;
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Attempt = 0; Attempt < DEVICE_UPDATE_ATTEMPTS; Attempt++) {
    WriteCmos(CMOS_INDEX_PORT, CMOS_DATA_PORT, CMOS_UPDATE_STATE, CMOS_UPDATE_STATE_UPDATING);
    Result = ProgramDevice(Image);
    if (Result == EFI_SUCCESS) {
      break;
    }
  }
  if (Result != EFI_SUCCESS) {
    return Result;
  }
  WriteCmos(CMOS_INDEX_PORT, CMOS_DATA_PORT, CMOS_DEVICE_PROGRAMMED, CMOS_DEVICE_PROGRAMMED_MARK);
  ResetPlatform();
}

}  // extern "C"
