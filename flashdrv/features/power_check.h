// The power check before a flash: AC adapter and battery against the
// platform status the firmware reported at initialisation.
#pragma once

#include "efi/efi.h"

// Platforms with their own power rules, by the vendor code of the 10h answer.
#define POWER_VENDOR_AC_BRINGS_BATTERY 0x17AA
#define POWER_VENDOR_SINGLE_BANNER 0x1179

// Console attributes of the warning banners.
#define POWER_BANNER_ATTRIBUTE 0x4F
#define POWER_NORMAL_ATTRIBUTE 0x0F

extern "C" {

// TRUE when the power state passes the enabled checks; FALSE after a red
// warning banner was printed on the console.
BOOLEAN CheckPwrStatus(VOID);

}  // extern "C"
