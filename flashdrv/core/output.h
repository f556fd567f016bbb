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

UINTN FormatString(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN FormatStringV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Args);
UINTN FormatAsciiString(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN ConsolePrint(const CHAR16 *Format, ...);
VOID ConsolePrintLong(const CHAR16 *Format, ...);
VOID LogPrint(UINT8 Level, const CHAR16 *Format, ...);
VOID TraceEnter(const CHAR16 *Name);
VOID TraceExit(const CHAR16 *Name);
VOID LogHexDump(const VOID *Data, UINT32 Length);
CHAR16 *FormatTimeStamp(BOOLEAN Date, BOOLEAN Time);
CHAR16 *CenterText(UINT16 Width, CHAR16 *Text);
BOOLEAN LogSetLevel(UINT8 Level);
VOID LogSetPath(const CHAR16 *FileName, BOOLEAN InsertDriver);
BOOLEAN LogOpen(BOOLEAN Enable);

}  // extern "C"
