// Placeholders until the EC flash lands: every EC write fails.
#include "flashdrv/features/ec_flash.h"

extern "C" {

BOOLEAN EcForceFlash(VOID) { return FALSE; }
BOOLEAN EcForceFlashWithPercentage(VOID) { return FALSE; }
BOOLEAN FlashEc(VOID) { return FALSE; }
BOOLEAN FlashEcWithoutProcess(VOID) { return FALSE; }

}  // extern "C"
