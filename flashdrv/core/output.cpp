// Console output, the debug log file, trace lines, hex dump, time stamps and
// banner centring.
#include "flashdrv/core/output.h"

#include <stdarg.h>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/strings.h"

namespace {

constexpr EFI_GUID kLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kFileInfoGuid = EFI_FILE_INFO_GUID;

constexpr UINTN kFileInfoBytes = 1104;
constexpr UINTN kTimeStampBytes = 64;
constexpr UINTN kConsolePieceChars = 300;
constexpr UINTN kHexDumpPieceChars = 2048;
constexpr UINTN kHexDumpPieceBytes = 4096;
constexpr UINTN kHexDumpLineChars = 128;
constexpr CHAR8 kAsciiHexDigits[] = "0123456789ABCDEF";

inline bool IsLineSeparator(CHAR16 Char) { return Char == '\r' || Char == '\n'; }

// Opens the root of the volume the caller's image was loaded from.
EFI_STATUS OpenLogVolume(EFI_FILE_PROTOCOL **Root) {
  if (LogImageHandle == nullptr || gBS == nullptr) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(LogImageHandle, &kLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = gBS->HandleProtocol(LoadedImage->DeviceHandle, &kSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  }
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"Error: HandleProtocol LoadedImage - %r\r\n", Status);
    return Status;
  }
  Status = FileSystem->OpenVolume(FileSystem, Root);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"Error: OpenVolume Root - %r\r\n", Status);
  }
  return Status;
}

// Positions File at its end so that new text is appended.
EFI_STATUS SeekToEnd(EFI_FILE_PROTOCOL *File) {
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)AllocateZeroPool(kFileInfoBytes);
  if (Info == nullptr) {
    ConsolePrint(u"Error: Allocate memory failed - %r\r\n", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = kFileInfoBytes;
  EFI_STATUS Status = File->GetInfo(File, &kFileInfoGuid, &Size, Info);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"Error: GetInfo FileInfo - %r\r\n", Status);
  } else {
    Status = File->SetPosition(File, Info->FileSize);
  }
  FreePoolVar(&Info);
  return Status;
}

// One line of the hex dump for Count (1 to 16) bytes at Offset.
VOID FormatHexDumpLine(CHAR8 *Line, UINTN LineSize, const UINT8 *Bytes, UINTN Count, UINT32 Offset) {
  CHAR8 Hex[16 * 3 + 1];
  CHAR8 Text[16 + 1];
  for (UINTN Index = 0; Index < Count; Index++) {
    Hex[Index * 3] = kAsciiHexDigits[Bytes[Index] >> 4];
    Hex[Index * 3 + 1] = kAsciiHexDigits[Bytes[Index] & 0xF];
    Hex[Index * 3 + 2] = Index == 7 ? '-' : ' ';
    Text[Index] = (Bytes[Index] >= 0x20 && Bytes[Index] <= 0x7A) ? (CHAR8)Bytes[Index] : '.';
  }
  Hex[Count * 3] = 0;
  Text[Count] = 0;
  FormatAsciiString(Line, LineSize, "%04x:  %-48a    %a\r\n", Offset, Hex, Text);
}

// Appends at most Count characters of Text to LogPath; what does not fit is cut.
VOID AppendToLogPath(const CHAR16 *Text, UINTN Count) {
  const UINTN Room = LOG_PATH_CHARS - 1 - StrLen(LogPath);
  StrnCat(LogPath, Text, Count < Room ? Count : Room);
}

}  // namespace

extern "C" {

BOOLEAN LogEnabled;
BOOLEAN LogOpened;
UINT8 LogLevel;
CHAR16 LogPath[LOG_PATH_CHARS];
EFI_FILE_PROTOCOL *LogRoot;
EFI_FILE_PROTOCOL *LogFile;
CHAR16 *LogBuffer;

UINTN ConsolePrintV(const CHAR16 *Format, __builtin_va_list Args) {
  CHAR16 Buffer[CONSOLE_PRINT_CHARS];
  const UINTN Count = FormatStringV(Buffer, sizeof Buffer, Format, Args);
  if (gST != nullptr && gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, Buffer);
  }
  return Count;
}

UINTN output_abi::ConsolePrint(const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  const UINTN Count = ConsolePrintV(Format, Args);
  va_end(Args);
  return Count;
}

