// The normal shell update: container checks, the EC-only and partial paths,
// loading and checking the new image, the firmware's and the user's consent,
// the write path, and the EC write that follows a BIOS write.
#include "flashdrv/update/update_flow.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/features/ec_flash.h"
#include "flashdrv/update/image.h"
#include "flashdrv/update/image_check.h"
#include "flashdrv/update/secure.h"
#include "flashdrv/update/version.h"
#include "flashdrv/update/write_engine.h"

namespace {

// From this interface version on the firmware confirms the EC size of an EC
// that comes with the BIOS while the image is loaded.
constexpr UINT16 kEcSizeCheckVersion = 0x1806;
constexpr UINT32 kPageBytes = 0x1000;
constexpr UINT8 kApproved = VORTA_SUCCESS;
constexpr UINT8 kApproveNextPage = 0x28;

// How long the flash prompt waits for a key. Nobody may be at the console
// (a headless machine, a script): after this the answer is "no".
constexpr UINTN kKeyPollMicroseconds = 50000;
constexpr UINT32 kKeyPolls = 6000;  // five minutes

#pragma pack(push, 1)
// The consent request (19h). The firmware gives the bytes their meaning; the
// driver always sends these values.
struct FLASH_CONSENT_REQUEST {
  UINT8 Byte0;  // 0x00
  UINT8 Byte1;  // 0xFF
  UINT8 Reserved[98];
};
// The factory copy restore request (49h); the firmware writes Status.
struct FACTORY_RESTORE_REQUEST {
  CHAR8 Signature[4];  // "$RDI"
  UINT32 Size;
  UINT8 Type;
  UINT8 Target;
  UINT32 Reserved;
  UINT16 Status;
};
#pragma pack(pop)
static_assert(sizeof(FLASH_CONSENT_REQUEST) == 100);
static_assert(offsetof(FLASH_CONSENT_REQUEST, Byte1) == 1);
static_assert(offsetof(FLASH_CONSENT_REQUEST, Reserved) == 2);
static_assert(sizeof(FACTORY_RESTORE_REQUEST) == 16);
static_assert(offsetof(FACTORY_RESTORE_REQUEST, Size) == 4);
static_assert(offsetof(FACTORY_RESTORE_REQUEST, Type) == 8);
static_assert(offsetof(FACTORY_RESTORE_REQUEST, Target) == 9);
static_assert(offsetof(FACTORY_RESTORE_REQUEST, Reserved) == 10);
static_assert(offsetof(FACTORY_RESTORE_REQUEST, Status) == 14);

constexpr UINT8 kRestoreType = 4;
constexpr UINT8 kRestoreTarget = 0xFE;
constexpr UINT16 kRestoreTypeUnknown = 0x8000;

BOOLEAN EcWithBios(const FUNCTIONAL_SWITCH &Switch) {
  return Switch.UpdateEcWithBiosAndPercentage || Switch.UpdateEcWithBios;
}

BOOLEAN AnyRegion(const FUNCTIONAL_SWITCH &Switch) {
  return Switch.Bios || Switch.GbE || Switch.ME || Switch.DESC || Switch.PlatformData;
}

// Newer firmware confirms that an EC coming with the BIOS fits its part.
BOOLEAN EcSizeAccepted(const FUNCTIONAL_SWITCH &Switch) {
  return Switch.VORTAVersion < kEcSizeCheckVersion || !EcWithBios(Switch) || FuncVorta_21h(EcImageSize) != 0xFFFFFFFF;
}

// What IsPfatImage found for the caller's image. Searching and summing a
// whole image is the dearest pass of an update, and the load and the write
// ask about the same image; within one update it does not change, so the
// answer is kept while an update runs and forgotten when it ends.
struct PFAT_PROBE {
  BOOLEAN Held;  // an update is running
  BOOLEAN Known;
  const UINT8 *Image;
  UINT32 Size;
  INT32 Result;
  UINT32 HeaderOffset;
  UINT32 CertificateOffset;
  BOOLEAN ChecksumValid;
};
PFAT_PROBE PfatProbe;

// Holds the probe's answer for the scope of one update.
struct PFAT_PROBE_SCOPE {
  PFAT_PROBE_SCOPE() {
    SetMemory(&PfatProbe, sizeof(PfatProbe), 0);
    PfatProbe.Held = TRUE;
  }
  ~PFAT_PROBE_SCOPE() { SetMemory(&PfatProbe, sizeof(PfatProbe), 0); }
};

// With Copy, a probe that reads the image copies its first CopyBytes bytes
// there on the way and keeps the copy for the NewROMFileCheck that follows.
INT32 ProbePfatImage(UINT8 *Image, UINT32 Size, UINT8 *Copy, UINT32 CopyBytes, UINT32 *HeaderOffset,
                     UINT32 *CertificateOffset, BOOLEAN *ChecksumValid) {
  if (PfatProbe.Held && PfatProbe.Known && PfatProbe.Image == Image && PfatProbe.Size == Size) {
    *HeaderOffset = PfatProbe.HeaderOffset;
    *CertificateOffset = PfatProbe.CertificateOffset;
    *ChecksumValid = PfatProbe.ChecksumValid;
    return PfatProbe.Result;
  }
  UINT32 CopySum = 0;
  INT32 Result =
      IsPfatImageCopying(Image, Size, Copy, CopyBytes, &CopySum, HeaderOffset, CertificateOffset, ChecksumValid);
  if (Copy != nullptr && Image != nullptr) {
    KeepNewBiosImageCopy(Image, CopyBytes < Size ? CopyBytes : Size, CopySum);
  }
  if (PfatProbe.Held) {
    PfatProbe.Result = Result;
    PfatProbe.HeaderOffset = *HeaderOffset;
    PfatProbe.CertificateOffset = *CertificateOffset;
    PfatProbe.ChecksumValid = *ChecksumValid;
    PfatProbe.Image = Image;
    PfatProbe.Size = Size;
    PfatProbe.Known = TRUE;
  }
  return Result;
}

// The PFAT layout of an image both the load and the write step look at; a
// header without a certificate is refused with the user's message.
struct PFAT_LAYOUT {
  INT32 Kind;  // 0 not PFAT, 1 PFAT
  UINT32 HeaderOffset;
  UINT32 CertificateOffset;
  BOOLEAN ChecksumValid;
};
BOOLEAN ProbeSignedPfat(UINT8 *Image, UINT32 Size, PFAT_LAYOUT *Layout, UINT8 *Copy = nullptr, UINT32 CopyBytes = 0) {
  SetMemory(Layout, sizeof(*Layout), 0);
  Layout->Kind = ProbePfatImage(Image, Size, Copy, CopyBytes, &Layout->HeaderOffset, &Layout->CertificateOffset,
                                &Layout->ChecksumValid);
  if (Layout->Kind < 0) {
    ConsolePrint(u"Error: PFAT is not signed\n");
    return FALSE;
  }
  return TRUE;
}

// A copy the load step's probe keeps lives no longer than the load step.
struct KEPT_COPY_SCOPE {
  ~KEPT_COPY_SCOPE() { ForgetNewBiosImageCopy(); }
};

BOOLEAN ExitFalse(const CHAR16 *Reason) {
  TraceExit(Reason);
  return FALSE;
}

// A hook the firmware does not offer has nothing against the update.
BOOLEAN HookAnswered(UINT8 Status, const CHAR16 *Name, const CHAR16 *Failure) {
  if (Status != VORTA_SUCCESS && Status != VORTA_FUN_NOT_SUPPORTED) {
    return ExitFalse(Failure);
  }
  TraceExit(Name);
  return TRUE;
}

// The user's answer to the flash prompt: TRUE only for 'Y' or 'y'. No
// console input, a failing input device or no key within the bound count
// as "no", so an unattended prompt never flashes and never hangs.
BOOLEAN UserConfirmsFlash() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = gST->ConIn;
  if (Input == nullptr) {
    return FALSE;
  }
  EFI_INPUT_KEY Key;
  for (UINT32 Poll = 0;; Poll++) {
    EFI_STATUS Status = Input->ReadKeyStroke(Input, &Key);
    if (Status == EFI_SUCCESS) {
      return Key.UnicodeChar == 'Y' || Key.UnicodeChar == 'y';
    }
    if (Status != EFI_NOT_READY || Poll == kKeyPolls) {
      return FALSE;
    }
    gBS->Stall(kKeyPollMicroseconds);
  }
}

