// Placeholder entry of the device firmware updater: returns success.
#include "efi/efi.h"

extern "C" EFI_STATUS EFIAPI DeviceUpdateEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}
