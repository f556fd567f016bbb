// Session set-up run once at load.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/embedded.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"

namespace {

// Allocates a zero-filled image buffer unless it is still allocated.
EFI_STATUS EnsureImageBuffer(UINT8 **Buffer, UINTN Size) {
  if (*Buffer != nullptr) {
    return EFI_SUCCESS;
  }
  VOID *Block = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SetMemory(Block, Size, 0);
  *Buffer = (UINT8 *)Block;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS Initialize(EFI_SYSTEM_TABLE *SystemTable) {
  TraceEnter(u"Initialize");
  EFI_STATUS Status = EnsureImageBuffer(&m_pbyNewBiosImage, NEW_BIOS_IMAGE_BYTES);
  if (EFI_ERROR(Status)) {
    TraceExit(u"Initialize (AllocatePool m_pbyNewBiosImage fail)");
    return Status;
  }
  Status = EnsureImageBuffer(&m_pbyEcImage, EC_IMAGE_BYTES);
  if (EFI_ERROR(Status)) {
    FreeResource();
    TraceExit(u"Initialize (AllocatePool m_pbyEcImage fail)");
    return Status;
  }

  InitialFunctionalSwitch(FALSE);

  WriteEmbeddedAreaTags();
  TraceExit(u"Initialize");
  return EFI_SUCCESS;
}
