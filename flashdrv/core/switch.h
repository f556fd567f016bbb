// The settings record exchanged with the shell utility, and its companions.
#pragma once

#include "efi/efi.h"

#pragma pack(push, 1)
struct FUNCTIONAL_SWITCH {
  UINT32 StructVersion;
  UINT8 Confirm;
  UINT8 VerifyChecksum;
  UINT8 SkipModelCheck;
  UINT8 CheckModelName;
  UINT8 CheckVersion;
  UINT8 ShowModelName;
  UINT8 ShowVersion;
  UINT8 AllowSameVersionUpdate;
  UINT8 QueryProtectMap;
  UINT8 QueryRegionMap;
  UINT8 CheckAC;
  UINT8 CheckDC;
  UINT8 SMIErrorRetryCount;
  UINT32 SMIErrorRetryDelay;
  UINT32 VerifyErrorRetryCount;
  UINT8 FlashAll;
  UINT8 FlashType[255];
  UINT8 Bios;
  UINT8 GbE;
  UINT8 ME;
  UINT8 PlatformData;
  UINT8 DESC;
  UINT8 CompareBeforeWrite;
  UINT8 FlashDevice;
  UINT8 FlashProtectArea;
  UINT32 FlashAreaType;
  UINT8 UpdateFSA;
  UINT32 UpdateOffset;
  UINT32 UpdateSize;
  UINT32 UpdateAddress;
  UINT8 UpdateEcWithBiosAndPercentage;
  UINT8 UpdateEcWithPercentage;
  UINT8 Reboot;
  UINT8 Shutdown;
  UINT8 ClearCMOS;
  UINT8 OverrideReboot;
  UINT8 OverrideShutdown;
  UINT8 OverrideS3;
  UINT8 OverrideDoNothing;
  UINT8 RestoreFactoryCopy;
  UINT8 UpdateFactoryCopy;
  UINT8 UpdateNvStorage;
  UINT8 SkipSecureBootProtectionCheck;
  UINT8 MultiModelName;
  UINT8 DisableSecureCapsuleFlash;
  UINT16 VendorID;
  UINT8 UpdateEcWithBios;
  UINT8 UpdateEc;
  UINT8 DebugLog;
  UINT8 DebugLevel;
  CHAR16 LogFileName[256];
  UINT8 AllowAlp;
  UINT16 VORTAVersion;
  UINT8 VerifyAfterWrite;
  UINT8 VersionCheckByBios;
  UINT8 EnableVersionFormat;
  UINT8 EnableMultiFd;
  CHAR16 MFDFileBios[64];
  CHAR16 MFDFileMe[64];
  CHAR16 MFDFileIni[64];
  UINT8 UpdateOEMME;
};

