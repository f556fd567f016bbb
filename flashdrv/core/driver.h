// Driver-wide state of flashdrv; the protocol it installs is in flash_service.h.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/switch.h"
#include "flashdrv/include/flash_service.h"

// Collects state shared across flashdrv's sources, with C linkage. It holds the service-table
// pointers and image handle, the installed protocol and its GUID, and session data such as the
// progress callback, return code, log location, platform texts and image buffers.
#define NEW_BIOS_IMAGE_BYTES 0x1000000
// Is 0x200000, 2 MiB or 512 pages of EFI_PAGE_SIZE, against 16 MiB or 4096 pages for
// NEW_BIOS_IMAGE_BYTES.
#define EC_IMAGE_BYTES 0x200000

extern "C" {

extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_HANDLE gImageHandle;

extern const EFI_GUID gFlashServiceProtocolGuid;
extern FLASH_SERVICE_PROTOCOL gFlashServiceProtocol;
extern EFI_COMPONENT_NAME_PROTOCOL gFlashComponentName;

extern FLASH_PROGRESS_CALLBACK ProgressCallback;
extern UINT32 ReturnCode;
extern EFI_HANDLE LogImageHandle;
extern CHAR16 LogDirectory[512];
extern PLATFORM_INFO_TEXT CurrentPlatformInfo;
extern PLATFORM_INFO_TEXT NewImagePlatformInfo;
extern CHAR8 SecureFlashVersion[16];
extern BOOLEAN SecureFlashVersionFound;
extern BOOLEAN MeLockStatus;
extern UINT8 *m_pbyNewBiosImage;
extern UINT8 *m_pbyEcImage;

// Takes the same parameters as EFI_IMAGE_ENTRY_POINT, so it can serve as the image entry point.
EFI_STATUS EFIAPI FlashDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashDriverUnload(EFI_HANDLE ImageHandle);
VOID FreeResource(VOID);

// Session set-up run once at load.
EFI_STATUS Initialize(EFI_SYSTEM_TABLE *SystemTable);

}  // extern "C"
