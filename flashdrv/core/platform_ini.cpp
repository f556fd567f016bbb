// The platform.ini value record and its defaults.
#include "flashdrv/core/platform_ini.h"

#include "flashdrv/core/strings.h"

extern "C" {

PLATFORM_INI_SETTINGS PlatformIniSettings;

VOID ResetPlatformIniSettings(VOID) {
  SetMemory(&PlatformIniSettings, sizeof(PlatformIniSettings), 0);
  PlatformIniSettings.BatteryBound = 255;
}

// No settings text is held, so every message key is absent.
CHAR16 *GetMessageString(const CHAR16 *Key, CHAR16 *Default) { return Default; }

}  // extern "C"