VOID output_abi::ConsolePrintLong(const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  CHAR16 *Text = (CHAR16 *)AllocateZeroPool(LOG_BUFFER_BYTES);
  if (Text == nullptr) {
    // Without the large buffer the user still sees the start of the text.
    ConsolePrintV(Format, Args);
    va_end(Args);
    return;
  }
  FormatStringV(Text, LOG_BUFFER_BYTES, Format, Args);
  va_end(Args);

  CHAR16 Piece[kConsolePieceChars + 1];
  for (const CHAR16 *Next = Text; *Next != 0;) {
    StrnCpy(Piece, Next, kConsolePieceChars);
    ConsolePrint(u"%s", Piece);
    Next += StrLen(Piece);
  }
  FreePoolVar(&Text);
}

VOID output_abi::LogPrint(UINT8 Level, const CHAR16 *Format, ...) {
  if (!LogWants(Level)) {
    return;
  }
  if (LogBuffer == nullptr) {
    LogBuffer = (CHAR16 *)AllocateZeroPool(LOG_BUFFER_BYTES);
    if (LogBuffer == nullptr) {
      return;
    }
  }
  SetMemory(LogBuffer, LOG_BUFFER_BYTES, 0);
  va_list Args;
  va_start(Args, Format);
  FormatStringV(LogBuffer, LOG_BUFFER_BYTES, Format, Args);
  va_end(Args);

  if (LogEnabled && LogRoot != nullptr && LogFile != nullptr) {
    // The file holds 8-bit text; flushing each message keeps the log complete
    // up to the last line even if the machine resets right after it.
    UINTN Size = UnicodeToAscii(LogBuffer, (CHAR8 *)LogBuffer);
    LogFile->Write(LogFile, &Size, LogBuffer);
    LogFile->Flush(LogFile);
  }
}

BOOLEAN LogWants(UINT8 Level) { return LogOpened && Level <= LogLevel; }

VOID TraceEnter(const CHAR16 *Name) {
  if (!LogWants(LOG_LEVEL_TRACE)) {
    return;  // spares the clock read when the line would be dropped anyway
  }
  CHAR16 *Stamp = FormatTimeStamp(FALSE, TRUE);
  LogPrint(LOG_LEVEL_TRACE, u"===> %s [%s] \n", Name, Stamp != nullptr ? Stamp : u"");
  FreePoolVar(&Stamp);
}

VOID TraceExit(const CHAR16 *Name) { LogPrint(LOG_LEVEL_TRACE, u"<=== %s\n", Name); }

VOID LogHexDump(const VOID *Data, UINT32 Length) {
  if (Data == nullptr || !LogWants(LOG_LEVEL_DETAIL)) {
    return;
  }
  // The dump is built and written a piece at a time, so its memory does not
  // grow with the data.
  CHAR8 *Piece = (CHAR8 *)AllocateZeroPool(kHexDumpPieceBytes);
  if (Piece == nullptr) {
    return;
  }
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINTN PieceLength = 0;
  for (UINT64 Offset = 0; Offset < Length; Offset += 16) {
    const UINTN Count = Length - Offset < 16 ? (UINTN)(Length - Offset) : 16;
    CHAR8 Line[kHexDumpLineChars];
    FormatHexDumpLine(Line, sizeof Line, Bytes + Offset, Count, (UINT32)Offset);
    if ((Offset + Count) % 256 == 0) {
      AsciiStrCat(Line, "\r\n");
    }
    const UINTN LineLength = AsciiStrLen(Line);
    if (PieceLength + LineLength > kHexDumpPieceChars) {
      LogPrint(LOG_LEVEL_DETAIL, u"%a", Piece);
      PieceLength = 0;
      Piece[0] = 0;
    }
    AsciiStrCpy(Piece + PieceLength, Line);
    PieceLength += LineLength;
  }
  if (PieceLength > 0) {
    LogPrint(LOG_LEVEL_DETAIL, u"%a", Piece);
  }
  FreePoolVar(&Piece);
}

CHAR16 *FormatTimeStamp(BOOLEAN Date, BOOLEAN Time) {
  CHAR16 *Text = (CHAR16 *)AllocateZeroPool(kTimeStampBytes);
  if (Text == nullptr) {
    return nullptr;
  }
  EFI_TIME Now = {};
  if (gRT != nullptr) {
    gRT->GetTime(&Now, nullptr);
  }
  if (Date && Time) {
    FormatString(Text, kTimeStampBytes, u"%04d/%02d/%02d %02d:%02d:%02d", (UINT32)Now.Year, (UINT32)Now.Month,
                 (UINT32)Now.Day, (UINT32)Now.Hour, (UINT32)Now.Minute, (UINT32)Now.Second);
  } else if (Date) {
    FormatString(Text, kTimeStampBytes, u"%04d/%02d/%02d", (UINT32)Now.Year, (UINT32)Now.Month, (UINT32)Now.Day);
  } else if (Time) {
    FormatString(Text, kTimeStampBytes, u"%02d:%02d:%02d", (UINT32)Now.Hour, (UINT32)Now.Minute, (UINT32)Now.Second);
  }
  return Text;
}

