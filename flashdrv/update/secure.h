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

extern "C" {

// Set by IsOemSecurePlatformCheck: the firmware offers the OEM secure flash.
extern BOOLEAN OemSecureFlashMode;

// Probes of the firmware's secure capsule flash (48h) and OEM secure flash
// (4Ch); each sets its platform flag when the firmware offers the service.
BOOLEAN IsSecurePlatformCheck(VOID);
BOOLEAN IsOemSecurePlatformCheck(VOID);
// Hands the signed capsule to the firmware; *Action: what the firmware asks
// to do after it (for SecureFlashShutDown).
BOOLEAN SMI_SecureCapsuleFlash(UINT8 *Image, UINT32 Size, UINT8 *Action);
// TRUE when the firmware validated and flashed the image; *ContinueAllowed:
// a failed validation may go on with a normal flash.
BOOLEAN RunOemSecureFlash(UINT8 *Image, UINT32 Size, UINT8 *ContinueAllowed);

}  // extern "C"
