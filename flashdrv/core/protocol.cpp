// FLASH_SERVICE_PROTOCOL: the 33 operations the shell utility calls, in slot
// order. Operations that only forward say so; the work lives with the named
// functions.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/embedded.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/features/command_filter.h"
#include "flashdrv/features/multi_fd.h"
#include "flashdrv/features/power_check.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image_check.h"
#include "flashdrv/update/secure.h"
#include "flashdrv/update/update_flow.h"
#include "flashdrv/update/version.h"

extern "C" {

FLASH_PROGRESS_CALLBACK ProgressCallback;
UINT32 ReturnCode;
EFI_HANDLE LogImageHandle;
CHAR16 LogDirectory[512];
PLATFORM_INFO_TEXT CurrentPlatformInfo;
PLATFORM_INFO_TEXT NewImagePlatformInfo;
CHAR8 SecureFlashVersion[16];
BOOLEAN SecureFlashVersionFound;
BOOLEAN MeLockStatus;

}  // extern "C"

namespace {

// TRUE when [Data, Data + Size) lies inside the loaded driver image. The
// Size of an area comes from the packaging tool; data beyond the file the
// firmware loaded is not the driver's to hand out.
BOOLEAN InsideLoadedImage(const UINT8 *Data, UINT32 Size) {
  static const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &kLoadedImageGuid, (VOID **)&Image)) || Image == nullptr) {
    return FALSE;
  }
  UINT64 Base = (UINT64)(UINTN)Image->ImageBase;
  UINT64 Start = (UINT64)(UINTN)Data;
  return Start >= Base && Start - Base <= Image->ImageSize && Size <= Image->ImageSize - (Start - Base);
}

// Copy-out of an embedded area into a runtime pool block the caller frees.
// BuiltCapacity is the room the area has in the built driver (0 for the image
// areas, which the packaging tool grows).
BOOLEAN CopyOutEmbeddedArea(const EMBEDDED_DATA_AREA *Area, const UINT8 *Data, UINT32 BuiltCapacity, VOID **Buffer,
                            UINTN *Size, BOOLEAN Report) {
  UINT32 AreaSize = EmbeddedAreaSize(Area);
  if (AreaSize == 0) {
    if (Report) {
      ConsolePrint(u"Error: Settings buffer is empty!\n");
    }
    return FALSE;
  }
  if (Buffer == nullptr || Size == nullptr) {
    return FALSE;
  }
  // Size and capacity are patched into the file by a packaging tool. An area
  // with a capacity must hold its size within the patched and the built
  // capacity; every area must end inside the loaded driver.
  UINT32 Capacity = *(const volatile UINT32 *)&Area->Capacity;
  if ((Capacity != 0 && AreaSize > Capacity) || (BuiltCapacity != 0 && AreaSize > BuiltCapacity) ||
      !InsideLoadedImage(Data, AreaSize)) {
    return FALSE;
  }
  EFI_STATUS Status = gBS->AllocatePool(EfiRuntimeServicesData, AreaSize, Buffer);
  if (EFI_ERROR(Status)) {
    if (Report) {
      ConsolePrint(u"Error: AllocatePool file buffer - %r\n", Status);
    }
    return FALSE;
  }
  *Size = AreaSize;
  CopyMemory(*Buffer, Data, AreaSize);
  return TRUE;
}

// ---- slot 0
BOOLEAN EFIAPI OpInitialSmi(VOID) { return InitialSmi(TRUE); }

// ---- slot 1
// The settings are read before they are initialised: a query switch the
// caller set survives the defaults. Each query reports its map, closes the
// session whatever its outcome and releases the image buffers. The update
// flow itself is not connected yet.
EFI_STATUS EFIAPI OpShellUpdate(UINT8 *Image, UINT32 ImageSize) {
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  UINT8 UpdateFSA = Switch.UpdateFSA;
  UINT8 QueryProtectMap = Switch.QueryProtectMap;
  UINT8 QueryRegionMap = Switch.QueryRegionMap;
  InitialFunctionalSwitch(FALSE);
  if (QueryProtectMap == 1 || QueryRegionMap == 1) {
    if (QueryProtectMap == 1) {
      FuncVorta_12h();
    } else {
      FuncVorta_17h();
    }
    FuncVorta_16h(TRUE, FINISH_VALUE_NONE);
    FreeResource();
    return EFI_SUCCESS;
  }
  BOOLEAN Updated = RunShellUpdate(Image, ImageSize);
  FreeResource();
  if (!Updated) {
    FuncVorta_16h(TRUE, FINISH_VALUE_NONE);
    return EFI_UNSUPPORTED;
  }
  // The EC switches are read after the update: a secure image clears them.
  UINT8 FinishValue = FINISH_VALUE_BIOS;
  if (Switch.UpdateEc == 1 || Switch.UpdateEcWithPercentage == 1) {
    FinishValue = FINISH_VALUE_EC;
  } else if (UpdateFSA == 1) {
    FinishValue = FINISH_VALUE_PARTIAL;
  }
  FuncVorta_16h(FALSE, FinishValue);
  return EFI_SUCCESS;
}

