// Command line of the shell flash utility: a pure parser (no firmware calls)
// that turns the argument words into a mode, file names and the settings they
// stand for, and applies those settings to a FUNCTIONAL_SWITCH record.
#pragma once

#include "efi/efi.h"
#include "flashdrv/include/flash_service.h"

#define TFLASH_MAX_ARGS 64
// The platform's option filter looks at no more than 511 characters.
#define TFLASH_FILTER_CHARS 512

enum TFLASH_MODE : UINT8 {
  TflashModeUpdate,  // write an image (BIOS, partial, EC)
  TflashModeHelp,    // -? : the usage listing only
  TflashModeQuery,   // -PQ / -PR : the driver prints a map, nothing is written
  TflashModeSave,    // -G : read the running BIOS into a file
};

enum TFLASH_PARSE_ERROR : UINT8 {
  TflashParseOk,
  TflashUnknownOption,
  TflashBadNumber,
  TflashNoImageFile,
  TflashExtraFile,
  TflashModeConflict,
  TflashLineTooLong,
};

// One option word that changes settings, with its numbers.
struct TFLASH_SETTING {
  UINT8 Id;
  UINT32 Value[3];
};

struct TFLASH_OPTIONS {
  TFLASH_MODE Mode;
  const CHAR16 *ImageFile;    // the image to flash (or the save name written before -G)
  const CHAR16 *SaveFile;     // -G NAME; NULL: the default name
  const CHAR16 *PackageName;  // -PBI:Name; NULL: none given
  UINT32 SettingCount;
  TFLASH_SETTING Settings[TFLASH_MAX_ARGS];
  // The option words as typed, separated by one blank: what the platform's
  // filter checks (file names are not options and are left out).
  CHAR16 FilterWords[TFLASH_FILTER_CHARS];
  TFLASH_PARSE_ERROR Error;
  const CHAR16 *ErrorWord;  // the word the error is about, when there is one
};

extern "C" {

// Argv[0] is the program; the rest are option words and file names. Returns
// TRUE when the line is valid; otherwise Error and ErrorWord tell why.
BOOLEAN TflashParseArguments(UINTN Argc, CHAR16 *const *Argv, TFLASH_OPTIONS *Options);

// Writes the settings the options name into Switch (mode options change nothing).
VOID TflashApplyOptions(const TFLASH_OPTIONS *Options, FUNCTIONAL_SWITCH *Switch);

// Splits a command line in place at blanks (a quoted part keeps its blanks)
// into at most MaxArgs words; returns the number of words.
UINTN TflashSplitCommandLine(CHAR16 *Line, CHAR16 **Argv, UINTN MaxArgs);

}  // extern "C"
