// Files on the volume the utility was started from: the image to flash,
// platform.ini beside the utility, and the saved BIOS.
#pragma once

#include "efi/efi.h"

#define TFLASH_PATH_CHARS 260
// Largest file the utility reads: a multi-image package of several 16 MB
// images still fits, anything bigger is not a BIOS file.
#define TFLASH_MAX_FILE_BYTES 0x4000000u

struct TFLASH_VOLUME {
  EFI_FILE_PROTOCOL *Root;
  // The utility's own directory on the volume, ending with '\'.
  CHAR16 Directory[TFLASH_PATH_CHARS];
};

extern "C" {

// Opens the volume of the image's device and notes the image's directory.
EFI_STATUS TflashOpenVolume(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle, TFLASH_VOLUME *Volume);
VOID TflashCloseVolume(TFLASH_VOLUME *Volume);

// Reads a whole file into pages below 4 GB (freed with TflashFreeBuffer).
// A name without '\' in front is taken from the utility's directory; a volume
// prefix such as "fs0:" is dropped. EFI_NOT_FOUND when it does not exist,
// EFI_BAD_BUFFER_SIZE when it is empty or too large, EFI_DEVICE_ERROR when
// fewer bytes than its size could be read.
EFI_STATUS TflashReadFile(EFI_BOOT_SERVICES *BootServices, TFLASH_VOLUME *Volume, const CHAR16 *Name, UINT8 **Data,
                          UINT32 *Size);

// Writes Data under Name so that the name holds either the complete data or
// what it held before: the data goes to a temporary file first, which takes
// the name only after every byte was written.
EFI_STATUS TflashWriteFile(EFI_BOOT_SERVICES *BootServices, TFLASH_VOLUME *Volume, const CHAR16 *Name,
                           const UINT8 *Data, UINT32 Size);

// Pages below 4 GB, where the firmware's flash service can reach them.
UINT8 *TflashAllocateBuffer(EFI_BOOT_SERVICES *BootServices, UINT32 Size);
VOID TflashFreeBuffer(EFI_BOOT_SERVICES *BootServices, UINT8 *Buffer, UINT32 Size);

}  // extern "C"
