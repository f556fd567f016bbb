// EC firmware writes. The firmware's EC service takes the image from
// m_pbyEcImage either in one write or in 64 KB blocks. From interface version
// 0x1808 on every block is whole and the last one carries the last-block
// flag; before it the last block is short and a closing write with the
// flag, numbered one past the last block, ends the transfer.
#include "flashdrv/features/ec_flash.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image.h"

namespace {

constexpr UINT16 kSizeCheckVersion = 0x1806;
constexpr UINT16 kBlockProtocolVersion = 0x1808;
constexpr UINT32 kSizeRefused = 0xFFFFFFFF;
// Bytes of the last whole block past the image: erased flash.
constexpr UINT8 kEcPadByte = 0xFF;

// The exit trace lines of one routine.
struct EC_ROUTINE {
  const CHAR16 *Name;
  const CHAR16 *TooBig;
  const CHAR16 *Empty;
  const CHAR16 *SizeRefused;
  const CHAR16 *WriteFail;
};

constexpr EC_ROUTINE kEcForceFlash = {u"EcForceFlash", u"EcForceFlash (EC size too big. bigger then 2M.)",
                                      u"EcForceFlash (No EC image)", u"EcForceFlash ()",
                                      u"EcForceFlash (EC write fail)"};
constexpr EC_ROUTINE kEcForceFlashWithPercentage = {
    u"EcForceFlashWithPercentage", u"EcForceFlashWithPercentage (EC size too big. bigger then 2M.)",
    u"EcForceFlashWithPercentage (No EC image)", u"EcForceFlashWithPercentage ()",
    u"EcForceFlashWithPercentage (EC write fail)"};
constexpr EC_ROUTINE kFlashEc = {u"FlashEc", u"FlashEc (EC size too big. bigger then 2M.)", u"FlashEc (No EC image)",
                                 nullptr, u"FlashEc (EC write fail)"};
constexpr EC_ROUTINE kFlashEcWithoutProcess = {
    u"FlashEcWithoutProcess", u"FlashEcWithoutProcess (EC size too big. bigger then 2M.)",
    u"FlashEcWithoutProcess (No EC image)", nullptr, u"FlashEcWithoutProcess (EC write fail)"};

BOOLEAN Fail(const CHAR16 *Reason) {
  TraceExit(Reason);
  return FALSE;
}

// The EC image is ready in m_pbyEcImage, or, for an EC-only update, is the
// caller's input and is copied there. An empty image is refused: the service
// would be asked to program the EC with nothing, or with stale bytes.
BOOLEAN PrepareEcImage(const EC_ROUTINE &Routine, BOOLEAN FromInput) {
  if (FromInput) {
    if (InputImageSize > EC_IMAGE_MAX_BYTES) {
      return Fail(Routine.TooBig);
    }
    if (InputImageSize == 0 || InputImage == nullptr || m_pbyEcImage == nullptr) {
      return Fail(Routine.Empty);
    }
    EcImageSize = InputImageSize;
    CopyMemory(m_pbyEcImage, InputImage, EcImageSize);
  }
  if (EcImageSize > EC_IMAGE_MAX_BYTES) {
    return Fail(Routine.TooBig);
  }
  if (EcImageSize == 0 || m_pbyEcImage == nullptr) {
    return Fail(Routine.Empty);
  }
  return TRUE;
}

// Older interfaces confirm the EC part's size for every EC; newer ones only
// for an EC-only update (the BIOS update confirmed it while loading).
BOOLEAN EcSizeAccepted(BOOLEAN FromInput) {
  if (g_sFunctionalSwitch.VORTAVersion >= kSizeCheckVersion && !FromInput) {
    return TRUE;
  }
  return FuncVorta_21h(EcImageSize) != kSizeRefused;
}

// The closing write of the older block protocol: its block lies past the
// image, so it carries zeros rather than whatever follows the image.
BOOLEAN EcClosingWrite(UINT8 Index, UINT32 Length) {
  UINT8 *Block = (UINT8 *)AllocateFirmwareBuffer(Length, FIRMWARE_BUFFER_BELOW_4GB);
  if (Block == nullptr) {
    return FALSE;
  }
  SetMemory(Block, Length, 0);
  BOOLEAN Written = Vorta_20h(Block, Length, 1, Index);
  FreeFirmwareBufferVar(&Block, Length);
  return Written;
}

// The image in 64 KB blocks (EcImageSize is at most 2 MB, so 32 blocks).
BOOLEAN EcBlockLoop(VOID) {
  UINT32 Count = (EcImageSize >> 16) + ((EcImageSize & 0xFFFF) != 0 ? 1 : 0);
  BOOLEAN WholeBlocks = g_sFunctionalSwitch.VORTAVersion >= kBlockProtocolVersion;
  UINT32 Length = EC_BLOCK_BYTES;
  if (WholeBlocks) {
    SetMemory(m_pbyEcImage + EcImageSize, Count * EC_BLOCK_BYTES - EcImageSize, kEcPadByte);
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT8 Final = 0;
    if (WholeBlocks) {
      Final = Index == Count - 1 ? 1 : 0;
    } else if ((Index + 1) * EC_BLOCK_BYTES > EcImageSize && EcImageSize % EC_BLOCK_BYTES != 0) {
      Length = EcImageSize % EC_BLOCK_BYTES;
    }
    if (!FuncVorta_20h((UINT8)Index, Length, Final)) {
      return FALSE;
    }
  }
  return WholeBlocks || EcClosingWrite((UINT8)Count, Length);
}

// EcForceFlash and FlashEcWithoutProcess: the whole image in one write.
BOOLEAN EcSingleWrite(const EC_ROUTINE &Routine) {
  ConsolePrint(u"Flash EC\n");
  if (!FuncVorta_20h(0, EcImageSize, 1)) {
    return Fail(Routine.WriteFail);
  }
  TraceExit(Routine.Name);
  return TRUE;
}

}  // namespace