// The OEM hook after a write; its refusal changes nothing any more.
VOID OemHookAfterFlash(UINT8 Argument) {
  if (!SMI_OemOdmCustom2(OEM_HOOK_AFTER_FLASH, Argument)) {
    LogPrint(LOG_LEVEL_DETAIL, u"SMI_OemOdmCustom2 after flash fail\n");
  }
}

// The PFAT engine's error result as the user's message; TRUE when written.
BOOLEAN ReportPfatResult(UINT64 Result, UINT64 ErrorWord) {
  if ((Result & PFAT_RESULT_ERROR_BIT) == 0) {
    return TRUE;
  }
  switch (Result) {
    case PFAT_RESULT_INTERFACE_ERROR:
      ConsolePrint(u"Error : PFAT interface error.\r\n");
      break;
    case PFAT_RESULT_WRITE_ERROR:
      ConsolePrint(u"Error : PFAT write error.\r\n");
      break;
    case PFAT_RESULT_EXTRA_DATA_ERROR:
      ConsolePrint(u"VORTA : Extra Data communcation error in SMI!\r\n");
      break;
    case PFAT_RESULT_UPDATE_FAILED:
      ConsolePrint(u"Error : PFAT update failed.\r\nError code : 0x%016lX\r\n", ErrorWord);
      break;
    default:
      break;
  }
  return FALSE;
}

