// The separate secure update (protocol slot 6): the caller hands over an
// already unpacked BIOS image (optionally led by an EC image, or a region
// image) and an optional EC image; they are checked under relaxed rules and
// written with the block engine in a session of their own.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/embedded.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/features/ec_flash.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image.h"
#include "flashdrv/update/image_check.h"
#include "flashdrv/update/secure.h"
#include "flashdrv/update/update_flow.h"
#include "flashdrv/update/version.h"
#include "flashdrv/update/write_engine.h"

extern "C" {

// Pool copy of the caller's BIOS image, kept between calls and reallocated only when a larger
// image arrives; SecureInputCopySize is its allocated size, 0 when there is none. LoadImage_S
// fills it, and the region and whole-ROM checks read from it.
UINT8 *SecureInputCopy;
UINT32 SecureInputCopySize;

}  // extern "C"

namespace {

// TRUE when any single-region switch is set. GetNewBiosImage_S then tries the region map first,
// and NewROMFileCheck_S accepts an image whose size differs from the ROM.
BOOLEAN AnyRegionSwitch() {
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  return Switch.Bios || Switch.GbE || Switch.ME || Switch.DESC || Switch.PlatformData;
}

// TRUE when the EC image may come in front of the BIOS image in the same input copy.
BOOLEAN EcWithBiosSwitch() {
  return g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithBios;
}

// Ends the session this flow opened; the next flow opens its own.
VOID EndSecureSession(BOOLEAN Abort, UINT8 FinishValue) {
  // Failure paths pass (TRUE, 0) and a finished update passes (FALSE, 1). Clearing SmiInitialized
  // lets RunSecureUpdate see that a step already ended the session, so it does not end it a second
  // time.
  FuncVorta_16h(Abort, FinishValue);
  SmiInitialized = 0;
}

// The image buffers are released at the end of every shell update; this
// flow brings them back when it runs after one.
BOOLEAN EnsureBuffer(UINT8 **Buffer, UINTN Size) {
  // Allocates only when the pointer is null; an existing buffer is reused whatever its size.
  if (*Buffer == nullptr) {
    *Buffer = (UINT8 *)AllocateFirmwareBuffer(Size, FIRMWARE_BUFFER_BELOW_4GB);
  }
  return *Buffer != nullptr;
}

// The leading Length bytes of the caller's copy are an EC image. FALSE when
// they exceed the EC buffer.
BOOLEAN TakeLeadingEcImage(UINT32 Length) {
  // Copies from offset 0 of SecureInputCopy and overrides the EcImageSize set by LoadImage_S. For
  // example, a 0x820000-byte input with a 0x800000-byte BIOS region gives Length 0x20000.
  if (Length > EC_IMAGE_BYTES || m_pbyEcImage == nullptr) {
    ConsolePrint(u"Error: EC image of 0x%x bytes is larger than 0x%x bytes.\r\n", Length, (UINT32)EC_IMAGE_BYTES);
    return FALSE;
  }
  CopyMemory(m_pbyEcImage, SecureInputCopy, Length);
  EcImageSize = Length;
  return TRUE;
}

// A negative result means the new image's platform info does not match the running model name and
// version.
INT64 CheckNewImageInfo() {
  return CheckNewRomFVPlatformInfo(m_pbyNewBiosImage, SessionRomSize, g_sFunctionalSwitch.VORTAVersion,
                                   CurrentPlatformInfo.ModelName, CurrentPlatformInfo.ModelVersion,
                                   &g_sFunctionalSwitch);
}

// Waits for a key unless the machine has no console input (a key would
// never come).
VOID WaitForAnyKey() {
  // Busy-polls the console; any status other than EFI_NOT_READY, not only a key, ends the wait.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = gST->ConIn;
  if (Input == nullptr) {
    return;
  }
  EFI_INPUT_KEY Key;
  while (Input->ReadKeyStroke(Input, &Key) == EFI_NOT_READY) {
  }
}

// A null callback simply means that no progress is shown.
VOID ReportProgress(UINTN Percentage) {
  if (ProgressCallback != nullptr) {
    ProgressCallback(Percentage);
  }
}

}  // namespace

