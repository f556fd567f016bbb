// The platform's command filter: a bitmap from the firmware's platform status
// answer in which each bit allows one option of the flash utility or one
// group of settings. Byte n, bit b (bit 0 least significant) set = allowed;
// a byte beyond the bitmap is not allowed. A NULL bitmap of length 0 means
// the platform gave no filter: everything is allowed, nothing is forced.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/switch.h"

// The caller's buffer for a refused option word: 24 bytes, so at most 11
// characters and a terminator.
#define REFUSED_OPTION_BYTES 24
// Longest command line and word looked at, in characters.
#define FILTER_COMMAND_LINE_CHARS 511
#define FILTER_WORD_CHARS 127
// Console lines of the usage listing that fit before the user is asked for a key.
#define USAGE_PAGE_LINES 24
#define USAGE_FIRST_LINES 4

#pragma pack(push, 1)
// The record as the firmware places it in its platform status answer: "$CMDFILT",
// the record's total size (header included), then the bitmap. In the copy a
// caller receives, Size counts the bitmap only.
struct COMMAND_FILTER_HEADER {
  CHAR8 Signature[8];
  UINT32 Size;
};
#pragma pack(pop)
static_assert(sizeof(COMMAND_FILTER_HEADER) == 12);
static_assert(offsetof(COMMAND_FILTER_HEADER, Size) == 8);

// A private copy of the platform's filter record and the bitmap inside it.
// When the platform gave a filter but no copy could be had, Unavailable is
// set and Bitmap is a one-byte bitmap that allows nothing: the filter fails
// closed.
struct COMMAND_FILTER_COPY {
  UINT8 *Record;
  const UINT8 *Bitmap;
  UINT32 Length;
  BOOLEAN Unavailable;
};

extern "C" {

// Takes a fresh copy of the platform's filter record (Bitmap NULL, Length 0
// when the platform gave none); ReleaseCommandFilter frees it.
VOID TakeCommandFilter(COMMAND_FILTER_COPY *Filter);
VOID ReleaseCommandFilter(COMMAND_FILTER_COPY *Filter);

// TRUE when the bit is set in the bitmap (a negative bit or a byte beyond
// the bitmap is never set).
BOOLEAN FilterBitSet(const UINT8 *Bitmap, UINT32 Length, INT8 Byte, INT8 Bit);

// Checks the option words of a command line (words separated by blanks).
// FALSE when a word is not allowed: RefusedOption (REFUSED_OPTION_BYTES)
// receives the word as typed.
BOOLEAN ChkFilterTblArgv(const UINT8 *Bitmap, UINT32 Length, const CHAR16 *CommandLine, CHAR16 *RefusedOption);
// Forces the settings whose bits are clear back to fixed values. Always TRUE.
BOOLEAN ChkFilterTblIni(const UINT8 *Bitmap, UINT32 Length, FUNCTIONAL_SWITCH *Switch, PLATFORM_INI_SETTINGS *Ini);
// Prints the option list, only the lines the bitmap allows, page by page.
VOID DisplayUsage(const UINT8 *Bitmap, UINT32 Length);

}  // extern "C"