// ---- slot 2
EFI_STATUS EFIAPI OpGetNewImagePlatformInfo(UINT8 *Image, UINT32 ImageSize, VOID *Out) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      GetPlatformInfoFromImageBuffer(Image, ImageSize, NewImagePlatformInfo.ModelName, PLATFORM_INFO_CHARS,
                                     NewImagePlatformInfo.ModelVersion, PLATFORM_INFO_CHARS);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMemory(Out, &NewImagePlatformInfo, sizeof(NewImagePlatformInfo));
  return EFI_SUCCESS;
}

// ---- slot 3
EFI_STATUS EFIAPI OpGetCurrentPlatformInfo(VOID *Out) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMemory(Out, &CurrentPlatformInfo, sizeof(CurrentPlatformInfo));
  return EFI_SUCCESS;
}

// ---- slot 4
VOID EFIAPI OpSetProgressCallback(FLASH_PROGRESS_CALLBACK Callback) { ProgressCallback = Callback; }

// ---- slot 5
// The settings variable, when a previous program left one, wins over the
// caller's text; the hardware variant's file names are picked right after.
EFI_STATUS EFIAPI OpLoadSettings(CHAR8 *IniText, UINT32 *IniSize) {
  if (!LoadOptionFromVariable()) {
    LoadOption(IniText, IniSize);
  }
  ProcessMultiFd(&g_sFunctionalSwitch);
  return EFI_SUCCESS;
}

