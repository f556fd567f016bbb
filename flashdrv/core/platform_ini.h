// Values loaded from platform.ini, one field per key, and the message texts
// its [MessageStringTable] may override.
#pragma once

#include "efi/efi.h"

#define INI_VALUE_BYTES 1024
#define INI_ERROR_MESSAGES 20
#define INI_MULTI_FD_ENTRIES 100
#define INI_PLATFORM_NAMES 20
#define INI_PLATFORM_VERSIONS 20
#define INI_FORCE_FLASH_TYPES 255
#define INI_RETURN_ERROR_CODES 7
#define INI_RETURN_CODE_DEFINITIONS 8
#define INI_BATTERY_BOUND_KEEP 0xFF
// Search texts: a bracketed section name, or a key and its '=', of up to 127
// characters (the longest message key) and the terminator. Longer names are
// not looked up.
#define INI_NAME_BYTES 130

// Integers are UINT32, flags UINT8 holding 1 or 0, strings and list entries
// ASCII values of at most INI_VALUE_BYTES - 1 characters.
struct PLATFORM_INI_SETTINGS {
  // [CommonFlash]: the section is present; the switch words handed to the
  // firmware's common flash check; the texts of its refusal message numbers.
  UINT8 EnableCommonFlash;
  CHAR8 SwitchString[INI_VALUE_BYTES];
  CHAR8 ErrorMsg[INI_ERROR_MESSAGES][INI_VALUE_BYTES];
  // [AC_Adapter]: a low byte other than 0xFF replaces the firmware's battery bound.
  UINT32 BatteryBound;

  // [MULTI_FD] Flag and FD#00 to FD#99.
  UINT32 MultiFdFlag;
  CHAR8 MultiFd[INI_MULTI_FD_ENTRIES][INI_VALUE_BYTES];
  // [AC_Adapter] Flag, BatteryCheck and the message keys of the AC warnings.
  UINT32 AcAdapterFlag;
  UINT32 BatteryCheck;
  CHAR8 LauncherAcWarning[INI_VALUE_BYTES];
  CHAR8 SecurityAcWarning[INI_VALUE_BYTES];
  // [Platform_Check] Flag and PlatformName1 to PlatformName20 (entry 0 = PlatformName1).
  UINT32 PlatformCheckFlag;
  CHAR8 PlatformName[INI_PLATFORM_NAMES][INI_VALUE_BYTES];
  // [PlatformVersion] Flag and Version1 to Version20.
  UINT32 PlatformVersionFlag;
  CHAR8 PlatformVersion[INI_PLATFORM_VERSIONS][INI_VALUE_BYTES];
  // [Bios_Version_Check]
  UINT32 BiosVersionCheckFlag;
  UINT8 CheckByBios;
  CHAR8 CheckByBiosErrorMessage[INI_VALUE_BYTES];
  // [BIOSVersionFormat]
  UINT8 BIOSVFEnable;
  CHAR8 VersionFormat[INI_VALUE_BYTES];
  // [FlashComplete] Action.
  UINT32 FlashCompleteAction;
  // [FlashSecureBIOSOverride] EnableFlashSecureBIOSOverride and Action.
  UINT8 EnableFlashSecureBIOSOverride;
  UINT32 OverrideAction;
  // [ForceFlash]: ALL, the named block types, the per-type list Type#00 to
  // Type#FE (the named flags are copied into it at their type codes), ALP.
  UINT8 ForceFlashAll;
  UINT8 BB_PEI;
  UINT8 CPU_Microcode;
  UINT8 Variable;
  UINT8 DXE;
  UINT8 EC;
  UINT8 Password;
  UINT8 OEM_NVS;
  UINT8 Logo;
  UINT8 ForceFlashType[INI_FORCE_FLASH_TYPES];
  UINT8 ALP;
  // [Region]
  UINT8 RegionBios;
  UINT8 RegionGbE;
  UINT8 RegionME;
  UINT8 RegionDESC;
  UINT8 RegionPlatformData;
  // [UpdateEC]
  UINT8 Progress_Bar;
  // [UpdateOEMME]
  CHAR8 MEFileName[INI_VALUE_BYTES];
  // [Log_file]; Level is kept at most 4.
  UINT32 LogFileFlag;
  CHAR8 LogFileName[INI_VALUE_BYTES];
  UINT32 LogFileLevel;
  // [ReturnErrorCode] and [ReturnCodeDefinition], in the order of their keys:
  // loaded and dumped only.
  UINT32 ReturnErrorCode[INI_RETURN_ERROR_CODES];
  UINT32 ReturnCodeDefinition[INI_RETURN_CODE_DEFINITIONS];
  // [Others]
  UINT32 DisableCompare;
  UINT32 DisableVerify;
  UINT32 VerifyErrorRetry;
  UINT32 SMIErrorRetryDelay;
  UINT32 SMIErrorRetry;
  UINT8 DisableSecureCapsuleFlash;
  // [FactoryCopy] Restore.
  UINT8 FactoryCopyRestore;
  // [SecurityFlashFactoryUpdate]
  UINT8 UpdateNvStorage;
  UINT8 UpdateFactoryCopy;
  // [EngineeringErrorDisable]
  UINT8 SkipSecureBootProtectionCheck;
};

