#include "flashdrv/core/driver.h"

extern "C" EFI_STATUS EFIAPI FlashDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}