// ---- slot 6
EFI_STATUS EFIAPI OpRunSecureUpdate(VOID *BiosImage, UINT32 BiosSize, VOID *EcImage, UINT32 EcSize) {
  return RunSecureUpdate((UINT8 *)BiosImage, BiosSize, (UINT8 *)EcImage, EcSize) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// ---- slots 7 to 10
BOOLEAN EFIAPI OpGetEmbeddedBiosImage(VOID **Buffer, UINTN *Size) {
  return CopyOutEmbeddedArea(&gDriverDataBlock.BiosArea, gDriverDataBlock.BiosData, 0, Buffer, Size, FALSE);
}
BOOLEAN EFIAPI OpGetEmbeddedIniImage(VOID **Buffer, UINTN *Size) {
  return CopyOutEmbeddedArea(&gDriverDataBlock.IniArea, gDriverDataBlock.IniData, EMBEDDED_INI_CAPACITY, Buffer, Size,
                             TRUE);
}
BOOLEAN EFIAPI OpGetEmbeddedEcImage(VOID **Buffer, UINTN *Size) {
  return CopyOutEmbeddedArea(&gDriverDataBlock.EcArea, gDriverDataBlock.EcData, 0, Buffer, Size, FALSE);
}
BOOLEAN EFIAPI OpHasEmbeddedEcImage(VOID) { return EmbeddedAreaSize(&gDriverDataBlock.EcArea) != 0; }

// ---- slot 11
BOOLEAN EFIAPI OpQueryEmbeddedEcImage(UINTN *Value) {
  UINT32 PartSize = FuncVorta_21h(EmbeddedAreaSize(&gDriverDataBlock.EcArea));
  if (PartSize == 0xFFFFFFFF) {
    return FALSE;
  }
  if (Value != nullptr) {
    *Value = PartSize;
  }
  return TRUE;
}

// ---- slot 12
BOOLEAN EFIAPI OpGetOnboardBiosImage(VOID *Buffer, UINT32 *Size) {
  return !EFI_ERROR(GetOnboardBiosImage(Buffer, Size));
}

// ---- slots 13, 14, 18: the settings record, exchanged by versioned copy
VOID EFIAPI OpGetInitialFunctionalSwitch(FUNCTIONAL_SWITCH *Out, BOOLEAN Force) {
  InitialFunctionalSwitch(Force);
  if (Out != nullptr) {
    CopyFunctionalSwitch(Out, &g_sFunctionalSwitch);
  }
}

VOID EFIAPI OpSetFunctionalSwitch(FUNCTIONAL_SWITCH *In) {
  TraceEnter(u"SetFunctionalSwitch");
  if (In != nullptr) {
    CopyFunctionalSwitch(&g_sFunctionalSwitch, In);
  }
  DumpFunctionalSwitch();
  TraceExit(u"SetFunctionalSwitch");
}

VOID EFIAPI OpGetFunctionalSwitch(FUNCTIONAL_SWITCH *Out) {
  TraceEnter(u"GetFunctionalSwitch");
  if (Out != nullptr) {
    CopyFunctionalSwitch(Out, &g_sFunctionalSwitch);
  }
  TraceExit(u"GetFunctionalSwitch");
}

// ---- slots 15 and 17: the banner texts of the shell utility
VOID WriteHeader(const CHAR16 *TraceName, CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor, const CHAR16 *VersionText) {
  TraceEnter(TraceName);
  if (Title != nullptr) {
    StrCpy(Title, u"TarvenVX3 BIOS Flash Utility");
  }
  if (Version != nullptr) {
    StrCpy(Version, u"Version ");
    StrCat(Version, VersionText);
  }
  if (Minor != nullptr) {
    StrCpy(Minor, u".");
    StrCat(Minor, u"00");
  }
  TraceExit(TraceName);
}

VOID EFIAPI OpGetShellFlashHeader(CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor) {
  WriteHeader(u"GetShellFlashHeader", Title, Version, Minor, u"1.2r");
}

VOID EFIAPI OpGetEfdEdoreHeader(CHAR16 *Title, CHAR16 *Version, CHAR16 *Minor) {
  WriteHeader(u"GetEfdEdoreHeader", Title, Version, Minor, u"1.00.19-Beta2");
}

// ---- slot 16
BOOLEAN EFIAPI OpGetSecureFlashVersion(CHAR8 *Out) {
  if (Out != nullptr) {
    AsciiStrnCpy(Out, SecureFlashVersion, sizeof(SecureFlashVersion) - 1);
  }
  return SecureFlashVersionFound;
}

// ---- slot 19
BOOLEAN EFIAPI OpIsSecureImageCheck(UINT8 *Image, UINT32 ImageSize) { return IsSecureImageCheck(Image, ImageSize); }

// ---- slot 20
// The names to show: the caller's, or, when the running platform's model ID
// is in the [Platform_Check] list, that list's entry (and the [PlatformVersion]
// entry of the same index when that list is enabled). Each output receives at
// most 256 bytes.
VOID CopyDisplayText(CHAR16 *Out, const CHAR8 *Text) {
  constexpr UINTN kDisplayChars = 256 / sizeof(CHAR16) - 1;
  CHAR16 Wide[ASCII_TO_UNICODE_MAX_CHARS + 1];
  AsciiToUnicode(Text, Wide);
  StrnCpy(Out, Wide, kDisplayChars);
}

VOID EFIAPI OpGetPlatformDisplayInfo(CHAR16 *NewModelName, CHAR16 *NewVersion, CHAR16 *ModelNameOut,
                                     CHAR16 *VersionOut) {
  if (ModelNameOut != nullptr && NewModelName != nullptr) {
    StrnCpy(ModelNameOut, NewModelName, PLATFORM_INFO_CHARS - 1);
  }
  if (VersionOut != nullptr && NewVersion != nullptr) {
    StrnCpy(VersionOut, NewVersion, PLATFORM_INFO_CHARS - 1);
  }
  CHAR8 NewModel[VERSION_TEXT_BYTES];
  CHAR8 CurrentModel[VERSION_TEXT_BYTES];
  VersionTextFromUnicode(NewModelName, NewModel);
  VersionTextFromUnicode(CurrentPlatformInfo.ModelName, CurrentModel);
  INT64 Index = VERSION_OLDER;
  PlatformCmp(&g_sFunctionalSwitch, NewModel, CurrentModel, &Index);
  if (Index < 0) {
    return;
  }
  if (ModelNameOut != nullptr) {
    CopyDisplayText(ModelNameOut, PlatformIniSettings.PlatformName[Index]);
  }
  if (PlatformIniSettings.PlatformVersionFlag == 1 && VersionOut != nullptr) {
    CopyDisplayText(VersionOut, PlatformIniSettings.PlatformVersion[Index]);
  }
}

// ---- slots 21 and 22: each call works on a fresh copy of the platform's filter
BOOLEAN EFIAPI OpChkFilterTblArgv(CHAR16 *CommandLine, CHAR16 *RefusedOption) {
  COMMAND_FILTER_COPY Filter;
  TakeCommandFilter(&Filter);
  BOOLEAN Allowed = !Filter.Unavailable && ChkFilterTblArgv(Filter.Bitmap, Filter.Length, CommandLine, RefusedOption);
  ReleaseCommandFilter(&Filter);
  return Allowed;
}

VOID EFIAPI OpDisplayUsage(VOID) {
  COMMAND_FILTER_COPY Filter;
  TakeCommandFilter(&Filter);
  DisplayUsage(Filter.Bitmap, Filter.Length);
  ReleaseCommandFilter(&Filter);
}

// ---- slot 23
VOID EFIAPI OpSetLogLocation(EFI_HANDLE CallerImage, CHAR16 *Directory) {
  LogImageHandle = CallerImage;
  if (Directory != nullptr) {
    StrnCpy(LogDirectory, Directory, sizeof(LogDirectory) / sizeof(LogDirectory[0]) - 1);
  }
}

// ---- slot 24
EFI_STATUS EFIAPI OpLoadPackageFD(UINT8 *Package, UINT32 PackageSize, CHAR16 *FdName, VOID **Image, UINT32 *ImageSize) {
  return LoadPackageFD(Package, PackageSize, FdName, Image, ImageSize);
}

// ---- slots 25 to 27
VOID EFIAPI OpSetReturnCode(UINT32 Code) { ReturnCode = Code; }

EFI_STATUS EFIAPI OpGetReturnStatus(VOID) {
  if (ReturnCode == 0) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR_BIT | (EFI_STATUS)ReturnCode;
}

BOOLEAN EFIAPI OpGetMeLockStatus(VOID) { return MeLockStatus; }

// ---- slots 28 to 32
// The AC warning: the [MessageStringTable] text named by the platform.ini
// key, or the default, centred on an 80-column line for the caller to free.
CHAR16 *AcWarning(const CHAR8 *MessageKey) {
  static CHAR16 Default[] = u"Please do not remove the AC power!";
  CHAR16 Key[ASCII_TO_UNICODE_MAX_CHARS + 1];
  AsciiToUnicode(MessageKey, Key);
  CHAR16 *Text = GetMessageString(Key, Default);
  CHAR16 *Centered = CenterText(80, Text);
  if (Text != Default) {
    FreePoolVar(&Text);
  }
  return Centered;
}

CHAR16 *EFIAPI OpGetSecurityAcWarning(VOID) { return AcWarning(PlatformIniSettings.SecurityAcWarning); }
CHAR16 *EFIAPI OpGetLauncherAcWarning(VOID) { return AcWarning(PlatformIniSettings.LauncherAcWarning); }
BOOLEAN EFIAPI OpCheckPwrStatus(VOID) { return CheckPwrStatus(); }
BOOLEAN EFIAPI OpFuncVorta_16h(BOOLEAN Abort, UINT8 FinishValue) { return FuncVorta_16h(Abort, FinishValue); }

// A pool copy of Text for the caller, who frees it.
VOID CopyOutText(CHAR16 **Out, const CHAR16 *Text) {
  if (Out == nullptr) {
    return;
  }
  CHAR16 *Copy = (CHAR16 *)AllocateZeroPool((StrLen(Text) + 1) * sizeof(CHAR16));
  if (Copy != nullptr) {
    StrCpy(Copy, Text);
  }
  *Out = Copy;
}

VOID EFIAPI OpGetPlatformModelInfo(CHAR16 **ModelName, CHAR16 **ModelVersion, UINT8 *AllowAlp) {
  PLATFORM_INFORMATION Info;
  GetPlatformInformation(&Info);
  CopyOutText(ModelName, Info.ModelName);
  CopyOutText(ModelVersion, Info.ModelVersion);
  if (AllowAlp != nullptr) {
    *AllowAlp = Info.AllowAlpCommand;
  }
}

}  // namespace