extern "C" {

extern PLATFORM_INI_SETTINGS PlatformIniSettings;
// The normalised settings text (lines ended by a line feed, NUL-terminated)
// that every lookup searches, its size without the terminator, and the
// block's capacity.
extern CHAR8 *g_pbyIniBuffer;
extern UINT32 g_dwIniBufferSize;
extern UINT32 g_dwIniBufferCapacity;

VOID ResetPlatformIniSettings(VOID);
// Frees the normalised text kept for lookups (driver unload).
VOID ReleaseIniBuffer(VOID);

// The [MessageStringTable] text for Key as a new pool string the caller
// frees, or Default itself when the key is absent.
CHAR16 *GetMessageString(const CHAR16 *Key, CHAR16 *Default);
// Prints the [MessageStringTable] text for Key, or Default, on the console.
VOID ConsolePrintMessageString(const CHAR16 *Key, CHAR16 *Default);

// Loads the settings variable once and deletes it; FALSE when there is none
// (or it is empty) and nothing was loaded.
BOOLEAN LoadOptionFromVariable(VOID);
// Loads a settings text: comment lines are dropped and the text normalised;
// the caller's text is only ever shortened in place (*IniSize never grows).
VOID LoadOption(CHAR8 *IniText, UINT32 *IniSize);
// Maps the loaded values and the platform's policy into the settings record.
VOID ApplyPlatformIniSettings(VOID);
// Writes the loaded values to the log.
VOID DumpPlatformIni(VOID);

// Lookups in g_pbyIniBuffer. Names match in any case; a key matches as a
// plain substring of the key text (so "flag" also finds "multifdflag").
BOOLEAN IniHasSection(const CHAR8 *Section);
// Value receives at most INI_VALUE_BYTES - 1 characters and a terminator.
BOOLEAN IniGetString(const CHAR8 *Section, const CHAR8 *Key, CHAR8 Value[INI_VALUE_BYTES]);
// The value as a decimal number, or Default when the key is absent.
UINT32 IniGetInteger(const CHAR8 *Section, const CHAR8 *Key, UINT32 Default);

// Text routines of the loader, on plain buffers.
// Drops the lines whose first character is ';' in place; returns the new size.
UINT32 IniRemoveCommentLines(CHAR8 *Text, UINT32 Size);
// Normalises Text line by line into Output (which must not overlap it and
// holds Size + 1 bytes: a last line without a line feed gains one); returns
// the output size. No terminator is written.
UINT32 IniNormalizeText(const CHAR8 *Text, UINT32 Size, CHAR8 *Output);
// Finds Search in [Begin, End); NULL when absent.
const CHAR8 *IniFindText(const CHAR8 *Begin, const CHAR8 *End, const CHAR8 *Search);
// Decimal digits after leading blanks up to the first other character;
// saturates at the largest 64-bit value.
UINT64 IniParseDecimal(const CHAR8 *Text);

}  // extern "C"