// The write through the PFAT service when the platform has it, else block
// by block. Refusals before any write give FALSE with their message.
BOOLEAN WriteImage(UINT8 *Image, UINT32 Size) {
  PFAT_LAYOUT Pfat;
  if (!ProbeSignedPfat(Image, Size, &Pfat)) {
    return FALSE;
  }
  BOOLEAN PfatEnabled = IsVorta41hSupported();
  LogPrint(LOG_LEVEL_DETAIL, u"iPfatImage - %d, bPfatValid - %d, bPfatEnable - %d\n", Pfat.Kind,
           (UINT32)Pfat.ChecksumValid, (UINT32)PfatEnabled);
  if (!PfatEnabled) {
    return RunNormalFlash(Image);
  }
  if (Pfat.Kind != 1) {
    ConsolePrint(
        u"Error : It only supports to flash signed PFAT image on current platform.\r\nThe image to be updated is not "
        u"a PFAT image.\r\n");
    return FALSE;
  }
  if (!Pfat.ChecksumValid) {
    ConsolePrint(u"Error : PFAT image NOT valid.\r\n");
    return FALSE;
  }
  UINT64 ErrorWord = 0;
  UINT64 Result = RunPfatFlash(Image, Size, Pfat.HeaderOffset, Pfat.CertificateOffset, 0, &ErrorWord);
  return ReportPfatResult(Result, ErrorWord);
}

}  // namespace