// The platform's check policy from its platform information answer.
struct PLATFORM_INFO_FLAGS {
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

// The record is shared byte for byte with the shell utility.
static_assert(sizeof(FUNCTIONAL_SWITCH) == 1231);
static_assert(offsetof(FUNCTIONAL_SWITCH, StructVersion) == 0x000);
static_assert(offsetof(FUNCTIONAL_SWITCH, Confirm) == 0x004);
static_assert(offsetof(FUNCTIONAL_SWITCH, VerifyChecksum) == 0x005);
static_assert(offsetof(FUNCTIONAL_SWITCH, SkipModelCheck) == 0x006);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckModelName) == 0x007);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckVersion) == 0x008);
static_assert(offsetof(FUNCTIONAL_SWITCH, ShowModelName) == 0x009);
static_assert(offsetof(FUNCTIONAL_SWITCH, ShowVersion) == 0x00A);
static_assert(offsetof(FUNCTIONAL_SWITCH, AllowSameVersionUpdate) == 0x00B);
static_assert(offsetof(FUNCTIONAL_SWITCH, QueryProtectMap) == 0x00C);
static_assert(offsetof(FUNCTIONAL_SWITCH, QueryRegionMap) == 0x00D);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckAC) == 0x00E);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckDC) == 0x00F);
static_assert(offsetof(FUNCTIONAL_SWITCH, SMIErrorRetryCount) == 0x010);
static_assert(offsetof(FUNCTIONAL_SWITCH, SMIErrorRetryDelay) == 0x011);
static_assert(offsetof(FUNCTIONAL_SWITCH, VerifyErrorRetryCount) == 0x015);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashAll) == 0x019);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashType) == 0x01A);
static_assert(offsetof(FUNCTIONAL_SWITCH, Bios) == 0x119);
static_assert(offsetof(FUNCTIONAL_SWITCH, GbE) == 0x11A);
static_assert(offsetof(FUNCTIONAL_SWITCH, ME) == 0x11B);
static_assert(offsetof(FUNCTIONAL_SWITCH, PlatformData) == 0x11C);
static_assert(offsetof(FUNCTIONAL_SWITCH, DESC) == 0x11D);
static_assert(offsetof(FUNCTIONAL_SWITCH, CompareBeforeWrite) == 0x11E);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashDevice) == 0x11F);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashProtectArea) == 0x120);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashAreaType) == 0x121);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateFSA) == 0x125);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateOffset) == 0x126);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateSize) == 0x12A);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateAddress) == 0x12E);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEcWithBiosAndPercentage) == 0x132);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEcWithPercentage) == 0x133);
static_assert(offsetof(FUNCTIONAL_SWITCH, Reboot) == 0x134);
static_assert(offsetof(FUNCTIONAL_SWITCH, Shutdown) == 0x135);
static_assert(offsetof(FUNCTIONAL_SWITCH, ClearCMOS) == 0x136);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideReboot) == 0x137);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideShutdown) == 0x138);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideS3) == 0x139);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideDoNothing) == 0x13A);
static_assert(offsetof(FUNCTIONAL_SWITCH, RestoreFactoryCopy) == 0x13B);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateFactoryCopy) == 0x13C);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateNvStorage) == 0x13D);
static_assert(offsetof(FUNCTIONAL_SWITCH, SkipSecureBootProtectionCheck) == 0x13E);
static_assert(offsetof(FUNCTIONAL_SWITCH, MultiModelName) == 0x13F);
static_assert(offsetof(FUNCTIONAL_SWITCH, DisableSecureCapsuleFlash) == 0x140);
static_assert(offsetof(FUNCTIONAL_SWITCH, VendorID) == 0x141);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEcWithBios) == 0x143);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEc) == 0x144);
static_assert(offsetof(FUNCTIONAL_SWITCH, DebugLog) == 0x145);
static_assert(offsetof(FUNCTIONAL_SWITCH, DebugLevel) == 0x146);
static_assert(offsetof(FUNCTIONAL_SWITCH, LogFileName) == 0x147);
static_assert(offsetof(FUNCTIONAL_SWITCH, AllowAlp) == 0x347);
static_assert(offsetof(FUNCTIONAL_SWITCH, VORTAVersion) == 0x348);
static_assert(offsetof(FUNCTIONAL_SWITCH, VerifyAfterWrite) == 0x34A);
static_assert(offsetof(FUNCTIONAL_SWITCH, VersionCheckByBios) == 0x34B);
static_assert(offsetof(FUNCTIONAL_SWITCH, EnableVersionFormat) == 0x34C);
static_assert(offsetof(FUNCTIONAL_SWITCH, EnableMultiFd) == 0x34D);
static_assert(offsetof(FUNCTIONAL_SWITCH, MFDFileBios) == 0x34E);
static_assert(offsetof(FUNCTIONAL_SWITCH, MFDFileMe) == 0x3CE);
static_assert(offsetof(FUNCTIONAL_SWITCH, MFDFileIni) == 0x44E);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateOEMME) == 0x4CE);

static_assert(sizeof(PLATFORM_INFO_FLAGS) == 12);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ModelNameCheck) == 4);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ModelVersionCheck) == 5);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ShowName) == 6);
static_assert(offsetof(PLATFORM_INFO_FLAGS, ShowVersion) == 7);
static_assert(offsetof(PLATFORM_INFO_FLAGS, AllowSameVersion) == 8);
static_assert(offsetof(PLATFORM_INFO_FLAGS, AllowCompare) == 9);
static_assert(offsetof(PLATFORM_INFO_FLAGS, VerifyChecksum) == 10);
static_assert(offsetof(PLATFORM_INFO_FLAGS, AllowAlp) == 11);

#define FUNCTIONAL_SWITCH_VERSION 3
#define PLATFORM_INFO_FLAGS_VERSION 2

extern "C" {

extern FUNCTIONAL_SWITCH g_sFunctionalSwitch;
extern BOOLEAN FunctionalSwitchInitialized;
extern PLATFORM_INFO_FLAGS PlatformInfoFlags;

VOID InitialFunctionalSwitch(BOOLEAN Force);
VOID CopyFunctionalSwitch(FUNCTIONAL_SWITCH *Dst, const FUNCTIONAL_SWITCH *Src);
VOID DisableAllCheck(VOID);
VOID DumpFunctionalSwitch(VOID);

}  // extern "C"
