// EC firmware writes through the firmware's EC write (20h) and size (21h)
// services, from m_pbyEcImage.
#pragma once

#include "efi/efi.h"

#define EC_IMAGE_MAX_BYTES 0x200000
#define EC_BLOCK_BYTES 0x10000

extern "C" {

BOOLEAN EcForceFlash(VOID);
BOOLEAN EcForceFlashWithPercentage(VOID);
BOOLEAN FlashEc(VOID);
BOOLEAN FlashEcWithoutProcess(VOID);

}  // extern "C"