extern "C" {

BOOLEAN RunShellUpdate(UINT8 *Image, UINT32 Size) {
  TraceEnter(u"RunShellUpdate");
  PFAT_PROBE_SCOPE Probe;
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  InputImage = Image;
  InputImageSize = Size;
  if (Image == nullptr) {
    return ExitFalse(u"RunShellUpdate (Input buffer is NULL)");
  }
  // The image buffers go with each update's FreeResource; without them
  // nothing can be loaded or written.
  if (m_pbyNewBiosImage == nullptr || m_pbyEcImage == nullptr) {
    return ExitFalse(u"RunShellUpdate (Image buffer is NULL)");
  }
  if (!VerifyRbuImage(Image, Size)) {
    return ExitFalse(u"RunShellUpdate (RBU image check fail)");
  }
  if (IsSecurePlatformCheck() && IsSecureImageCheck(Image, Size) && !SecureFlashVersionFound) {
    ConsolePrint(u"The secure BIOS is signed by older version of security flash.\r\n");
    return FALSE;
  }
  IsOemSecurePlatformCheck();

  BOOLEAN Result;
  if (Switch.UpdateEcWithPercentage) {
    Result = EcForceFlashWithPercentage();
    TraceExit(u"RunShellUpdate (EcForceFlashWithPercentage)");
    return Result;
  }
  if (Switch.UpdateEc) {
    Result = EcForceFlash();
    TraceExit(u"RunShellUpdate (EcForceFlash)");
    return Result;
  }
  if (Switch.UpdateFSA) {
    Result = UpdateFSAMain(Image, Size);
    TraceExit(u"RunShellUpdate (Update FSA)");
    return Result;
  }

  if (!LoadFileEx(Image, Size)) {
    return ExitFalse(u"RunShellUpdate (Load file fail)");
  }
  UINT32 Bvdt = 0;
  UINT32 Searched = SessionRomSize < NEW_BIOS_IMAGE_BYTES ? SessionRomSize : NEW_BIOS_IMAGE_BYTES;
  if (!FindBvdt(m_pbyNewBiosImage, Searched, &Bvdt)) {
    return ExitFalse(u"RunShellUpdate (Get new image info fail)");
  }
  if (!FlashROM(Image, Size)) {
    return ExitFalse(u"RunShellUpdate (Update BIOS Fail!)");
  }
  // An EC that came with the BIOS and was not written leaves the machine
  // with a new BIOS and a broken EC: the update has failed, and the session
  // ends without the final reboot or shutdown.
  if (!FunctionsAfterFlash()) {
    return ExitFalse(u"RunShellUpdate (FunctionsAfterFlash Fail!)");
  }
  TraceExit(u"RunShellUpdate");
  return TRUE;
}

BOOLEAN LoadFileEx(UINT8 *Image, UINT32 Size) {
  TraceEnter(u"LoadFileEx");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (Switch.FlashProtectArea) {
    TraceExit(u"LoadFileEx (Flash protect area success)");
    return TRUE;
  }
  // Without region switches the image's data is copied whole into
  // m_pbyNewBiosImage next; when it starts at the image's first byte the
  // probe makes that copy as it reads the image, instead of a second pass.
  KEPT_COPY_SCOPE KeptCopy;
  UINT8 *Copy = nullptr;
  if (!AnyRegion(Switch) && ImageDataAtStart(Image, Size)) {
    Copy = m_pbyNewBiosImage;
  }
  UINT32 CopyBytes = SessionRomSize < NEW_BIOS_IMAGE_BYTES ? SessionRomSize : NEW_BIOS_IMAGE_BYTES;
  PFAT_LAYOUT Pfat;
  if (!ProbeSignedPfat(Image, Size, &Pfat, Copy, CopyBytes)) {
    return ExitFalse(u"LoadFileEx (PFAT is not signed)");
  }
  // A PFAT image's BIOS data ends where its header starts.
  UINT32 ImageSize = Pfat.Kind == 1 ? Pfat.HeaderOffset : Size;

  if (AnyRegion(Switch)) {
    INT32 Mapped = AloneFlashRegionMap(SessionRomSize, ImageSize);
    if (Mapped < 0) {
      return ExitFalse(u"LoadFileEx (AloneFlashRegionMap < 0)");
    }
    if (Mapped == 0) {
      // Without the BIOS region nothing carries a model or a version.
      if (!Switch.Bios) {
        TraceExit(u"LoadFileEx (bios region - 0)");
        return TRUE;
      }
      if (CheckNewRomFVPlatformInfo(m_pbyNewBiosImage, SessionRomSize, Switch.VORTAVersion,
                                    CurrentPlatformInfo.ModelName, CurrentPlatformInfo.ModelVersion, &Switch) < 0) {
        return ExitFalse(u"LoadFileEx (CheckNewRomFVPlatformInfo error)");
      }
      if (!EcSizeAccepted(Switch)) {
        return ExitFalse(u"LoadFileEx (Check EC size fail)");
      }
      return TRUE;
    }
  }

  if (!NewROMFileCheck(SessionRomSize, ImageSize)) {
    return ExitFalse(u"LoadFileEx (NewROMFileCheck fail)");
  }
  if (!EcSizeAccepted(Switch)) {
    return ExitFalse(u"LoadFileEx (Check EC size fail)");
  }
  if (CheckNewRomFVPlatformInfo(m_pbyNewBiosImage, SessionRomSize, Switch.VORTAVersion, CurrentPlatformInfo.ModelName,
                                CurrentPlatformInfo.ModelVersion, &Switch) < 0) {
    return ExitFalse(u"LoadFileEx (CheckNewRomFVPlatformInfo fail)");
  }
  TraceExit(u"LoadFileEx");
  return TRUE;
}

BOOLEAN FlashROM(UINT8 *Image, UINT32 Size) {
  TraceEnter(u"FlashROM");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (!Switch.CheckModelName &&
      !SMI_SkipModelCheckVerify(RomSize, EcImageSize, FlashTable, m_pbyNewBiosImage, m_pbyEcImage)) {
    return ExitFalse(u"FlashROM (SMI_SkipModelCheckVerify fail)");
  }
  if (Switch.Confirm) {
    // The firmware may decline the flash: the update then ends as done.
    if (!SMI_FlashBeforeConfirm()) {
      TraceExit(u"FlashROM (SMI_FlashBeforeConfirm fail)");
      return TRUE;
    }
    ConsolePrint(u"\r\n                Dangerous! Do you want to flash BIOS? (Y/N)\r\n");
    if (!UserConfirmsFlash()) {
      ConsolePrint(u"\r\n                Exit by user.\r\n");
      return ExitFalse(u"FlashROM (Exit by user)");
    }
  }
  if (SecurePlatform && !SecureImage) {
    CHAR16 Default[] =
        u"It only supports to flash secure BIOS on current platform.\nThe image to be updated is not a secure "
        u"BIOS.\r\n";
    ConsolePrintMessageString(u"MessageStringA00", Default);
    return ExitFalse(u"FlashROM (Flash normal BIOS on secure platform.)");
  }
  if (!SMI_OemOdmCustom2(OEM_HOOK_BEFORE_FLASH, 0)) {
    return ExitFalse(u"FlashROM (SMI_OemOdmCustom2 before flash fail)");
  }

  if (SecureImage && SecurePlatform) {
    UINT8 Action = 0;
    if (!SMI_SecureCapsuleFlash(InputImage, InputImageSize, &Action)) {
      OemHookAfterFlash(OEM_HOOK_AFTER_FAILURE);
      ConsolePrint(u"The BIOS image to be updated is invalid or\r\nonboard BIOS does not support Secure Flash.\r\n");
      return ExitFalse(u"FlashROM (Invalid image, can't run secure flash)");
    }
    SecureFlashShutDown(Action);
    TraceExit(u"FlashROM (Secure update OK)");
    return TRUE;
  }

  if (OemSecureFlashMode) {
    LogPrint(LOG_LEVEL_DETAIL, u"OEM secure flash mode.\n");
    UINT8 ContinueAllowed = 0;
    if (RunOemSecureFlash(InputImage, InputImageSize, &ContinueAllowed)) {
      OemHookAfterFlash(OEM_HOOK_AFTER_OEM_SECURE_FLASH);
      TraceExit(u"FlashROM (OEM secure flash OK)");
      return TRUE;
    }
    if (!ContinueAllowed) {
      OemHookAfterFlash(OEM_HOOK_AFTER_OEM_SECURE_FLASH);
      return ExitFalse(u"FlashROM (Validation fail, not continue to flash.)");
    }
    LogPrint(LOG_LEVEL_DETAIL, u"Validation fail, continue to flash.\n");
  }

  // Every path that told the firmware a write is coming tells it how the
  // write ended, also when the image is refused before any block is sent.
  BOOLEAN Written = WriteImage(Image, Size);
  OemHookAfterFlash(Written ? OEM_HOOK_AFTER_SUCCESS : OEM_HOOK_AFTER_FAILURE);
  if (!Written) {
    return ExitFalse(u"FlashROM (Flash fail)");
  }
  LogPrint(LOG_LEVEL_DETAIL, u"Flash Completed\n");
  TraceExit(u"FlashROM");
  return TRUE;
}

BOOLEAN UpdateFSAMain(UINT8 *Image, UINT32 Size) {
  TraceEnter(u"UpdateFSAMain");
  if (!NewFSACheck(Size)) {
    FuncVorta_16h(TRUE, FINISH_VALUE_NONE);
    return ExitFalse(u"UpdateFSAMain (NewFSACheck fail)");
  }
  // A failed or refused partial write ends the session without the final
  // action: no shutdown or reboot onto a part that may be half written.
  if (!FlashROM(Image, Size)) {
    FuncVorta_16h(TRUE, FINISH_VALUE_NONE);
    return ExitFalse(u"UpdateFSAMain (Flash ROM fail)");
  }
  FuncVorta_16h(TRUE, FINISH_VALUE_PARTIAL);
  TraceExit(u"UpdateFSAMain");
  return TRUE;
}

BOOLEAN FunctionsAfterFlash(VOID) {
  TraceEnter(u"FunctionsAfterFlash");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  BOOLEAN EcAlongside = EcImagePresent && !SecurePlatform;
  if (Switch.UpdateEcWithBiosAndPercentage || (EcAlongside && PlatformIniSettings.Progress_Bar == 1)) {
    if (!EcForceFlashWithPercentage()) {
      return ExitFalse(u"FunctionsAfterFlash (Update EC fail)");
    }
  }
  if (Switch.UpdateEcWithBios || (EcAlongside && PlatformIniSettings.Progress_Bar == 0)) {
    if (!EcForceFlash()) {
      return ExitFalse(u"FunctionsAfterFlash (Update EC fail)");
    }
  }
  TraceExit(u"FunctionsAfterFlash");
  return TRUE;
}

BOOLEAN SMI_FlashBeforeConfirm(VOID) {
  TraceEnter(u"SMI_FlashBeforeConfirm");
  FLASH_CONSENT_REQUEST *Page =
      (FLASH_CONSENT_REQUEST *)AllocateFirmwareBuffer(EFI_PAGE_SIZE, FIRMWARE_BUFFER_BELOW_16MB);
  if (Page == nullptr) {
    return ExitFalse(u"SMI_FlashBeforeConfirm (Allocate memory fail)");
  }
  // The page comes zero-filled.
  Page->Byte1 = 0xFF;
  // A retry count of 0 still asks once: without an answer the firmware has
  // neither agreed nor declined, and a skipped question must not end the
  // update as if it had declined.
  UINT8 Status = VortaRetry(SmiRetryRuleBAskOnce, [&] { return VORTA_STATUS(VortaStub19h((UINTN)Page)); });
  FreeFirmwareBufferVar(&Page, EFI_PAGE_SIZE);
  return HookAnswered(Status, u"SMI_FlashBeforeConfirm", u"SMI_FlashBeforeConfirm (BIOS return error code)");
}

BOOLEAN SMI_OemOdmCustom2(UINT8 Phase, UINT8 Argument) {
  TraceEnter(u"SMI_OemOdmCustom2");
  UINT8 Status = VortaRetry(SmiSingleAttempt, [&] { return VORTA_STATUS(VortaStub1Ah(Phase, Argument)); });
  return HookAnswered(Status, u"SMI_OemOdmCustom2", u"SMI_OemOdmCustom2 (byBiosReturn != VORTA_SUCCESS)");
}

BOOLEAN SMI_FactoryCopyRestore(VOID) {
  TraceEnter(u"SMI_FactoryCopyRestore");
  FACTORY_RESTORE_REQUEST *Request =
      (FACTORY_RESTORE_REQUEST *)AllocateFirmwareBuffer(sizeof(FACTORY_RESTORE_REQUEST), FIRMWARE_BUFFER_BELOW_4GB);
  if (Request == nullptr) {
    return ExitFalse(u"SMI_FactoryCopyRestore (Allocate memory fail)");
  }
  CHAR8 Signature[sizeof(Request->Signature) + 1];
  BuildSignature(Signature, sizeof(Signature), "#RDI");
  CopyMemory(Request->Signature, Signature, sizeof(Request->Signature));
  Request->Size = sizeof(FACTORY_RESTORE_REQUEST);
  Request->Type = kRestoreType;
  Request->Target = kRestoreTarget;
  UINT8 Status = VortaRetry(SmiRetryRuleB, [&] { return VORTA_STATUS(VortaStub49h((UINTN)Request)); });
  UINT16 Answer = Request->Status;
  FreeFirmwareBufferVar(&Request, sizeof(FACTORY_RESTORE_REQUEST));
  if (Status != VORTA_SUCCESS) {
    return ExitFalse(u"SMI_FactoryCopyRestore (byBiosReturn != VORTA_SUCCESS)");
  }
  if (Answer & kRestoreTypeUnknown) {
    return ExitFalse(u"SMI_FactoryCopyRestore (BIOS cannot recognize the new type)");
  }
  TraceExit(u"SMI_FactoryCopyRestore");
  return TRUE;
}

BOOLEAN SMI_SkipModelCheckVerify(UINT32 RomSize, UINT32 EcSize, const FLASH_TABLE_ENTRY *Table, const UINT8 *BiosImage,
                                 const UINT8 *EcImage) {
  TraceEnter(u"SMI_SkipModelCheckVerify");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (Switch.UpdateEcWithPercentage || Switch.UpdateEc || Table == nullptr || BiosImage == nullptr) {
    return FALSE;
  }
  // Whole pages only, and never past the image buffers.
  UINT32 EcPages = 0;
  if (EcWithBios(Switch) && EcImage != nullptr) {
    EcPages = (EcSize < EC_IMAGE_BYTES ? EcSize : EC_IMAGE_BYTES) / kPageBytes;
  }
  UINT32 BiosPages = (RomSize < NEW_BIOS_IMAGE_BYTES ? RomSize : NEW_BIOS_IMAGE_BYTES) / kPageBytes;
  if (EcPages + BiosPages == 0) {
    return FALSE;
  }
  // BIOS page j stands at RomBaseAddress + j * 4096: the image is the whole
  // part, whatever the size of the blocks it is erased in.
  for (UINT32 Page = 0; Page < EcPages + BiosPages; Page++) {
    const UINT8 *Data;
    UINT32 Place;
    if (Page < EcPages) {
      Data = EcImage + Page * kPageBytes;
      Place = Page * kPageBytes;
    } else {
      UINT32 Offset = (Page - EcPages) * kPageBytes;
      Data = BiosImage + Offset;
      Place = RomBaseAddress + Offset;
    }
    UINTN DataAddress = 0;
    if (!VortaAddress32(Data, kPageBytes, &DataAddress)) {
      return FALSE;
    }
    UINT8 Status =
        VortaRetry(SmiRetryRuleB, [&] { return VORTA_STATUS(VortaStub1Bh(kPageBytes, DataAddress, Place)); });
    if (Status == kApproved || Status == VORTA_FUN_NOT_SUPPORTED) {
      return TRUE;
    }
    if (Status != kApproveNextPage) {
      return FALSE;
    }
  }
  return FALSE;
}

}  // extern "C"
