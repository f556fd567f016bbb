// Secure images: the container test and the read of the running BIOS.
#pragma once

#include "efi/efi.h"

// "$TSB" and the 16 bytes of the secure image GUID.
#define SECURE_SIGNATURE_BYTES 20
// "T#EFI#DRV_": the version text of the signing tool follows.
#define DRIVER_MARKER_BYTES 10

extern "C" {

BOOLEAN IsSecureImageCheck(const UINT8 *Image, UINT32 ImageSize);
EFI_STATUS GetOnboardBiosImage(VOID *Buffer, UINT32 *Size);

}  // extern "C"