extern "C" {

BOOLEAN EcForceFlash(VOID) {
  const EC_ROUTINE &Routine = kEcForceFlash;
  TraceEnter(Routine.Name);
  BOOLEAN FromInput = g_sFunctionalSwitch.UpdateEc == 1;
  if (!PrepareEcImage(Routine, FromInput)) {
    return FALSE;
  }
  if (!EcSizeAccepted(FromInput)) {
    return Fail(Routine.SizeRefused);
  }
  return EcSingleWrite(Routine);
}

BOOLEAN EcForceFlashWithPercentage(VOID) {
  const EC_ROUTINE &Routine = kEcForceFlashWithPercentage;
  TraceEnter(Routine.Name);
  BOOLEAN FromInput = g_sFunctionalSwitch.UpdateEcWithPercentage == 1;
  if (!PrepareEcImage(Routine, FromInput)) {
    return FALSE;
  }
  if (!EcSizeAccepted(FromInput)) {
    return Fail(Routine.SizeRefused);
  }
  ConsolePrint(u"\r\n                           Start EC Update ");
  if (!EcBlockLoop()) {
    return Fail(Routine.WriteFail);
  }
  ConsolePrint(u"\r                           Updating EC complete.\n");
  TraceExit(Routine.Name);
  return TRUE;
}

BOOLEAN FlashEc(VOID) {
  const EC_ROUTINE &Routine = kFlashEc;
  TraceEnter(Routine.Name);
  if (!PrepareEcImage(Routine, FALSE)) {
    return FALSE;
  }
  if (!EcBlockLoop()) {
    return Fail(Routine.WriteFail);
  }
  TraceExit(Routine.Name);
  return TRUE;
}

BOOLEAN FlashEcWithoutProcess(VOID) {
  const EC_ROUTINE &Routine = kFlashEcWithoutProcess;
  TraceEnter(Routine.Name);
  if (!PrepareEcImage(Routine, FALSE)) {
    return FALSE;
  }
  return EcSingleWrite(Routine);
}

}  // extern "C"
