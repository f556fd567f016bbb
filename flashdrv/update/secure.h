// Secure images: the container test and the read of the running BIOS.
#pragma once

#include "efi/efi.h"

// "$TSB" and the 16 bytes of the secure image GUID.
#define SECURE_SIGNATURE_BYTES 20
// "T#EFI#DRV_": the version text of the signing tool follows.
#define DRIVER_MARKER_BYTES 10

extern "C" {

BOOLEAN IsSecureImageCheck(const UINT8 *Image, UINT32 ImageSize);
EFI_STATUS GetOnboardBiosImage(VOID *Buffer, UINT32 *Size);

}  // extern "C"

// Descriptor list of the firmware's secure flash services (48h, 4Ch): the
// image is handed over in pieces of 512 KB, the last one holding the rest,
// listed in one 4 KB page below 16 MB.
#define SECURE_PIECE_BYTES 0x80000u
#define SECURE_LIST_MAX_PIECES 255u
#define SECURE_LIST_MAX_IMAGE_BYTES (SECURE_LIST_MAX_PIECES * SECURE_PIECE_BYTES)

// Flag bits of the OEM secure flash answer (AH of 4Ch).
#define OEM_SECURE_AUTHENTICATED 0x01
#define OEM_SECURE_CONTINUE_ALLOWED 0x02
#define OEM_SECURE_FLASH_DONE 0x04
// EDI of 4Ch.
#define OEM_SECURE_MODE_FLASH 0
#define OEM_SECURE_MODE_VALIDATE 1

#pragma pack(push, 1)
struct SECURE_PIECE {
  UINT64 Length;
  UINT64 Address;
};
struct SECURE_PIECE_LIST {
  UINT32 Count;
  UINT32 Reserved;
  SECURE_PIECE Piece[SECURE_LIST_MAX_PIECES];
};
// The capsule request; the firmware's status and action come back in it.
struct SECURE_CAPSULE_REQUEST {
  UINT32 ImageSize;
  UINT8 Status;
  UINT8 Action;
  UINT64 ImageAddress;
};
// The OEM secure flash record: the capsule request's fields and the three
// flags of the answer.
struct OEM_SECURE_FLASH_RECORD {
  UINT32 ImageSize;
  UINT8 Status;
  UINT8 Action;
  UINT64 ImageAddress;
  UINT8 Authenticated;
  UINT8 ContinueAllowed;
  UINT8 FlashDone;
};
// What SMI_OemSecureFlash hands back.
struct OEM_SECURE_FLASH_RESULT {
  UINT8 Action;
  UINT8 Authenticated;
  UINT8 ContinueAllowed;
  UINT8 FlashDone;
};
#pragma pack(pop)

static_assert(sizeof(SECURE_PIECE) == 16);
static_assert(offsetof(SECURE_PIECE, Address) == 8);
static_assert(sizeof(SECURE_PIECE_LIST) <= 4096);
static_assert(offsetof(SECURE_PIECE_LIST, Reserved) == 4);
static_assert(offsetof(SECURE_PIECE_LIST, Piece) == 8);
static_assert(sizeof(SECURE_CAPSULE_REQUEST) == 14);
static_assert(offsetof(SECURE_CAPSULE_REQUEST, Status) == 4);
static_assert(offsetof(SECURE_CAPSULE_REQUEST, Action) == 5);
static_assert(offsetof(SECURE_CAPSULE_REQUEST, ImageAddress) == 6);
static_assert(sizeof(OEM_SECURE_FLASH_RECORD) == 17);
static_assert(offsetof(OEM_SECURE_FLASH_RECORD, Status) == 4);
static_assert(offsetof(OEM_SECURE_FLASH_RECORD, Action) == 5);
static_assert(offsetof(OEM_SECURE_FLASH_RECORD, ImageAddress) == 6);
static_assert(offsetof(OEM_SECURE_FLASH_RECORD, Authenticated) == 14);
static_assert(offsetof(OEM_SECURE_FLASH_RECORD, ContinueAllowed) == 15);
static_assert(offsetof(OEM_SECURE_FLASH_RECORD, FlashDone) == 16);
static_assert(sizeof(OEM_SECURE_FLASH_RESULT) == 4);

extern "C" {

// Set by IsOemSecurePlatformCheck: the firmware offers the OEM secure flash.
extern BOOLEAN OemSecureFlashMode;

// Probes of the firmware's secure capsule flash (48h) and OEM secure flash
// (4Ch); each sets its platform flag when the firmware offers the service.
BOOLEAN IsSecurePlatformCheck(VOID);
BOOLEAN IsOemSecurePlatformCheck(VOID);
// Hands the signed capsule to the firmware; *Action: what the firmware asks
// to do after it (for SecureFlashShutDown).
BOOLEAN SMI_SecureCapsuleFlash(UINT8 *Image, UINT32 Size, UINT8 *Action);
// TRUE when the firmware validated and flashed the image; *ContinueAllowed:
// a failed validation may go on with a normal flash.
BOOLEAN RunOemSecureFlash(UINT8 *Image, UINT32 Size, UINT8 *ContinueAllowed);

BOOLEAN FuncSecureCapsuleFlash(SECURE_CAPSULE_REQUEST *Request);
BOOLEAN SMI_OemSecureFlash(UINT8 *Image, UINT32 Size, UINT32 Mode, OEM_SECURE_FLASH_RESULT *Result);
BOOLEAN FuncOemSecureFlash(OEM_SECURE_FLASH_RECORD *Record, UINT32 Mode);
BOOLEAN FuncOemSecureFlashNoErrorOutput(OEM_SECURE_FLASH_RECORD *Record);

// The descriptor page, zero-filled, below 16 MB (FreeFirmwareBuffer with
// EFI_PAGE_SIZE); NULL when it cannot be had.
SECURE_PIECE_LIST *AllocateSecurePieceList(VOID);
// Lists Size bytes at Address; FALSE, nothing listed, when they need more
// pieces than the page holds.
BOOLEAN FillSecurePieceList(SECURE_PIECE_LIST *List, UINT64 Address, UINT32 Size);
// FALSE, after telling the user, when an image of Size bytes does not fit
// one descriptor page.
BOOLEAN SecureImageFitsList(UINT32 Size);
// Image itself when it lies below 4 GB, else a copy there (*Copy set, to be
// released with FreeFirmwareBuffer(Copy, Size)); NULL when no copy can be had.
UINT8 *SecureImageBelow4Gb(UINT8 *Image, UINT32 Size, UINT8 **Copy);

// The separate secure update (protocol slot 6): an unpacked BIOS image and
// an optional EC image, written with the block engine under relaxed checks.
extern UINT8 *SecureInputCopy;
extern UINT32 SecureInputCopySize;
BOOLEAN RunSecureUpdate(UINT8 *BiosImage, UINT32 BiosSize, UINT8 *EcImage, UINT32 EcSize);
BOOLEAN LoadImage_S(UINT8 *BiosImage, UINT32 BiosSize, UINT8 *EcImage, UINT32 EcSize);
BOOLEAN GetNewBiosImage_S(UINT32 Size);
INT32 AloneFlashRegionMap_S(UINT32 RomSize, UINT32 ImageSize);
BOOLEAN NewROMFileCheck_S(UINT32 RomSize, UINT32 ImageSize);
// 1: written; FLASH_ROM_S_DECLINED: the firmware declined (nothing written);
// -1: failed.
#define FLASH_ROM_S_DECLINED 5000
INT32 FlashROM_S(VOID);
BOOLEAN FunctionsAfterFlash_S(VOID);

}  // extern "C"