CHAR16 *CenterText(UINT16 Width, const CHAR16 *Text) {
  if (Text == nullptr) {
    return nullptr;
  }
  UINTN Lines = 0;
  for (const CHAR16 *P = Text; *P != 0;) {
    if (IsLineSeparator(*P)) {
      P++;
      continue;
    }
    Lines++;
    while (*P != 0 && !IsLineSeparator(*P)) {
      P++;
    }
  }
  CHAR16 *Block = (CHAR16 *)AllocateZeroPool((Width * Lines + 1) * sizeof(CHAR16));
  if (Block == nullptr || Width == 0) {
    return Block;
  }
  for (UINTN Index = 0; Index < Width * Lines; Index++) {
    Block[Index] = ' ';
  }

  // The last column of each row holds its line feed; a longer line is clipped
  // to the columns before it.
  CHAR16 *Row = Block;
  for (const CHAR16 *P = Text; *P != 0;) {
    if (IsLineSeparator(*P)) {
      P++;
      continue;
    }
    const CHAR16 *Start = P;
    while (*P != 0 && !IsLineSeparator(*P)) {
      P++;
    }
    UINTN Length = (UINTN)(P - Start);
    UINTN Column = 0;
    if (Length > (UINTN)Width - 1) {
      Length = (UINTN)Width - 1;
    } else {
      Column = (Width - Length) / 2;
    }
    CopyMemory(Row + Column, Start, Length * sizeof(CHAR16));
    Row[Width - 1] = '\n';
    Row += Width;
  }
  return Block;
}

BOOLEAN LogSetLevel(UINT8 Level) {
  if (Level > LOG_LEVEL_MAX) {
    return FALSE;
  }
  LogLevel = Level;
  return TRUE;
}

VOID LogSetPath(const CHAR16 *FileName, BOOLEAN InsertDriver) {
  if (FileName == nullptr || FileName[0] == 0) {
    return;
  }
  // The directory is copied as given; it carries its own trailing separator.
  LogPath[0] = 0;
  AppendToLogPath(LogDirectory, LOG_PATH_CHARS - 1);

  const UINTN NameLength = StrLen(FileName);
  UINTN Dot = 0;  // a '.' as first character does not start an extension
  for (UINTN Index = NameLength - 1; InsertDriver && Index >= 1; Index--) {
    if (FileName[Index] == '.') {
      Dot = Index;
      break;
    }
  }
  if (Dot != 0) {
    AppendToLogPath(FileName, Dot);
    AppendToLogPath(u"Driver", (UINTN)-1);
    AppendToLogPath(FileName + Dot, (UINTN)-1);
  } else {
    AppendToLogPath(FileName, (UINTN)-1);
  }
}

BOOLEAN LogOpen(BOOLEAN Enable) {
  LogEnabled = Enable;
  if (!Enable) {
    return TRUE;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(OpenLogVolume(&Root))) {
    return FALSE;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  if (LogPath[0] == 0 ||
      EFI_ERROR(Root->Open(Root, &File, LogPath, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    Root->Close(Root);
    return FALSE;
  }
  if (EFI_ERROR(SeekToEnd(File))) {
    File->Close(File);
    Root->Close(Root);
    return FALSE;
  }
  // A later settings load reopens the log; the newest handles take over and
  // the earlier ones are released.
  if (LogFile != nullptr) {
    LogFile->Close(LogFile);
  }
  if (LogRoot != nullptr) {
    LogRoot->Close(LogRoot);
  }
  LogRoot = Root;
  LogFile = File;
  LogOpened = TRUE;
  return TRUE;
}

VOID LogClose(VOID) {
  // Only at unload: the driver's code and buffers go away with its image, so
  // its file handles and log buffer must not outlive it.
  if (LogFile != nullptr) {
    LogFile->Close(LogFile);
    LogFile = nullptr;
  }
  if (LogRoot != nullptr) {
    LogRoot->Close(LogRoot);
    LogRoot = nullptr;
  }
  FreePoolVar(&LogBuffer);
  LogOpened = FALSE;
  LogEnabled = FALSE;
}

}  // extern "C"
