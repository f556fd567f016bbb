// State of the running update and the image primitives shared by the image
// checks, the region map and the update flows.
#pragma once

#include "efi/efi.h"

// Bytes CopyImageFindPattern copies before it searches them.
#define IMAGE_COPY_SEARCH_STEP 0x10000

extern "C" {

// The caller's image of the running update, as passed to the update operation.
extern UINT8 *InputImage;
extern UINT32 InputImageSize;
// Bytes valid in m_pbyEcImage (0: none); EcImagePresent is set when a secure
// container carried an EC image.
extern UINT32 EcImageSize;
extern BOOLEAN EcImagePresent;
extern BOOLEAN IsRbuImage;
extern BOOLEAN RbuTailTrimmed;
extern BOOLEAN MeLockStatus;

// First offset at which Pattern matches inside Data; FALSE (offset 0xFFFFFFFF)
// when none or when Data is shorter than Pattern.
BOOLEAN FindPattern(const UINT8 *Data, UINTN Length, const UINT8 *Pattern, UINTN PatternLength, UINT32 *Offset);
BOOLEAN FindBvdt(const UINT8 *Image, UINTN Size, UINT32 *Offset);
// BIOS data of a secure container: offset and size inside Image (bounded by ImageSize).
BOOLEAN GetSecureImage(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *BiosSize);
// BIOS data of an RBU container; returns the new value of IsRbuImage. For a
// non-RBU image: FALSE, offset 0, size unchanged.
BOOLEAN ParseRbuHeader(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *BiosSize);

}  // extern "C"

extern "C" {

// The sum of all bytes of Data modulo 256.
UINT8 ImageByteSum(const UINT8 *Data, UINTN Length);
// Copies Length bytes from Source to Destination (the two must not overlap)
// and returns their 32-bit sum, ImageByteSum32's answer, in the same pass.
UINT32 CopyImageByteSum32(UINT8 *Destination, const UINT8 *Source, UINTN Length);
// Copies Length bytes from Source to Destination (no overlap) and searches
// the copy for Pattern as it goes, IMAGE_COPY_SEARCH_STEP bytes at a time so
// that each search reads what was just copied from cache: one pass over the
// source for the copy, the search and the sum. The answer is FindPattern's
// over Source (the first match; *Offset 0xFFFFFFFF when none), *Sum is the
// 32-bit sum of all bytes. The whole copy is made whether or not a match is found.
BOOLEAN CopyImageFindPattern(UINT8 *Destination, const UINT8 *Source, UINTN Length, const UINT8 *Pattern,
                             UINTN PatternLength, UINT32 *Offset, UINT32 *Sum);

// Where the BIOS data of the caller's image lies: inside a secure container
// (SecureImage), inside an RBU container (the RBU flags, or an image that
// starts with "$RBU", whose lengths must then fit), else the whole image.
// FALSE when a container's lengths do not fit the image.
BOOLEAN LocateImageData(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *Size);
// An EC image standing in front of a BIOS image of BiosSize bytes, inside the
// input's data at *DataOffset (*Size bytes, more than BiosSize): the EC part
// goes to m_pbyEcImage (EcImageSize set), *DataOffset and *Size then describe
// the BIOS part. FALSE, nothing copied, when the EC part exceeds its buffer.
BOOLEAN SplitEcImage(const UINT8 *Input, UINT32 BiosSize, UINT32 *DataOffset, UINT32 *Size);
// LocateImageData would take the caller's data from its first byte: no
// secure or RBU container.
BOOLEAN ImageDataAtStart(const UINT8 *Image, UINT32 ImageSize);
// The first Bytes bytes of Source are in m_pbyNewBiosImage already, with the
// 32-bit byte sum Sum: the next NewROMFileCheck of Source takes them instead
// of copying them (and forgets them). Whoever keeps a copy forgets it when
// that check does not follow.
VOID KeepNewBiosImageCopy(const UINT8 *Source, UINT32 Bytes, UINT32 Sum);
VOID ForgetNewBiosImageCopy(VOID);
// Copies Size bytes to m_pbyNewBiosImage + At; FALSE, nothing copied, when
// they would not lie inside the buffer.
BOOLEAN CopyToNewBiosImage(UINT32 At, const UINT8 *Source, UINT32 Size);

}  // extern "C"
