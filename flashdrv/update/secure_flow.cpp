// The firmware's secure capsule flash (48h): the probe that tells whether the
// platform takes signed capsules, and the capsule call itself. The image goes
// to the firmware as a list of its 512 KB pieces; the 4Ch OEM secure flash
// uses the same list.
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/transport.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/secure.h"

extern "C" {

SECURE_PIECE_LIST *AllocateSecurePieceList(VOID) {
  return (SECURE_PIECE_LIST *)AllocateFirmwareBuffer(EFI_PAGE_SIZE, FIRMWARE_BUFFER_BELOW_16MB);
}

BOOLEAN FillSecurePieceList(SECURE_PIECE_LIST *List, UINT64 Address, UINT32 Size) {
  UINT32 Count = Size / SECURE_PIECE_BYTES + (Size % SECURE_PIECE_BYTES != 0 ? 1 : 0);
  if (Count > SECURE_LIST_MAX_PIECES) {
    return FALSE;
  }
  SetMemory(List, EFI_PAGE_SIZE, 0);
  List->Count = Count;
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32 Offset = Index * SECURE_PIECE_BYTES;
    UINT32 Left = Size - Offset;
    List->Piece[Index].Length = Left < SECURE_PIECE_BYTES ? Left : SECURE_PIECE_BYTES;
    List->Piece[Index].Address = Address + Offset;
  }
  return TRUE;
}

BOOLEAN SecureImageFitsList(UINT32 Size) {
  if (Size <= SECURE_LIST_MAX_IMAGE_BYTES) {
    return TRUE;
  }
  ConsolePrint(
      u"Error: The image is too large for the secure flash interface.\r\n"
      u"Image Size = 0x%x, at most 0x%x bytes can be handed over.\r\n",
      Size, (UINT32)SECURE_LIST_MAX_IMAGE_BYTES);
  return FALSE;
}

UINT8 *SecureImageBelow4Gb(UINT8 *Image, UINT32 Size, UINT8 **Copy) {
  // The firmware reads the pieces at the addresses listed; on a machine whose
  // pool lies above 4 GB the image is copied down first.
  *Copy = nullptr;
  UINTN Address = 0;
  if (VortaAddress32(Image, Size, &Address)) {
    return Image;
  }
  *Copy = (UINT8 *)AllocateFirmwareBuffer(Size, FIRMWARE_BUFFER_BELOW_4GB);
  if (*Copy != nullptr) {
    CopyMemory(*Copy, Image, Size);
  }
  return *Copy;
}

BOOLEAN FuncSecureCapsuleFlash(SECURE_CAPSULE_REQUEST *Request) {
  TraceEnter(u"FuncSecureCapsuleFlash");
  SECURE_PIECE_LIST *List = AllocateSecurePieceList();
  if (List == nullptr) {
    TraceExit(u"FuncSecureCapsuleFlash (Allocate memory fail)");
    return FALSE;
  }
  if (!FillSecurePieceList(List, Request->ImageAddress, Request->ImageSize)) {
    FreeFirmwareBufferVar(&List, EFI_PAGE_SIZE);
    TraceExit(u"FuncSecureCapsuleFlash (Image too large)");
    return FALSE;
  }
  // One attempt: AL is the status, the firmware's CL comes back in AH.
  UINT32 Result = VortaStub48h((UINTN)List, Request->ImageSize);
  Request->Status = VORTA_STATUS(Result);
  Request->Action = (UINT8)(Result >> 8);
  FreeFirmwareBufferVar(&List, EFI_PAGE_SIZE);
  TraceExit(u"FuncSecureCapsuleFlash");
  return TRUE;
}

BOOLEAN IsSecurePlatformCheck(VOID) {
  TraceEnter(u"IsSecurePlatformCheck");
  SECURE_CAPSULE_REQUEST Request = {};
  if (!FuncSecureCapsuleFlash(&Request)) {
    TraceExit(u"IsSecurePlatformCheck (CallDriver SMI_OEM_CAPSULE_FLASH fail)");
    return FALSE;
  }
  // Without a known command port no call was made: no service either.
  if (Request.Status == VORTA_FUN_NOT_SUPPORTED || Request.Status == VORTA_NO_ATTEMPT) {
    TraceExit(u"IsSecurePlatformCheck (BIOS not support 48h)");
    return FALSE;
  }
  SecurePlatform = TRUE;
  TraceExit(u"IsSecurePlatformCheck");
  return TRUE;
}

BOOLEAN SMI_SecureCapsuleFlash(UINT8 *Image, UINT32 Size, UINT8 *Action) {
  TraceEnter(u"SMI_SecureCapsuleFlash");
  *Action = 0;
  if (Image == nullptr || !SecureImageFitsList(Size)) {
    TraceExit(u"SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)");
    return FALSE;
  }
  UINT8 *Copy = nullptr;
  UINT8 *Reachable = SecureImageBelow4Gb(Image, Size, &Copy);
  SECURE_CAPSULE_REQUEST Request = {};
  Request.ImageSize = Size;
  Request.ImageAddress = (UINT64)(UINTN)Reachable;
  BOOLEAN Called = Reachable != nullptr && FuncSecureCapsuleFlash(&Request);
  FreeFirmwareBufferVar(&Copy, Size);
  *Action = Request.Action;
  if (!Called) {
    TraceExit(u"SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)");
    return FALSE;
  }
  if (Request.Status != VORTA_SUCCESS) {
    TraceExit(u"SMI_SecureCapsuleFlash (byBiosReturn != VORTA_SUCCESS)");
    return FALSE;
  }
  TraceExit(u"SMI_SecureCapsuleFlash");
  return TRUE;
}

}  // extern "C"
