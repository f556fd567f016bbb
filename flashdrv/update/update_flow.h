// The normal shell update: container checks, image load and checks, consent,
// the write path and what follows the BIOS write.
#pragma once

#include "efi/efi.h"
#include "flashdrv/smi/vorta.h"

// Phases of the OEM hook around a write, and the argument of the phase after
// it (the OEM secure flash reports as a failed write does).
#define OEM_HOOK_BEFORE_FLASH 1
#define OEM_HOOK_AFTER_FLASH 2
#define OEM_HOOK_AFTER_SUCCESS 1
#define OEM_HOOK_AFTER_FAILURE 2
#define OEM_HOOK_AFTER_OEM_SECURE_FLASH 2

// Finish values of the completion call: what the update flashed.
#define FINISH_VALUE_NONE 0
#define FINISH_VALUE_EC 0
#define FINISH_VALUE_BIOS 1
#define FINISH_VALUE_PARTIAL 2

extern "C" {

BOOLEAN RunShellUpdate(UINT8 *Image, UINT32 Size);
BOOLEAN LoadFileEx(UINT8 *Image, UINT32 Size);
BOOLEAN FlashROM(UINT8 *Image, UINT32 Size);
BOOLEAN UpdateFSAMain(UINT8 *Image, UINT32 Size);
BOOLEAN FunctionsAfterFlash(VOID);
BOOLEAN SMI_FlashBeforeConfirm(VOID);
BOOLEAN SMI_OemOdmCustom2(UINT8 Phase, UINT8 Argument);
BOOLEAN SMI_FactoryCopyRestore(VOID);
// The firmware approves an image whose model name was not checked (1Bh):
// TRUE when approved or not supported.
BOOLEAN SMI_SkipModelCheckVerify(UINT32 RomSize, UINT32 EcSize, const FLASH_TABLE_ENTRY *Table, const UINT8 *BiosImage,
                                 const UINT8 *EcImage);

}  // extern "C"
