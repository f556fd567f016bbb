// Placeholders until the update flow lands: the firmware hooks refuse.
#include "flashdrv/update/update_flow.h"

extern "C" {

BOOLEAN SMI_FlashBeforeConfirm(VOID) { return FALSE; }
BOOLEAN SMI_OemOdmCustom2(UINT8, UINT8) { return FALSE; }
BOOLEAN SMI_FactoryCopyRestore(VOID) { return FALSE; }
BOOLEAN SMI_SkipModelCheckVerify(UINT32, UINT32, const FLASH_TABLE_ENTRY *, const UINT8 *, const UINT8 *) {
  return FALSE;
}

}  // extern "C"
