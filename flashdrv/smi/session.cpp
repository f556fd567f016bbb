// Session set-up: Initialize runs once at load and learns who the platform
// is; InitialSmi opens a flash session before an update.
#include "flashdrv/core/embedded.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"

extern "C" {

UINT8 SmiInitialized;
BOOLEAN InitializeSucceeded;
UINT32 SessionRomSize;
BOOLEAN SecureImage;
BOOLEAN SecurePlatform;

}  // extern "C"

namespace {

// Allocates a zero-filled image buffer unless it is still allocated. The
// write paths hand parts of it to the firmware by 32-bit address, so it lies
// below 4 GB.
EFI_STATUS EnsureImageBuffer(UINT8 **Buffer, UINTN Size) {
  if (*Buffer != nullptr) {
    return EFI_SUCCESS;
  }
  UINT8 *Block = (UINT8 *)AllocateFirmwareBuffer(Size, FIRMWARE_BUFFER_BELOW_4GB);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS FailInitialize(const CHAR16 *Reason) {
  FreeResource();
  TraceExit(Reason);
  return EFI_UNSUPPORTED;
}

// Tells the user why the anti-theft state blocks flashing.
VOID ReportAntiTheft(EFI_STATUS Status) {
  if (Status == EFI_INVALID_PARAMETER) {
    ConsolePrint(u"The system is in stolen mode. BIOS update is aborted!\r\n");
  } else if (Status == EFI_UNSUPPORTED) {
    ConsolePrint(
        u"The timer is not enough to program image!\nClient must rendezvous server then update image later.\r\n");
  } else if (Status == EFI_BAD_BUFFER_SIZE) {
    ConsolePrint(
        u"The system is currently under Intel Anti-Theft Technology 4.0 protection.\r\nPlease un-enroll the client "
        u"(Intel AT Service, Computrace LoJack, or PC Theft \nDefense Service) before perform BIOS update.\r\n");
  }
}

VOID FillPlatformInfoFlags(const PLATFORM_INFORMATION &Info) {
  PlatformInfoFlags.Version = PLATFORM_INFO_FLAGS_VERSION;
  PlatformInfoFlags.ModelNameCheck = Info.ModelNameCheck;
  PlatformInfoFlags.ModelVersionCheck = Info.ModelVersionCheck;
  PlatformInfoFlags.ShowName = Info.DisableDisplayName == 0 ? 1 : 0;
  PlatformInfoFlags.ShowVersion = Info.DisableDisplayVersion == 0 ? 1 : 0;
  PlatformInfoFlags.AllowSameVersion = Info.AllowSameVersion;
  PlatformInfoFlags.AllowCompare = Info.DisableComparison == 0 ? 1 : 0;
  PlatformInfoFlags.VerifyChecksum = Info.VerifyFileChecksum;
  PlatformInfoFlags.AllowAlp = Info.AllowAlpCommand;
}

// Ends the firmware's session without a final action and fails InitialSmi.
BOOLEAN AbortSession(const CHAR16 *Reason) {
  FuncVorta_16h(TRUE, 0);
  TraceExit(Reason);
  return FALSE;
}

}  // namespace

extern "C" {

EFI_STATUS Initialize(EFI_SYSTEM_TABLE *SystemTable) {
  TraceEnter(u"Initialize");
  InitializeSucceeded = FALSE;
  EFI_STATUS Status = EnsureImageBuffer(&m_pbyNewBiosImage, NEW_BIOS_IMAGE_BYTES);
  if (EFI_ERROR(Status)) {
    TraceExit(u"Initialize (AllocatePool m_pbyNewBiosImage fail)");
    return Status;
  }
  Status = EnsureImageBuffer(&m_pbyEcImage, EC_IMAGE_BYTES);
  if (EFI_ERROR(Status)) {
    FreeResource();
    TraceExit(u"Initialize (AllocatePool m_pbyEcImage fail)");
    return Status;
  }

  InitialFunctionalSwitch(FALSE);
  ResetPlatformIniSettings();

  if (!FindSMICommadPort()) {
    return FailInitialize(u"Initialize (FindSMICommadPort fail)");
  }
  if (!FuncVorta_10h()) {
    return FailInitialize(u"Initialize (FuncVorta_10h fail)");
  }
  if (!FuncVorta_11h()) {
    return FailInitialize(u"Initialize (FuncVorta_11h fail)");
  }
  Status = FuncVorta_1Ch();
  if (Status != EFI_SUCCESS) {
    ReportAntiTheft(Status);
    return FailInitialize(u"Initialize (FuncVorta_1Ch fail)");
  }

  PLATFORM_INFORMATION Info;
  GetPlatformInformation(&Info);
  StrnCpy(CurrentPlatformInfo.ModelName, Info.ModelName, PLATFORM_INFO_CHARS - 1);
  StrnCpy(CurrentPlatformInfo.ModelVersion, Info.ModelVersion, PLATFORM_INFO_CHARS - 1);
  FillPlatformInfoFlags(Info);

  WriteEmbeddedAreaTags();

  // The platform.ini defaults and the policy just reported reach the
  // settings record even when no settings text is ever loaded.
  ApplyPlatformIniSettings();
  InitializeSucceeded = TRUE;
  TraceExit(u"Initialize");
  return EFI_SUCCESS;
}

BOOLEAN InitialSmi(UINT8 FullCheck) {
  TraceEnter(u"InitialSmi");
  // Without a complete initialisation there is no session: the image
  // buffers, the transport or the platform's consent (anti-theft, interface
  // version) are missing.
  if (!InitializeSucceeded) {
    TraceExit(u"InitialSmi (Initialize fail)");
    return FALSE;
  }
  if (SmiInitialized) {
    TraceExit(u"InitialSmi (Already initialed)");
    return TRUE;
  }
  PLATFORM_STATUS Status;
  GetPlatformStatus(&Status);
  if (Status.FirmwareReturnCode != VORTA_SUCCESS) {
    return AbortSession(u"InitialSmi (FuncVorta_10h fail)");
  }
  if (FullCheck != 0 && PlatformIniSettings.EnableCommonFlash &&
      !CommonFlashFeatureCheck(&CurrentPlatformInfo, &NewImagePlatformInfo)) {
    return AbortSession(u"InitialSmi (CommonFlashFeatureCheck fail)");
  }

  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (Switch.DisableSecureCapsuleFlash && SecureImage && !SecurePlatform) {
    CHAR16 Default[] = u"Not allow to flash secure BIOS on current platform.\r\n";
    ConsolePrintMessageString(u"MessageStringA01", Default);
    TraceExit(u"Not allow to flash secure BIOS on current platform.\n");
    return FALSE;
  }

  UINT8 NvLocationMissing = 0;
  IsSecureBootSupport(&NvLocationMissing);
  if (NvLocationMissing && !Switch.SkipSecureBootProtectionCheck) {
    ConsolePrintLong(
        u"Flash process will be terminated!\r\n\r\nCurrent platform supports secure boot feature,\r\nit must provide "
        u"NV storage location by VORTA interface.\r\nPlease contact OEM BIOS engineer to add the feature.\r\n\r\n"
        u"Without this VORTA interface,\r\nthe authenticate variables will be modified or cleared by flash "
        u"process.\r\n\r\nIf you understand the risk and still want to flash.\r\nYou can use following command or "
        u"platform.ini settings to ignore this error.\r\nCommand:\r\n        -skipsbp\r\nplatform.ini:\r\n        "
        u"[EngineeringErrorDisable]\r\n        SkipSecureBootProtectionCheck=1\r\n\r\n");
    return AbortSession(u"InitialSmi (VORTA 1E fail)");
  }

  if (!FuncVorta_12h()) {
    return AbortSession(u"InitialSmi (FuncVorta_12h fail)");
  }
  if (!FuncVorta_13h()) {
    return AbortSession(u"InitialSmi (FuncVorta_13h fail)");
  }
  SessionRomSize = RomSize;
  SmiInitialized = 1;
  TraceExit(u"InitialSmi");
  return TRUE;
}

}  // extern "C"