extern "C" {

// Copies the BIOS image into SecureInputCopy and any EC image into m_pbyEcImage. m_pbyNewBiosImage
// is only made sure to exist here; the image checks fill it later.
BOOLEAN LoadImage_S(UINT8 *BiosImage, UINT32 BiosSize, UINT8 *EcImage, UINT32 EcSize) {
  TraceEnter(u"LoadImage_S");
  if (BiosImage == nullptr || BiosSize == 0 || (EcSize != 0 && EcImage == nullptr)) {
    TraceExit(u"LoadImage_S (Input buffer is NULL)");
    return FALSE;
  }
  if (EcSize > EC_IMAGE_BYTES) {
    ConsolePrint(u"Error: EC image of 0x%x bytes is larger than 0x%x bytes.\r\n", EcSize, (UINT32)EC_IMAGE_BYTES);
    TraceExit(u"LoadImage_S (EC size too big)");
    return FALSE;
  }
  // The copy is kept between calls and grows with a larger image.
  if (SecureInputCopy != nullptr && SecureInputCopySize < BiosSize) {
    // A copy that is too small is dropped, so the allocation below sizes it exactly to BiosSize.
    FreePoolVar(&SecureInputCopy);
    SecureInputCopySize = 0;
  }
  if (SecureInputCopy == nullptr) {
    SecureInputCopy = (UINT8 *)AllocateZeroPool(BiosSize);
    SecureInputCopySize = SecureInputCopy != nullptr ? BiosSize : 0;
  }
  if (SecureInputCopy == nullptr || !EnsureBuffer(&m_pbyNewBiosImage, NEW_BIOS_IMAGE_BYTES)) {
    TraceExit(u"LoadImage_S (Allocate BIOS memory fail)");
    return FALSE;
  }
  // Copied only after both buffers are known to exist; nothing is written on an allocation
  // failure.
  CopyMemory(SecureInputCopy, BiosImage, BiosSize);

  // Set even when EcSize is 0, so that an EC size from an earlier call does not linger.
  EcImageSize = EcSize;
  if (EcSize != 0) {
    // All ones from FuncVorta_21h is taken as the firmware refusing this EC size; the BIOS copy is
    // freed as well.
    if (FuncVorta_21h(EcSize) == 0xFFFFFFFF) {
      FreePoolVar(&SecureInputCopy);
      SecureInputCopySize = 0;
      TraceExit(u"LoadImage_S (FuncVorta_21h fail)");
      return FALSE;
    }
    if (!EnsureBuffer(&m_pbyEcImage, EC_IMAGE_BYTES)) {
      FreePoolVar(&SecureInputCopy);
      SecureInputCopySize = 0;
      TraceExit(u"LoadImage_S (Allocate EC memory fail)");
      return FALSE;
    }
    CopyMemory(m_pbyEcImage, EcImage, EcSize);
  }
  TraceExit(u"LoadImage_S");
  return TRUE;
}

// Returns 1 when the image is not smaller than the ROM (the caller then treats it as a whole ROM),
// 0 when the region image was placed, and -1 on failure.
INT32 AloneFlashRegionMap_S(UINT32 RomSize, UINT32 ImageSize) {
  TraceEnter(u"AloneFlashRegionMap_S");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  UINT32 Size = ImageSize;
  if (Size >= RomSize) {
    TraceExit(u"AloneFlashRegionMap_S (Image size bigger then ROM size)");
    return 1;
  }
  // Only the current map is wanted: the caller's image has no descriptor.
  RegionMapQueryOnly = TRUE;
  // RegionMapQueryOnly stays set only around this call, so later FuncVorta_17h calls behave
  // normally.
  INT32 Result = FuncVorta_17h();
  RegionMapQueryOnly = FALSE;
  // The session is ended here, so callers must not end it again.
  if (Result <= 0) {
    EndSecureSession(TRUE, 0);
    TraceExit(Result < -1   ? u"AloneFlashRegionMap_S (FuncVorta_17h return < -1)"
              : Result == 0 ? u"AloneFlashRegionMap_S (FuncVorta_17h return 0)"
                            : u"AloneFlashRegionMap_S (FuncVorta_17h return -1)");
    return -1;
  }

  const REGION_ENTRY *Map = CurrentRegionMap;
  UINT32 DataOffset = 0;
  UINT32 BiosSize = Map[REGION_TYPE_BIOS].Size;
  // For example, a 0x820000-byte input against a 0x800000-byte BIOS region: the first 0x20000
  // bytes become the EC image, and the BIOS part starts at DataOffset 0x20000.
  if (Switch.Bios && EcWithBiosSwitch() && Size > BiosSize) {
    // An EC image in front of a BIOS region image.
    if (!TakeLeadingEcImage(Size - BiosSize)) {
      TraceExit(u"AloneFlashRegionMap_S (EC image too large)");
      return -1;
    }
    DataOffset = Size - BiosSize;
    Size = BiosSize;
  }
  // Each region must match its map size exactly, except the ME region without the ME_IGN slot,
  // which may be smaller.
  BOOLEAN Match = (Switch.Bios && Size == BiosSize) || (Switch.GbE && Size == Map[REGION_TYPE_GBE].Size) ||
                  (Switch.ME && !MeIgnPresent && Size <= Map[REGION_TYPE_ME].Size) ||
                  (Switch.ME && MeIgnPresent && Size == Map[REGION_SLOT_ME_IGN].Size) ||
                  (Switch.DESC && Size == Map[REGION_TYPE_DESC].Size) ||
                  (Switch.PlatformData && Size == Map[REGION_TYPE_PLATFORM_DATA].Size);
  // A region image holds one region: with several selected it would be
  // placed at the first one's offset whichever it matched.
  UINT32 Selected =
      (Switch.Bios != 0) + (Switch.GbE != 0) + (Switch.ME != 0) + (Switch.DESC != 0) + (Switch.PlatformData != 0);
  // Size 0 is rejected even when some region in the map also has size 0.
  if (!Match || Selected > 1 || Size == 0) {
    TraceExit(u"AloneFlashRegionMap_S (Size not correct)");
    return -1;
  }
  // The same order as the Match test, so the offset used belongs to the one selected region.
  UINT32 RegionStart = Switch.Bios   ? Map[REGION_TYPE_BIOS].Offset
                       : Switch.GbE  ? Map[REGION_TYPE_GBE].Offset
                       : Switch.ME   ? Map[MeIgnPresent ? REGION_SLOT_ME_IGN : REGION_TYPE_ME].Offset
                       : Switch.DESC ? Map[REGION_TYPE_DESC].Offset
                                     : Map[REGION_TYPE_PLATFORM_DATA].Offset;
  // CopyToNewBiosImage refuses a range that falls outside m_pbyNewBiosImage.
  if (!CopyToNewBiosImage(RegionStart, SecureInputCopy + DataOffset, Size)) {
    TraceExit(u"AloneFlashRegionMap_S (region outside the image buffer)");
    return -1;
  }
  // The flash table is built from the map and the reserved block is marked only after the region
  // data is in place.
  SetAloneFlashTableForRegionsMap();
  MarkReservedBlock();
  TraceExit(u"AloneFlashRegionMap_S");
  return 0;
}

// Copies a whole-ROM image into m_pbyNewBiosImage at offset 0. For example, with RomSize 0x1000000
// and ImageSize 0x1020000 under EC-with-BIOS, an EC image of 0x20000 bytes is taken and the copy
// starts at Offset 0x20000.
BOOLEAN NewROMFileCheck_S(UINT32 RomSize, UINT32 ImageSize) {
  TraceEnter(u"NewROMFileCheck_S");
  UINT32 Offset = 0;
  UINT32 Size = RomSize;
  if (ImageSize != RomSize) {
    if (EcWithBiosSwitch() && ImageSize > RomSize) {
      // An EC image stands in front of the BIOS image.
      if (!TakeLeadingEcImage(ImageSize - RomSize)) {
        TraceExit(u"NewROMFileCheck_S (EC image too large)");
        return FALSE;
      }
      Offset = ImageSize - RomSize;
    } else if (AnyRegionSwitch()) {
      // With a region switch set, an image of any size is copied as it is to offset 0.
      Size = ImageSize;
    } else {
      ConsolePrint(u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", ImageSize, RomSize);
      TraceExit(u"NewROMFileCheck_S (size not match)");
      return FALSE;
    }
  }
  // The sum is done in 64 bits so that Offset plus Size cannot wrap past the copy's size.
  if (SecureInputCopy == nullptr || (UINT64)Offset + Size > SecureInputCopySize ||
      !CopyToNewBiosImage(0, SecureInputCopy + Offset, Size)) {
    ConsolePrint(u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", ImageSize, RomSize);
    TraceExit(u"NewROMFileCheck_S (Image bigger than buffer)");
    return FALSE;
  }
  // A set VerifyChecksum switch fails this check outright.
  if (g_sFunctionalSwitch.VerifyChecksum) {
    LogPrint(LOG_LEVEL_DETAIL, u"ERROR: g_sFunctionalSwitch.bVerifyChecksum\n");
    TraceExit(u"NewROMFileCheck_S");
    return FALSE;
  }
  // Region switches need the region map read in full (not query-only); a result of 0 or below ends
  // the session.
  if (AnyRegionSwitch() && FuncVorta_17h() <= 0) {
    EndSecureSession(TRUE, 0);
    TraceExit(u"NewROMFileCheck_S (fail)");
    return FALSE;
  }
  TraceExit(u"NewROMFileCheck_S");
  return TRUE;
}

// A region result of 1 falls through to the whole-ROM check. The model check runs in the region
// path only for the BIOS switch, and always in the whole-ROM path.
BOOLEAN GetNewBiosImage_S(UINT32 Size) {
  TraceEnter(u"GetNewBiosImage_S");
  if (AnyRegionSwitch()) {
    INT32 Result = AloneFlashRegionMap_S(SessionRomSize, Size);
    if (Result < 0) {
      TraceExit(u"GetNewBiosImage_S (AloneFlashRegionMap_S fail)");
      return FALSE;
    }
    if (Result == 0) {
      if (g_sFunctionalSwitch.Bios && CheckNewImageInfo() < 0) {
        TraceExit(u"GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (1))");
        return FALSE;
      }
      TraceExit(u"GetNewBiosImage_S");
      return TRUE;
    }
  }
  if (!NewROMFileCheck_S(SessionRomSize, Size)) {
    TraceExit(u"GetNewBiosImage_S (New rom file check fail)");
    return FALSE;
  }
  if (CheckNewImageInfo() < 0) {
    TraceExit(u"GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (2))");
    return FALSE;
  }
  TraceExit(u"GetNewBiosImage_S");
  return TRUE;
}

// The steps run in this order: model verify (skipped when CheckModelName is set), user confirm,
// OEM before-flash hook, block write, OEM after-flash hook, factory copy restore.
INT32 FlashROM_S(VOID) {
  TraceEnter(u"FlashROM_S");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (!Switch.CheckModelName &&
      !SMI_SkipModelCheckVerify(RomSize, EcImageSize, FlashTable, m_pbyNewBiosImage, m_pbyEcImage)) {
    LogPrint(LOG_LEVEL_DETAIL, u"ERROR: SMI_SkipModelCheckVerify ()\n");
    TraceExit(u"FlashROM_S");
    return -1;
  }
  if (Switch.Confirm && !SMI_FlashBeforeConfirm()) {
    TraceExit(u"FlashROM_S");
    return FLASH_ROM_S_DECLINED;
  }
  if (!SMI_OemOdmCustom2(OEM_HOOK_BEFORE_FLASH, 0)) {
    LogPrint(LOG_LEVEL_DETAIL, u"ERROR: SMI_OemOdmCustom2 (0x01)\n");
    TraceExit(u"FlashROM_S");
    return -1;
  }
  ReportProgress(0);
  // UpdateFSA equal to 1 selects the FSA write; any other value writes the entire image.
  BOOLEAN Written = Switch.UpdateFSA == 1 ? UpdateProcFsa(m_pbyNewBiosImage) : UpdateProcEntire(m_pbyNewBiosImage);
  if (!Written) {
    SMI_OemOdmCustom2(OEM_HOOK_AFTER_FLASH, OEM_HOOK_AFTER_FAILURE);
    LogPrint(LOG_LEVEL_DETAIL, u"Write block failed.\n");
    TraceExit(u"FlashROM_S");
    return -1;
  }
  ReportProgress(100);
  // Waits 2,000,000 microseconds (2 s) before the after-flash hook.
  gBS->Stall(2000000);
  SMI_OemOdmCustom2(OEM_HOOK_AFTER_FLASH, OEM_HOOK_AFTER_SUCCESS);
  if (Switch.RestoreFactoryCopy && !SMI_FactoryCopyRestore()) {
    ConsolePrintLong(
        u"Flash process will be terminated!\r\nRestoring factory copy failed.\r\nIt may cause by onboard BIOS doesn't "
        u"support the VORTA interface of factory copy restore.\r\nPlease contact OEM BIOS engineer to add the "
        u"feature.\r\n\r\nPress any key to end flash process.\r\n");
    WaitForAnyKey();
    TraceExit(u"FlashROM_S (Restore factory copy fail)");
    return -1;
  }
  if (!Switch.Reboot && !Switch.Shutdown) {
    gBS->Stall(50);
  }
  if (Switch.Shutdown == 1) {
    gBS->Stall(50);
  }
  TraceExit(u"FlashROM_S");
  return 1;
}

BOOLEAN FunctionsAfterFlash_S(VOID) {
  TraceEnter(u"FunctionsAfterFlash_S");
  // The EC is flashed only when the driver's data block has an EC area and an EC image was loaded
  // or split off. Progress_Bar equal to 1 selects FlashEc.
  if (EmbeddedAreaSize(&gDriverDataBlock.EcArea) != 0 && EcImageSize != 0) {
    if (PlatformIniSettings.Progress_Bar == 1) {
      if (!FlashEc()) {
        TraceExit(u"FunctionsAfterFlash_S (Update EC fail)");
        return FALSE;
      }
    } else if (!FlashEcWithoutProcess()) {
      TraceExit(u"FunctionsAfterFlash_S (Update EC fail with process)");
      return FALSE;
    }
  }
  TraceExit(u"FunctionsAfterFlash_S");
  return TRUE;
}

BOOLEAN RunSecureUpdate(UINT8 *BiosImage, UINT32 BiosSize, UINT8 *EcImage, UINT32 EcSize) {
  TraceEnter(u"RunSecureUpdate");
  // A negative result is a failure; 1 means a query was answered and nothing is flashed; any other
  // value goes on to the update.
  INT32 Query = ProcessQueryCommand();
  if (Query < 0) {
    TraceExit(u"RunSecureUpdate (Process query command fail)");
    return FALSE;
  }
  if (Query == 1) {
    // The protect-map query opened a session: it ends here.
    EndSecureSession(TRUE, 0);
    TraceExit(u"RunSecureUpdate (Process query command success)");
    return TRUE;
  }
  // UpdateOEMME clears the ME switch, so the ME region is not selected for this update.
  if (g_sFunctionalSwitch.UpdateOEMME == 1) {
    g_sFunctionalSwitch.ME = 0;
  }
  // The relaxed checks are set before the session opens and before any image is examined.
  DisableAllCheck();
  if (!InitialSmi(TRUE)) {
    TraceExit(u"RunSecureUpdate (SMI init fail)");
    return FALSE;
  }
  const CHAR16 *Failure = nullptr;
  UINT32 Bvdt = 0;
  // The first step that fails names the trace; the later steps do not run.
  if (!LoadImage_S(BiosImage, BiosSize, EcImage, EcSize)) {
    Failure = u"RunSecureUpdate (Load image fail)";
  } else if (!GetNewBiosImage_S(BiosSize)) {
    Failure = u"RunSecureUpdate (Get new BIOS image fail)";
  } else if (!FindBvdt(m_pbyNewBiosImage, SessionRomSize, &Bvdt)) {
    Failure = u"RunSecureUpdate (Get new image info fail)";
  } else if (FlashROM_S() <= 0) {
    Failure = u"RunSecureUpdate (Update BIOS fail)";
  } else if (!FunctionsAfterFlash_S()) {
    Failure = u"RunSecureUpdate (Function after flash fail)";
  }
  if (Failure != nullptr) {
    // A step that already ended the session has cleared SmiInitialized.
    if (SmiInitialized) {
      EndSecureSession(TRUE, 0);
    }
    TraceExit(Failure);
    return FALSE;
  }
  // Only a finished update closes the session with FinishValue 1.
  EndSecureSession(FALSE, 1);
  TraceExit(u"RunSecureUpdate");
  return TRUE;
}

}  // extern "C"
