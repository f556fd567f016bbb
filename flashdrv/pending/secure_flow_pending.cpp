// Placeholders until the secure paths land: the platform offers neither the
// secure capsule flash nor the OEM secure flash.
#include "flashdrv/update/secure.h"

extern "C" {

BOOLEAN OemSecureFlashMode;

BOOLEAN IsSecurePlatformCheck(VOID) { return FALSE; }
BOOLEAN IsOemSecurePlatformCheck(VOID) { return FALSE; }
BOOLEAN SMI_SecureCapsuleFlash(UINT8 *, UINT32, UINT8 *Action) {
  *Action = 0;
  return FALSE;
}
BOOLEAN RunOemSecureFlash(UINT8 *, UINT32, UINT8 *ContinueAllowed) {
  *ContinueAllowed = 0;
  return FALSE;
}

}  // extern "C"
