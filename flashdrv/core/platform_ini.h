// Values loaded from platform.ini, one field per key, and the message texts
// its [MessageStringTable] may override.
#pragma once

#include "efi/efi.h"

#define INI_VALUE_BYTES 1024
#define INI_ERROR_MESSAGES 20
#define INI_BATTERY_BOUND_KEEP 0xFF

struct PLATFORM_INI_SETTINGS {
  // [CommonFlash]: the section is present; the switch words handed to the
  // firmware's common flash check; the texts of its refusal message numbers.
  UINT8 EnableCommonFlash;
  CHAR8 SwitchString[INI_VALUE_BYTES];
  CHAR8 ErrorMsg[INI_ERROR_MESSAGES][INI_VALUE_BYTES];
  // [AC_Adapter]: a low byte other than 0xFF replaces the firmware's battery bound.
  UINT32 BatteryBound;
};

extern "C" {

extern PLATFORM_INI_SETTINGS PlatformIniSettings;

VOID ResetPlatformIniSettings(VOID);

// The [MessageStringTable] text for Key as a new pool string the caller
// frees, or Default itself when the key is absent.
CHAR16 *GetMessageString(const CHAR16 *Key, CHAR16 *Default);

}  // extern "C"
