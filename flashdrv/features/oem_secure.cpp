// The firmware's OEM secure flash (4Ch): the firmware validates a signed
// image handed over as a descriptor list and, when asked, writes it itself.
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/transport.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/secure.h"

extern "C" {

// Set to 1 only by IsOemSecurePlatformCheck, once the probe comes back with a status other than
// not-supported or no-attempt. Nothing in this file clears it.
BOOLEAN OemSecureFlashMode;

}  // extern "C"

namespace {

// One 4Ch call (no retry) with a filled list; the answer goes to the record:
// AL the status, AH the flags, the low byte of ECX the action.
VOID CallOemSecureFlash(OEM_SECURE_FLASH_RECORD *Record, const SECURE_PIECE_LIST *List, UINT32 Mode) {
  // The firmware gets the list address, not the image address; the image is reached only through
  // the list's pieces.
  UINT32 Result = VortaStub4Ch((UINTN)List, Record->ImageSize, Mode);
  // For example, Result 0x00020300 gives Flags 0x03 and Action 0x02. Status is taken through
  // VORTA_STATUS, and all three flags are decoded from the same byte.
  UINT8 Flags = (UINT8)(Result >> 8);
  Record->Status = VORTA_STATUS(Result);
  Record->Action = (UINT8)(Result >> 16);
  Record->Authenticated = (Flags & OEM_SECURE_AUTHENTICATED) != 0;
  Record->ContinueAllowed = (Flags & OEM_SECURE_CONTINUE_ALLOWED) != 0;
  Record->FlashDone = (Flags & OEM_SECURE_FLASH_DONE) != 0;
}

}  // namespace

