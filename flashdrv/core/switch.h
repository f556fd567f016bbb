// The settings record exchanged with the shell utility, and its companions.
#pragma once

#include "efi/efi.h"
#include "flashdrv/include/flash_service.h"

#pragma pack(push, 1)
// The platform's check policy from its platform information answer.
struct PLATFORM_INFO_FLAGS {
  // Set to PLATFORM_INFO_FLAGS_VERSION by the first InitialFunctionalSwitch.
  UINT32 Version;
  UINT8 ModelNameCheck;
  UINT8 ModelVersionCheck;
  UINT8 ShowName;
  UINT8 ShowVersion;
  UINT8 AllowSameVersion;
  UINT8 AllowCompare;
  UINT8 VerifyChecksum;
  UINT8 AllowAlp;
};
#pragma pack(pop)

// The record is packed to 12 bytes with each flag at a fixed offset after the 4-byte Version;
// these checks fail the build if a member is added, moved or widened.
static_assert(sizeof(PLATFORM_INFO_FLAGS) == 12);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ModelNameCheck) == 4);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ModelVersionCheck) == 5);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ShowName) == 6);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ShowVersion) == 7);
static_assert(offsetof(PLATFORM_INFO_FLAGS, AllowSameVersion) == 8);
static_assert(offsetof(PLATFORM_INFO_FLAGS, AllowCompare) == 9);
static_assert(offsetof(PLATFORM_INFO_FLAGS, VerifyChecksum) == 10);
static_assert(offsetof(PLATFORM_INFO_FLAGS, AllowAlp) == 11);

#define PLATFORM_INFO_FLAGS_VERSION 2

extern "C" {

extern FUNCTIONAL_SWITCH g_sFunctionalSwitch;
extern BOOLEAN FunctionalSwitchInitialized;
extern PLATFORM_INFO_FLAGS PlatformInfoFlags;

// Force repeats the defaults after an earlier call but leaves PlatformInfoFlags as they are.
VOID InitialFunctionalSwitch(BOOLEAN Force);
VOID CopyFunctionalSwitch(FUNCTIONAL_SWITCH *Dst, const FUNCTIONAL_SWITCH *Src);
VOID DisableAllCheck(VOID);
VOID DumpFunctionalSwitch(VOID);

}  // extern "C"
