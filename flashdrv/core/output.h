// Formatter, console output, debug log, trace and hex dump.
#pragma once

#include "efi/efi.h"

#define LOG_LEVEL_TRACE 2
#define LOG_LEVEL_DETAIL 4
#define LOG_LEVEL_MAX 4

#define CONSOLE_PRINT_CHARS 320
#define LOG_BUFFER_BYTES 8192
#define LOG_PATH_CHARS 512

extern "C" {

// Log state, driver-wide.
extern BOOLEAN LogEnabled;
extern BOOLEAN LogOpened;
extern UINT8 LogLevel;
extern CHAR16 LogPath[LOG_PATH_CHARS];
extern EFI_FILE_PROTOCOL *LogRoot;
extern EFI_FILE_PROTOCOL *LogFile;
extern CHAR16 *LogBuffer;

// Formats into Buffer (BufferSize bytes; output is cut at its capacity and
// always terminated) and returns the characters written plus one.
// Conversions: %[flags][width][l]type. Flags '-' (no fill), ',' (thousands
// separators), '0' (zero fill), '+' and ' ' (accepted, no effect); width as
// digits or '*' (a 32-bit argument); 'l'/'L' makes d, x and X take 64 bits,
// otherwise they take 32 bits, zero-extended. Types: s/S CHAR16 string,
// a ASCII string, c character, d decimal, x hexadecimal, X 16 zero-filled hex
// digits, g EFI_GUID *, t EFI_TIME *, r EFI_STATUS by name; any other
// character stands for itself ("%%" gives '%'). A line feed in the format is
// written as CR LF.
UINTN FormatStringV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Args);
// The same conversions from an ASCII format (at most 320 characters) into
// ASCII text of at most 320 characters; returns the characters written,
// terminator excluded. "%s" still takes a CHAR16 string, "%a" an ASCII one.

// Console output of at most CONSOLE_PRINT_CHARS - 1 characters; returns the
// formatter's count.
UINTN ConsolePrintV(const CHAR16 *Format, __builtin_va_list Args);
// Console output of texts up to LOG_BUFFER_BYTES / 2 - 1 characters.

// TRUE when a line of Level reaches the log (it is open and Level <=
// LogLevel): callers skip building text that would be dropped.
BOOLEAN LogWants(UINT8 Level);
// Writes to the log file when it is open and Level <= LogLevel.
VOID TraceEnter(const CHAR16 *Name);
VOID TraceExit(const CHAR16 *Name);
// Hex dump of Data at log level 4.
VOID LogHexDump(const VOID *Data, UINT32 Length);
// Pool block (caller frees) with the current firmware date and/or time.
CHAR16 *FormatTimeStamp(BOOLEAN Date, BOOLEAN Time);
// Pool block (caller frees): each line of Text centred in a row of Width
// characters whose last column is a line feed. Lines are separated by CR or
// LF; empty lines are dropped; lines longer than Width - 1 are clipped.
// Text is not modified. NULL Text gives NULL.
CHAR16 *CenterText(UINT16 Width, const CHAR16 *Text);
BOOLEAN LogSetLevel(UINT8 Level);
VOID LogSetPath(const CHAR16 *FileName, BOOLEAN InsertDriver);
BOOLEAN LogOpen(BOOLEAN Enable);
// Closes the log file and releases the log buffer (driver unload).
VOID LogClose(VOID);

}  // extern "C"

// The variadic formatter entry points. Driver code calls the checked front
// ends below, which keep the same names; the C functions live in their own
// namespace so that a call never has to choose between the two.
namespace output_abi {
extern "C" {

UINTN FormatString(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN FormatAsciiString(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN ConsolePrint(const CHAR16 *Format, ...);
VOID ConsolePrintLong(const CHAR16 *Format, ...);
VOID LogPrint(UINT8 Level, const CHAR16 *Format, ...);

}  // extern "C"
}  // namespace output_abi

// Checked front ends: every call names a literal format, whose conversions
// are checked against the argument types at compile time.
#include "flashdrv/core/format_check.h"

template <class... Args>
inline UINTN FormatString(CHAR16 *Buffer, UINTN BufferSize,
                          format_check::CheckedFormat<CHAR16, format_check::NonDeduced<Args>...> Format,
                          Args... Arguments) {
  return output_abi::FormatString(Buffer, BufferSize, Format.Text, Arguments...);
}

template <class... Args>
inline UINTN FormatAsciiString(CHAR8 *Buffer, UINTN BufferSize,
                               format_check::CheckedFormat<CHAR8, format_check::NonDeduced<Args>...> Format,
                               Args... Arguments) {
  return output_abi::FormatAsciiString(Buffer, BufferSize, Format.Text, Arguments...);
}

template <class... Args>
inline UINTN ConsolePrint(format_check::CheckedFormat<CHAR16, format_check::NonDeduced<Args>...> Format,
                          Args... Arguments) {
  return output_abi::ConsolePrint(Format.Text, Arguments...);
}

template <class... Args>
inline VOID ConsolePrintLong(format_check::CheckedFormat<CHAR16, format_check::NonDeduced<Args>...> Format,
                             Args... Arguments) {
  output_abi::ConsolePrintLong(Format.Text, Arguments...);
}

template <class... Args>
inline VOID LogPrint(UINT8 Level, format_check::CheckedFormat<CHAR16, format_check::NonDeduced<Args>...> Format,
                     Args... Arguments) {
  output_abi::LogPrint(Level, Format.Text, Arguments...);
}