extern "C" {

// Returns TRUE whenever the 4Ch call was made, even when the firmware reported an error, so
// callers must read Record->Status. FALSE means the list could not be allocated or filled, and
// then Record is left as it was.
BOOLEAN FuncOemSecureFlash(OEM_SECURE_FLASH_RECORD *Record, UINT32 Mode) {
  TraceEnter(u"FuncOemSecureFlash");
  SECURE_PIECE_LIST *List = AllocateSecurePieceList();
  if (List == nullptr) {
    return FALSE;
  }
  if (!FillSecurePieceList(List, Record->ImageAddress, Record->ImageSize)) {
    // The list is freed as one page on both the failure path and the success path.
    FreeFirmwareBufferVar(&List, EFI_PAGE_SIZE);
    return FALSE;
  }
  CallOemSecureFlash(Record, List, Mode);
  FreeFirmwareBufferVar(&List, EFI_PAGE_SIZE);
  TraceExit(u"FuncOemSecureFlash");
  return TRUE;
}

// Sends only ImageSize and ignores Record->ImageAddress. It is always issued in validate mode.
BOOLEAN FuncOemSecureFlashNoErrorOutput(OEM_SECURE_FLASH_RECORD *Record) {
  TraceEnter(u"FuncOemSecureFlashNoErrorOutput");
  SECURE_PIECE_LIST *List = AllocateSecurePieceList();
  if (List == nullptr) {
    return FALSE;
  }
  // One piece of the record's size at address 0: the firmware only answers
  // whether it offers the service.
  List->Count = 1;
  List->Piece[0].Length = Record->ImageSize;
  CallOemSecureFlash(Record, List, OEM_SECURE_MODE_VALIDATE);
  FreeFirmwareBufferVar(&List, EFI_PAGE_SIZE);
  TraceExit(u"FuncOemSecureFlashNoErrorOutput");
  return TRUE;
}

BOOLEAN IsOemSecurePlatformCheck(VOID) {
  TraceEnter(u"IsOemSecurePlatformCheck");
  // The zeroed record makes the probe's single piece zero bytes long.
  OEM_SECURE_FLASH_RECORD Record = {};
  if (!FuncOemSecureFlashNoErrorOutput(&Record)) {
    TraceExit(u"IsOemSecurePlatformCheck (CallDriver OemSecureFlash fail)");
    return FALSE;
  }
  // Without a known command port no call was made: no service either.
  if (Record.Status == VORTA_FUN_NOT_SUPPORTED || Record.Status == VORTA_NO_ATTEMPT) {
    TraceExit(u"IsOemSecurePlatformCheck (BIOS not support 4Ch)");
    return FALSE;
  }
  OemSecureFlashMode = 1;
  TraceExit(u"IsOemSecurePlatformCheck");
  return TRUE;
}

// Result is zeroed first, so it stays all-zero on every FALSE return except one. When the call ran
// but the status was not success, the flags are filled in and FALSE is still returned.
BOOLEAN SMI_OemSecureFlash(UINT8 *Image, UINT32 Size, UINT32 Mode, OEM_SECURE_FLASH_RESULT *Result) {
  TraceEnter(u"SMI_OemSecureFlash");
  SetMemory(Result, sizeof(*Result), 0);
  // The size is checked against the list's capacity before any below-4 GiB copy is made.
  if (Image == nullptr || !SecureImageFitsList(Size)) {
    TraceExit(u"SMI_OemSecureFlash (CallDriver OemSecureFlash fail)");
    return FALSE;
  }
  UINT8 *Copy = nullptr;
  // Copy starts as nullptr and is freed after the call on every path past this point. Any buffer
  // the helper placed there is released even when the call fails.
  UINT8 *Reachable = SecureImageBelow4Gb(Image, Size, &Copy);
  OEM_SECURE_FLASH_RECORD Record = {};
  Record.ImageSize = Size;
  Record.ImageAddress = (UINT64)(UINTN)Reachable;
  // The && short-circuits, so a nullptr Reachable means the firmware is never called.
  BOOLEAN Called = Reachable != nullptr && FuncOemSecureFlash(&Record, Mode);
  FreeFirmwareBufferVar(&Copy, Size);
  if (!Called) {
    TraceExit(u"SMI_OemSecureFlash (CallDriver OemSecureFlash fail)");
    return FALSE;
  }
  // The flags are copied before the status test so that a caller can still read them when the
  // firmware reports an error.
  Result->Action = Record.Action;
  Result->Authenticated = Record.Authenticated;
  Result->ContinueAllowed = Record.ContinueAllowed;
  Result->FlashDone = Record.FlashDone;
  if (Record.Status != VORTA_SUCCESS) {
    TraceExit(u"SMI_OemSecureFlash (byBiosReturn != VORTA_SUCCESS)");
    return FALSE;
  }
  TraceExit(u"SMI_OemSecureFlash");
  return TRUE;
}

// Runs two calls on the same image, validate and then flash. ContinueAllowed is taken from the
// firmware only when the signature fails; every other path leaves it 0.
BOOLEAN RunOemSecureFlash(UINT8 *Image, UINT32 Size, UINT8 *ContinueAllowed) {
  TraceEnter(u"RunOemSecureFlash");
  *ContinueAllowed = 0;
  OEM_SECURE_FLASH_RESULT Result;
  if (!SMI_OemSecureFlash(Image, Size, OEM_SECURE_MODE_VALIDATE, &Result)) {
    ConsolePrint(u"Some error occur during calling secure flash interface.\r\n");
    TraceExit(u"RunSecureCapsuleFlash (Can't run secure flash)");
    return FALSE;
  }
  // This is reached only after a success status, because SMI_OemSecureFlash returns FALSE for any
  // other status.
  if (!Result.Authenticated) {
    ConsolePrint(u"ROM file digital signature failed authentication.\r\n");
    *ContinueAllowed = Result.ContinueAllowed;
    TraceExit(u"RunSecureCapsuleFlash (Invalid image, can't run secure flash)");
    return FALSE;
  }
  ConsolePrint(u"Update will take several minutes. Please wait...\r\n");
  // The image is passed again in flash mode, and Result is zeroed and refilled by this call.
  if (!SMI_OemSecureFlash(Image, Size, OEM_SECURE_MODE_FLASH, &Result)) {
    ConsolePrint(u"Some error occur during calling secure flash interface.\r\n");
    TraceExit(u"RunSecureCapsuleFlash (Call secure flash interface failed)");
    return FALSE;
  }
  if (!Result.FlashDone) {
    ConsolePrint(u"Secure update failed!\r\n");
    TraceExit(u"RunSecureCapsuleFlash (Secure flash result failed)");
    return FALSE;
  }
  ConsolePrint(u"\r\n                        Flash complete!\r\n");
  // Stall takes microseconds, so this is a 200 µs pause.
  gBS->Stall(200);
  TraceExit(u"RunOemSecureFlash");
  // The shutdown action comes from the flash call, not from the validate call. The trace is closed
  // before it.
  SecureFlashShutDown(Result.Action);
  return TRUE;
}

}  // extern "C"