FLASH_SERVICE_PROTOCOL gFlashServiceProtocol = {
    OpInitialSmi,
    OpShellUpdate,
    OpGetNewImagePlatformInfo,
    OpGetCurrentPlatformInfo,
    OpSetProgressCallback,
    OpLoadSettings,
    OpRunSecureUpdate,
    OpGetEmbeddedBiosImage,
    OpGetEmbeddedIniImage,
    OpGetEmbeddedEcImage,
    OpHasEmbeddedEcImage,
    OpQueryEmbeddedEcImage,
    OpGetOnboardBiosImage,
    OpGetInitialFunctionalSwitch,
    OpSetFunctionalSwitch,
    OpGetShellFlashHeader,
    OpGetSecureFlashVersion,
    OpGetEfdEdoreHeader,
    OpGetFunctionalSwitch,
    OpIsSecureImageCheck,
    OpGetPlatformDisplayInfo,
    OpChkFilterTblArgv,
    OpDisplayUsage,
    OpSetLogLocation,
    OpLoadPackageFD,
    OpSetReturnCode,
    OpGetReturnStatus,
    OpGetMeLockStatus,
    OpGetSecurityAcWarning,
    OpGetLauncherAcWarning,
    OpCheckPwrStatus,
    OpFuncVorta_16h,
    OpGetPlatformModelInfo,
};
