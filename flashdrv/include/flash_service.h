// The public interface of flashdrv: the service protocol a shell flash
// utility locates by GUID, and the records it exchanges through it. The
// utility includes only this header of the driver.
#pragma once

#include "efi/efi.h"

#pragma pack(push, 1)
// Packing removes padding, so wider fields sit at odd offsets. For example, SMIErrorRetryDelay is
// at 0x11 and VendorID is at 0x141.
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
  // CheckPwrStatus treats these two fields as on only when they equal 1.
  UINT8 CheckAC;
  UINT8 CheckDC;
  UINT8 SMIErrorRetryCount;
  UINT32 SMIErrorRetryDelay;
  UINT32 VerifyErrorRetryCount;
  UINT8 FlashAll;
  // 255 bytes from 0x1A end at 0x118, which puts Bios at 0x119.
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
  // 256 CHAR16 are 512 bytes: 0x147 + 0x200 = 0x347, where AllowAlp begins.
  CHAR16 LogFileName[256];
  UINT8 AllowAlp;
  UINT16 VORTAVersion;
  UINT8 VerifyAfterWrite;
  UINT8 VersionCheckByBios;
  UINT8 EnableVersionFormat;
  UINT8 EnableMultiFd;
  // Each of the three names is 128 bytes, giving offsets 0x34E, 0x3CE and 0x44E.
  CHAR16 MFDFileBios[64];
  CHAR16 MFDFileMe[64];
  CHAR16 MFDFileIni[64];
  // The last byte sits at 0x4CE, which gives the total size 0x4CF = 1231.
  UINT8 UpdateOEMME;
};

#pragma pack(pop)

// The record is shared byte for byte with the shell utility.
static_assert(sizeof(FUNCTIONAL_SWITCH) == 1231);
// Every offset is asserted, so inserting, reordering or widening a field breaks the build.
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

// Version value for the StructVersion field.
#define FUNCTIONAL_SWITCH_VERSION 3

// The utility finds the service by this GUID, so changing it hides the protocol from the utility.
#define FLASH_SERVICE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x530D4469, 0x5683, 0x4EAD, { 0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35 } \
  }

// Both strings are 256 CHAR16, 512 bytes each, which gives the 1024 asserted below.
#define PLATFORM_INFO_CHARS 256

// A model name followed by a model version, as the protocol hands them out.
struct PLATFORM_INFO_TEXT {
  CHAR16 ModelName[PLATFORM_INFO_CHARS];
  CHAR16 ModelVersion[PLATFORM_INFO_CHARS];
};
static_assert(sizeof(PLATFORM_INFO_TEXT) == 1024);

typedef VOID(EFIAPI *FLASH_PROGRESS_CALLBACK)(UINTN Percentage);

// The 33 operations in slot order. Argument widths are those the shell
// utility passes; BOOLEAN results are one byte.
struct FLASH_SERVICE_PROTOCOL {
  // Slot 0. The utility reaches each operation by its position, so reordering moves calls to the
  // wrong functions. New slots also change the size assert.
  BOOLEAN(EFIAPI *InitialSmi)(VOID);
  EFI_STATUS(EFIAPI *ShellUpdate)(UINT8 *Image, UINT32 ImageSize);
  EFI_STATUS(EFIAPI *GetNewImagePlatformInfo)(UINT8 *Image, UINT32 ImageSize, VOID *Out);
  EFI_STATUS(EFIAPI *GetCurrentPlatformInfo)(VOID *Out);
  VOID(EFIAPI *SetProgressCallback)(FLASH_PROGRESS_CALLBACK Callback);
  EFI_STATUS(EFIAPI *LoadSettings)(CHAR8 *IniText, UINT32 *IniSize);
  EFI_STATUS(EFIAPI *RunSecureUpdate)(VOID *BiosImage, UINT32 BiosSize, VOID *EcImage, UINT32 EcSize);
  BOOLEAN(EFIAPI *GetEmbeddedBiosImage)(VOID **Buffer, UINTN *Size);
  BOOLEAN(EFIAPI *GetEmbeddedIniImage)(VOID **Buffer, UINTN *Size);
  BOOLEAN(EFIAPI *GetEmbeddedEcImage)(VOID **Buffer, UINTN *Size);
  BOOLEAN(EFIAPI *HasEmbeddedEcImage)(VOID);
  BOOLEAN(EFIAPI *QueryEmbeddedEcImage)(UINTN *Value);
  BOOLEAN(EFIAPI *GetOnboardBiosImage)(VOID *Buffer, UINT32 *Size);
  // Slot 13, pinned by the offset assert below.
  VOID(EFIAPI *GetInitialFunctionalSwitch)(FUNCTIONAL_SWITCH *Out, BOOLEAN Force);
  VOID(EFIAPI *SetFunctionalSwitch)(FUNCTIONAL_SWITCH *In);
  VOID(EFIAPI *GetShellFlashHeader)(CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor);
  BOOLEAN(EFIAPI *GetSecureFlashVersion)(CHAR8 *Out);
  VOID(EFIAPI *GetEfdEdoreHeader)(CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor);
  VOID(EFIAPI *GetFunctionalSwitch)(FUNCTIONAL_SWITCH *Out);
  BOOLEAN(EFIAPI *IsSecureImageCheck)(UINT8 *Image, UINT32 ImageSize);
  // The declaration spans two lines but fills a single slot.
  VOID(EFIAPI *GetPlatformDisplayInfo)
  (CHAR16 *NewModelName, CHAR16 *NewVersion, CHAR16 *ModelNameOut, CHAR16 *VersionOut);
  BOOLEAN(EFIAPI *ChkFilterTblArgv)(CHAR16 *CommandLine, CHAR16 *RefusedOption);
  VOID(EFIAPI *DisplayUsage)(VOID);
  VOID(EFIAPI *SetLogLocation)(EFI_HANDLE CallerImage, CHAR16 *Directory);
  EFI_STATUS(EFIAPI *LoadPackageFD)
  (UINT8 *Package, UINT32 PackageSize, CHAR16 *FdName, VOID **Image, UINT32 *ImageSize);
  VOID(EFIAPI *SetReturnCode)(UINT32 Code);
  EFI_STATUS(EFIAPI *GetReturnStatus)(VOID);
  BOOLEAN(EFIAPI *GetMeLockStatus)(VOID);
  CHAR16 *(EFIAPI *GetSecurityAcWarning)(VOID);
  CHAR16 *(EFIAPI *GetLauncherAcWarning)(VOID);
  BOOLEAN(EFIAPI *CheckPwrStatus)(VOID);
  // Slot 31.
  BOOLEAN(EFIAPI *FuncVorta_16h)(BOOLEAN Abort, UINT8 FinishValue);
  // Slot 32, the last one.
  VOID(EFIAPI *GetPlatformModelInfo)(CHAR16 **ModelName, CHAR16 **ModelVersion, UINT8 *AllowAlp);
};
// 33 pointers, which is 264 bytes on a 64-bit build.
static_assert(sizeof(FLASH_SERVICE_PROTOCOL) == 33 * sizeof(void *));
// 13 × 8 = 0x68 on a 64-bit build.
static_assert(offsetof(FLASH_SERVICE_PROTOCOL, GetInitialFunctionalSwitch) == 13 * sizeof(void *));
static_assert(offsetof(FLASH_SERVICE_PROTOCOL, GetPlatformModelInfo) == 32 * sizeof(void *));
