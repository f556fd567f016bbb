// Driver-wide state of flashdrv and the service protocol it installs.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/switch.h"

#define FLASH_SERVICE_PROTOCOL_GUID {0x530D4469, 0x5683, 0x4EAD, {0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35}}

#define NEW_BIOS_IMAGE_BYTES 0x1000000
#define EC_IMAGE_BYTES 0x200000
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
  VOID(EFIAPI *GetInitialFunctionalSwitch)(FUNCTIONAL_SWITCH *Out, BOOLEAN Force);
  VOID(EFIAPI *SetFunctionalSwitch)(FUNCTIONAL_SWITCH *In);
  VOID(EFIAPI *GetShellFlashHeader)(CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor);
  BOOLEAN(EFIAPI *GetSecureFlashVersion)(CHAR8 *Out);
  VOID(EFIAPI *GetEfdEdoreHeader)(CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor);
  VOID(EFIAPI *GetFunctionalSwitch)(FUNCTIONAL_SWITCH *Out);
  BOOLEAN(EFIAPI *IsSecureImageCheck)(UINT8 *Image, UINT32 ImageSize);
  VOID(EFIAPI *GetPlatformDisplayInfo)(CHAR16 *NewModelName, CHAR16 *NewVersion, CHAR16 *ModelNameOut,
                                       CHAR16 *VersionOut);
  BOOLEAN(EFIAPI *ChkFilterTblArgv)(CHAR16 *CommandLine, CHAR16 *RefusedOption);
  VOID(EFIAPI *DisplayUsage)(VOID);
  VOID(EFIAPI *SetLogLocation)(EFI_HANDLE CallerImage, CHAR16 *Directory);
  EFI_STATUS(EFIAPI *LoadPackageFD)(UINT8 *Package, UINT32 PackageSize, CHAR16 *FdName, VOID **Image,
                                    UINT32 *ImageSize);
  VOID(EFIAPI *SetReturnCode)(UINT32 Code);
  EFI_STATUS(EFIAPI *GetReturnStatus)(VOID);
  BOOLEAN(EFIAPI *GetMeLockStatus)(VOID);
  CHAR16 *(EFIAPI *GetSecurityAcWarning)(VOID);
  CHAR16 *(EFIAPI *GetLauncherAcWarning)(VOID);
  BOOLEAN(EFIAPI *CheckPwrStatus)(VOID);
  BOOLEAN(EFIAPI *FuncVorta_16h)(BOOLEAN Abort, UINT8 FinishValue);
  VOID(EFIAPI *GetPlatformModelInfo)(CHAR16 **ModelName, CHAR16 **ModelVersion, UINT8 *AllowAlp);
};
static_assert(sizeof(FLASH_SERVICE_PROTOCOL) == 33 * sizeof(void *));
static_assert(offsetof(FLASH_SERVICE_PROTOCOL, GetInitialFunctionalSwitch) == 13 * sizeof(void *));
static_assert(offsetof(FLASH_SERVICE_PROTOCOL, GetPlatformModelInfo) == 32 * sizeof(void *));

extern "C" {

extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_HANDLE gImageHandle;

extern const EFI_GUID gFlashServiceProtocolGuid;
extern FLASH_SERVICE_PROTOCOL gFlashServiceProtocol;
extern EFI_COMPONENT_NAME_PROTOCOL gFlashComponentName;

extern FLASH_PROGRESS_CALLBACK ProgressCallback;
extern UINT32 ReturnCode;
extern EFI_HANDLE LogImageHandle;
extern CHAR16 LogDirectory[512];
extern PLATFORM_INFO_TEXT CurrentPlatformInfo;
extern PLATFORM_INFO_TEXT NewImagePlatformInfo;
extern CHAR8 SecureFlashVersion[16];
extern BOOLEAN SecureFlashVersionFound;
extern BOOLEAN MeLockStatus;
extern UINT8 *m_pbyNewBiosImage;
extern UINT8 *m_pbyEcImage;

EFI_STATUS EFIAPI FlashDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashDriverUnload(EFI_HANDLE ImageHandle);
VOID FreeResource(VOID);

// Session set-up run once at load.
EFI_STATUS Initialize(EFI_SYSTEM_TABLE *SystemTable);

}  // extern "C"
