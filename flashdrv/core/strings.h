// Memory, pool and string routines of the driver (CHAR16 and ASCII), and the
// run-time construction of signatures.
#pragma once

#include "efi/efi.h"

// Character Index of a text that may lie at an odd address (the model name
// and version of the packed platform information record do), read as bytes.
template <class C>
inline C TextChar(const C *Text, UINTN Index) {
  C Char;
  __builtin_memcpy(&Char, Text + Index, sizeof Char);
  return Char;
}

// Conversion limits, in characters, terminator excluded.
#define UNICODE_TO_ASCII_MAX_CHARS 4096
#define ASCII_TO_UNICODE_MAX_CHARS 255

extern "C" {

// ---------------------------------------------------------------- memory
VOID SetMemory(VOID *Buffer, UINTN Length, UINT8 Value);
// Overlapping ranges are copied as if through a temporary buffer.
VOID CopyMemory(VOID *Destination, const VOID *Source, UINTN Length);
// Difference of the first differing bytes (as unsigned values), 0 if equal.
INTN CompareMemory(const VOID *Buffer1, const VOID *Buffer2, UINTN Length);

// Zero-filled boot-services pool block, NULL on failure.
VOID *AllocateZeroPool(UINTN Size);
// Frees the block *Pointer refers to (if any) and sets *Pointer to NULL.
VOID FreePoolAndNull(VOID **Pointer);

// Highest addresses for buffers the firmware receives: most are passed as
// 32-bit addresses, request pages of some functions must lie below 16 MB.
#define FIRMWARE_BUFFER_BELOW_4GB 0xFFFFFFFFull
#define FIRMWARE_BUFFER_BELOW_16MB 0x00FFFFFFull

// Zero-filled boot-services pages wholly at or below MaxAddress, NULL on failure.
// Pool has no address limit, so every buffer whose address reaches the firmware
// comes from here.
VOID *AllocateFirmwareBuffer(UINTN Size, UINT64 MaxAddress);
// Frees pages from AllocateFirmwareBuffer of the same Size (if any) and sets *Pointer to NULL.
VOID FreeFirmwareBuffer(VOID **Pointer, UINTN Size);

// ---------------------------------------------------------- CHAR16 strings
UINTN StrLen(const CHAR16 *String);
CHAR16 *StrCpy(CHAR16 *Destination, const CHAR16 *Source);
// Copies at most Count characters and always terminates (Destination holds Count + 1).
CHAR16 *StrnCpy(CHAR16 *Destination, const CHAR16 *Source, UINTN Count);
CHAR16 *StrCat(CHAR16 *Destination, const CHAR16 *Source);
// Appends at most Count characters of Source and terminates.
CHAR16 *StrnCat(CHAR16 *Destination, const CHAR16 *Source, UINTN Count);
// Difference of the first differing characters, 0 if equal.
INTN StrCmp(const CHAR16 *String1, const CHAR16 *String2);
// First occurrence of Search in String, NULL if none; an empty Search matches at String.
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *Search);
// Lower-cases A to Z in place; returns String.
CHAR16 *StrToLower(CHAR16 *String);
// Removes every leading and trailing Char in place; returns String.
CHAR16 *StrTrim(CHAR16 *String, CHAR16 Char);
// Splits at any character of Delimiters. A non-NULL String starts a new scan,
// NULL continues the saved one. An empty token (two delimiters in a row, a
// leading delimiter, the end) ends the scan and returns NULL. The saved
// position is shared by all CHAR16 callers.
CHAR16 *StrTok(CHAR16 *String, const CHAR16 *Delimiters);
// Replaces every occurrence of Search in *String by Replacement. When the
// result is not longer it is built in place; otherwise in a new pool block
// that replaces *String, whose old block (which must be pool) is freed.
// EFI_INVALID_PARAMETER for NULL arguments or an empty Search,
// EFI_OUT_OF_RESOURCES (input unchanged) when the new block cannot be had.
EFI_STATUS StrReplace(CHAR16 **String, const CHAR16 *Search, const CHAR16 *Replacement);

// ----------------------------------------------------------- ASCII strings
UINTN AsciiStrLen(const CHAR8 *String);
CHAR8 *AsciiStrCpy(CHAR8 *Destination, const CHAR8 *Source);
CHAR8 *AsciiStrnCpy(CHAR8 *Destination, const CHAR8 *Source, UINTN Count);
CHAR8 *AsciiStrCat(CHAR8 *Destination, const CHAR8 *Source);
CHAR8 *AsciiStrnCat(CHAR8 *Destination, const CHAR8 *Source, UINTN Count);
INTN AsciiStrCmp(const CHAR8 *String1, const CHAR8 *String2);
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *Search);
CHAR8 *AsciiStrToLower(CHAR8 *String);
CHAR8 *AsciiStrTrim(CHAR8 *String, CHAR8 Char);
// As StrTok, with its own saved position.
CHAR8 *AsciiStrTok(CHAR8 *String, const CHAR8 *Delimiters);
EFI_STATUS AsciiStrReplace(CHAR8 **String, const CHAR8 *Search, const CHAR8 *Replacement);

// ------------------------------------------------------------ conversions
// Drops the high byte of each character; at most UNICODE_TO_ASCII_MAX_CHARS
// characters, then a terminator. Destination may be Source itself (in-place
// narrowing). Returns the number of characters converted.
UINTN UnicodeToAscii(const CHAR16 *Source, CHAR8 *Destination);
// Widens at most ASCII_TO_UNICODE_MAX_CHARS characters, then a terminator
// (a CHAR16[256] always suffices). Returns the number of characters converted.
UINTN AsciiToUnicode(const CHAR8 *Source, CHAR16 *Destination);
// Hexadecimal text without prefix (0-9, A-F, a-f). Any other character, an
// empty text or a value wider than UINTN gives 0.
UINTN HexStrToUintn(const CHAR16 *String);

// -------------------------------------------------------------- signatures
// Signatures the driver looks for are stored with '#' as their first
// character so that the image never holds a complete one. BuildSignature
// writes the real signature (the stored text with a leading '#' turned into
// '$') and a terminator into Buffer (BufferSize bytes) and returns its length;
// a text that does not fit is cut. It lives out of line so the compiler
// cannot fold the finished signature into the image as a constant.
UINTN BuildSignature(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Stored);

}  // extern "C"

// Typed front end of FreePoolAndNull: FreePoolVar(&Pointer).
template <class T>
inline VOID FreePoolVar(T **Variable) {
  VOID *Block = *Variable;
  FreePoolAndNull(&Block);
  *Variable = nullptr;
}

// Typed front end of FreeFirmwareBuffer: FreeFirmwareBufferVar(&Pointer, Size).
template <class T>
inline VOID FreeFirmwareBufferVar(T **Variable, UINTN Size) {
  VOID *Block = *Variable;
  FreeFirmwareBuffer(&Block, Size);
  *Variable = nullptr;
}
