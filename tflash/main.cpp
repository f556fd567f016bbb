// tflash, the shell flash utility: reads the command line, drives flashdrv
// through FLASH_SERVICE_PROTOCOL only (it never talks to the firmware's flash
// service itself) and ends with the driver's return status, so that a shell
// script can test it.
#include "efi/efi.h"
#include "flashdrv/include/flash_service.h"
#include "tflash/files.h"
#include "tflash/options.h"

namespace {

// Exit codes handed to the driver (operation 25); the exit status is the
// driver's return status built from them (operation 26).
enum TFLASH_EXIT_CODE : UINT32 {
  ExitDone = 0,
  ExitCancelled = 1,         // the user declined the confirmation
  ExitOptionRefused = 2,     // the platform's filter refused an option
  ExitFileError = 3,         // image missing or unreadable, or the save failed
  ExitErrorBeforeFlash = 4,  // flash service, power, package or range refused; nothing written
  ExitBiosUpdateFailed = 5,  // the driver's update, query or save failed
  ExitEcUpdateFailed = 6,    // the driver's EC-only update failed
};

constexpr CHAR16 kDefaultSaveName[] = u"BIOSSAVE.ROM";
constexpr CHAR16 kIniName[] = u"platform.ini";
constexpr UINT32 kMaxIniBytes = 0x100000;
constexpr UINTN kBarWidth = 50;
constexpr UINTN kColumnWidth = 32;

const EFI_GUID kFlashServiceGuid = FLASH_SERVICE_PROTOCOL_GUID;
const EFI_GUID kShellParametersGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
UINTN LastPercent;
BOOLEAN BarOpen;  // a bar line is drawn and not yet ended

// ------------------------------------------------------------------ console

struct NUMBER_TEXT {
  CHAR16 Text[24];
};

NUMBER_TEXT Dec(UINT64 Value) {
  CHAR16 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR16)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  NUMBER_TEXT Out = {};
  for (UINTN Index = 0; Index < Count; Index++) Out.Text[Index] = Digits[Count - 1 - Index];
  return Out;
}

VOID Out(const CHAR16 *Text) {
  if (ST->ConOut != nullptr && Text != nullptr) ST->ConOut->OutputString(ST->ConOut, Text);
}
VOID Out(const NUMBER_TEXT &Number) { Out(Number.Text); }

template <class... PARTS>
VOID Say(const PARTS &...Parts) {
  (Out(Parts), ...);
}

UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) Count++;
  return Count;
}

VOID Blanks(UINTN Count) {
  CHAR16 Line[kColumnWidth + 1];
  if (Count > kColumnWidth) Count = kColumnWidth;
  for (UINTN Index = 0; Index < Count; Index++) Line[Index] = ' ';
  Line[Count] = 0;
  Out(Line);
}

// Text in a column of kColumnWidth characters, at least one blank behind it.
VOID Column(const CHAR16 *Text) {
  Out(Text);
  UINTN Used = Length(Text);
  Blanks(Used < kColumnWidth ? kColumnWidth - Used : 1);
}

// The shell answers "-?" on any command line with its own help, so the hint
// names the form that reaches tflash.
VOID UsageHint() { Say(u"Run tflash /? for the list of options.\r\n"); }

// Ends the bar line that is being drawn, if any.
VOID EndProgress() {
  if (BarOpen) Say(u"\r\n");
  BarOpen = FALSE;
}

// Waits for one key and tells whether it was Y or y.
BOOLEAN AskYes() {
  EFI_INPUT_KEY Key = {};
  if (ST->ConIn == nullptr) return FALSE;
  while (ST->ConIn->ReadKeyStroke(ST->ConIn, &Key) == EFI_NOT_READY) {
  }
  CHAR16 Echo[2] = {Key.UnicodeChar >= ' ' ? Key.UnicodeChar : (CHAR16)' ', 0};
  Say(Echo, u"\r\n");
  return Key.UnicodeChar == 'Y' || Key.UnicodeChar == 'y';
}

// The driver reports progress as a percentage; each phase runs from 0 to
// 100 and gets its own bar line. A phase may report 100 more than once.
VOID EFIAPI ShowProgress(UINTN Percent) {
  if (Percent > 100) Percent = 100;
  if (!BarOpen && Percent == 100 && LastPercent == 100) return;
  if (BarOpen && Percent < LastPercent) Say(u"\r\n");
  BarOpen = TRUE;
  LastPercent = Percent;
  CHAR16 Bar[kBarWidth + 1];
  UINTN Filled = Percent * kBarWidth / 100;
  for (UINTN Index = 0; Index < kBarWidth; Index++) Bar[Index] = Index < Filled ? '#' : '.';
  Bar[kBarWidth] = 0;
  NUMBER_TEXT Number = Dec(Percent);
  Say(u"\r[", Bar, u"] ", Number, u"%");
  if (Percent == 100) EndProgress();
}

// ------------------------------------------------------------- command line

struct ARGUMENTS {
  UINTN Argc;
  CHAR16 **Argv;
  CHAR16 *Words[TFLASH_MAX_ARGS + 1];
  CHAR16 *Line;  // pool copy of the load options, when those were split
};

// The shell hands the split command line over its Shell Parameters protocol;
// without it the Loaded Image's load options hold the command line as text.
BOOLEAN GetArguments(EFI_HANDLE ImageHandle, ARGUMENTS *Args) {
  Args->Line = nullptr;
  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = nullptr;
  if (!EFI_ERROR(BS->HandleProtocol(ImageHandle, &kShellParametersGuid, (VOID **)&Shell)) && Shell != nullptr &&
      Shell->Argv != nullptr) {
    Args->Argc = Shell->Argc;
    Args->Argv = Shell->Argv;
    return Args->Argc <= TFLASH_MAX_ARGS;
  }
  Args->Argc = 0;
  Args->Argv = Args->Words;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(BS->HandleProtocol(ImageHandle, &kLoadedImageGuid, (VOID **)&Image)) || Image->LoadOptions == nullptr)
    return TRUE;
  UINTN Chars = Image->LoadOptionsSize / sizeof(CHAR16);
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, (Chars + 1) * sizeof(CHAR16), (VOID **)&Args->Line)))
    return FALSE;
  const UINT8 *Bytes = (const UINT8 *)Image->LoadOptions;
  for (UINTN Index = 0; Index < Chars; Index++)
    Args->Line[Index] = (CHAR16)(Bytes[2 * Index] | Bytes[2 * Index + 1] << 8);
  Args->Line[Chars] = 0;
  Args->Argc = TflashSplitCommandLine(Args->Line, Args->Words, TFLASH_MAX_ARGS + 1);
  return Args->Argc <= TFLASH_MAX_ARGS;
}

VOID ReportParseError(const TFLASH_OPTIONS *Options) {
  const CHAR16 *Word = Options->ErrorWord != nullptr ? Options->ErrorWord : u"";
  switch (Options->Error) {
    case TflashUnknownOption:
      Say(u"Error: Unknown option ", Word, u".\r\n");
      break;
    case TflashBadNumber:
      Say(u"Error: Bad value in option ", Word, u".\r\n");
      break;
    case TflashNoImageFile:
      Say(u"Error: No image file given.\r\n");
      break;
    case TflashExtraFile:
      Say(u"Error: More than one file name given (", Word, u").\r\n");
      break;
    case TflashModeConflict:
      Say(u"Error: -G cannot be combined with -PQ or -PR.\r\n");
      break;
    case TflashLineTooLong:
    case TflashParseOk:
      Say(u"Error: The command line is too long.\r\n");
      break;
  }
  UsageHint();
}

// ------------------------------------------------------------------- flow

struct SESSION {
  FLASH_SERVICE_PROTOCOL *Flash;
  TFLASH_VOLUME Volume;
  TFLASH_OPTIONS Options;
  FUNCTIONAL_SWITCH Switch;
  BOOLEAN SessionOpen;  // InitialSmi succeeded and no operation has closed it yet
};

// Settings load: platform.ini beside the utility when there is one. The
// driver normalises the text in place, which may add a line feed at its end.
VOID LoadSettings(SESSION *S) {
  UINT8 *Ini = nullptr;
  UINT32 IniSize = 0;
  CHAR8 *Text = nullptr;
  UINT32 TextSize = 0;
  if (!EFI_ERROR(TflashReadFile(BS, &S->Volume, kIniName, &Ini, &IniSize)) && IniSize <= kMaxIniBytes &&
      !EFI_ERROR(BS->AllocatePool(EfiBootServicesData, IniSize + 2, (VOID **)&Text))) {
    for (UINT32 Index = 0; Index < IniSize; Index++) Text[Index] = (CHAR8)Ini[Index];
    Text[IniSize] = Text[IniSize + 1] = 0;
    TextSize = IniSize;
  }
  TflashFreeBuffer(BS, Ini, IniSize);
  CHAR8 Empty[2] = {'\n', 0};
  if (Text == nullptr) TextSize = 1;
  S->Flash->LoadSettings(Text != nullptr ? Text : Empty, &TextSize);
  if (Text != nullptr) BS->FreePool(Text);
}

VOID PrintHeader(SESSION *S) {
  CHAR16 Title[128] = {}, Version[64] = {}, Minor[16] = {};
  S->Flash->GetShellFlashHeader(Title, Version, Minor);
  Say(Title, u"  ", Version, Minor, u"\r\n\r\n");
}

// The running platform and the new image side by side, as the platform
// allows them to be shown.
VOID ShowPlatforms(SESSION *S, UINT8 *Image, UINT32 ImageSize, BOOLEAN EcOnly) {
  static PLATFORM_INFO_TEXT Current, New;
  static CHAR16 NewName[PLATFORM_INFO_CHARS], NewVersion[PLATFORM_INFO_CHARS];
  Current = {};
  New = {};
  S->Flash->GetCurrentPlatformInfo(&Current);
  BOOLEAN HaveNew = !EcOnly && !EFI_ERROR(S->Flash->GetNewImagePlatformInfo(Image, ImageSize, &New));
  if (HaveNew) {
    New.ModelName[PLATFORM_INFO_CHARS - 1] = New.ModelVersion[PLATFORM_INFO_CHARS - 1] = 0;
    S->Flash->GetPlatformDisplayInfo(New.ModelName, New.ModelVersion, NewName, NewVersion);
    NewName[PLATFORM_INFO_CHARS - 1] = NewVersion[PLATFORM_INFO_CHARS - 1] = 0;
  }
  Current.ModelName[PLATFORM_INFO_CHARS - 1] = Current.ModelVersion[PLATFORM_INFO_CHARS - 1] = 0;
  if (!S->Switch.ShowModelName && !S->Switch.ShowVersion) return;
  Say(u"                ");
  Column(u"Current BIOS");
  Say(HaveNew ? u"New BIOS" : u"", u"\r\n");
  if (S->Switch.ShowModelName) {
    Say(u"Model Name    : ");
    Column(Current.ModelName);
    Say(HaveNew ? NewName : u"", u"\r\n");
  }
  if (S->Switch.ShowVersion) {
    Say(u"BIOS Version  : ");
    Column(Current.ModelVersion);
    Say(HaveNew ? NewVersion : u"", u"\r\n");
  }
  Say(u"\r\n");
}

// Ends a session that InitialSmi opened and no update, query or save closed.
VOID AbortSession(SESSION *S) {
  if (S->SessionOpen) S->Flash->FuncVorta_16h(TRUE, 0);
  S->SessionOpen = FALSE;
}

UINT32 SaveRunningBios(SESSION *S) {
  const CHAR16 *Name = S->Options.SaveFile != nullptr ? S->Options.SaveFile : kDefaultSaveName;
  UINT32 RomSize = 0;
  // The read opens and closes a session of its own.
  AbortSession(S);
  if (!S->Flash->GetOnboardBiosImage(nullptr, &RomSize) || RomSize == 0 || RomSize > TFLASH_MAX_FILE_BYTES) {
    Say(u"Error: The size of the running BIOS could not be read.\r\n");
    return ExitBiosUpdateFailed;
  }
  UINT8 *Rom = TflashAllocateBuffer(BS, RomSize);
  if (Rom == nullptr) {
    Say(u"Error: No memory for the running BIOS.\r\n");
    return ExitBiosUpdateFailed;
  }
  Say(u"Reading the running BIOS...\r\n");
  UINT32 ReadSize = RomSize;
  UINT32 Code = ExitDone;
  BOOLEAN Read = S->Flash->GetOnboardBiosImage(Rom, &ReadSize);
  EndProgress();
  if (!Read || ReadSize != RomSize) {
    Say(u"Error: The running BIOS could not be read.\r\n");
    Code = ExitBiosUpdateFailed;
  } else if (EFI_ERROR(TflashWriteFile(BS, &S->Volume, Name, Rom, RomSize))) {
    Say(u"Error: The running BIOS could not be saved to ", Name, u".\r\n");
    Code = ExitFileError;
  } else {
    Say(u"Saved the running BIOS (", Dec(RomSize), u" bytes) to ", Name, u".\r\n");
  }
  TflashFreeBuffer(BS, Rom, RomSize);
  return Code;
}

UINT32 Query(SESSION *S) {
  // The query ends the session itself.
  S->SessionOpen = FALSE;
  EFI_STATUS Status = S->Flash->ShellUpdate(nullptr, 0);
  EndProgress();
  if (EFI_ERROR(Status)) {
    Say(u"Error: The query failed.\r\n");
    return ExitBiosUpdateFailed;
  }
  return ExitDone;
}

// Reads the image (and takes the wanted image out of a package), shows what
// is going to change, asks when asked to, and hands it to the driver.
UINT32 Update(SESSION *S) {
  const TFLASH_OPTIONS *O = &S->Options;
  UINT8 *File = nullptr;
  UINT32 FileSize = 0;
  EFI_STATUS Status = TflashReadFile(BS, &S->Volume, O->ImageFile, &File, &FileSize);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_NOT_FOUND) {
      Say(u"Error: File ", O->ImageFile, u" not found.\r\n");
      UsageHint();
    } else if (Status == EFI_BAD_BUFFER_SIZE) {
      Say(u"Error: File ", O->ImageFile, u" is empty or too large.\r\n");
    } else {
      Say(u"Error: File ", O->ImageFile, u" could not be read whole.\r\n");
    }
    return ExitFileError;
  }
  UINT8 *Image = File;
  UINT32 ImageSize = FileSize;
  VOID *Packed = nullptr;
  UINT32 Code = ExitDone;
  // A package: the image named by -PBI:, else the one the multi-FD selection chose.
  const CHAR16 *Wanted = O->PackageName != nullptr ? O->PackageName : S->Switch.MFDFileBios;
  if (O->PackageName != nullptr || S->Switch.MFDFileBios[0] != 0) {
    UINT32 PackedSize = 0;
    Status = S->Flash->LoadPackageFD(File, FileSize, const_cast<CHAR16 *>(Wanted), &Packed, &PackedSize);
    if (EFI_ERROR(Status) || Packed == nullptr || PackedSize == 0) {
      Say(u"Error: No image ", Wanted, u" in ", O->ImageFile, u".\r\n");
      Code = ExitErrorBeforeFlash;
    } else {
      Image = (UINT8 *)Packed;
      ImageSize = PackedSize;
    }
  }
  BOOLEAN EcOnly = S->Switch.UpdateEc || S->Switch.UpdateEcWithPercentage;
  if (Code == ExitDone && S->Switch.UpdateFSA && (UINT64)S->Switch.UpdateOffset + S->Switch.UpdateSize > ImageSize) {
    Say(u"Error: The -E range lies outside the image.\r\n");
    Code = ExitErrorBeforeFlash;
  }
  if (Code == ExitDone) {
    ShowPlatforms(S, Image, ImageSize, EcOnly);
    if (S->Switch.Confirm) {
      Say(u"Update the ", EcOnly ? u"EC" : u"BIOS", u" with ", O->ImageFile, u"? [Y/N] ");
      if (!AskYes()) {
        Say(u"Cancelled, nothing was written.\r\n");
        Code = ExitCancelled;
      }
    }
  }
  if (Code == ExitDone) {
    Say(EcOnly                ? u"Updating the EC"
        : S->Switch.UpdateFSA ? u"Updating part of the BIOS"
                              : u"Updating the BIOS",
        u". Do not switch the machine off.\r\n");
    // The update ends the session in every case.
    S->SessionOpen = FALSE;
    Status = S->Flash->ShellUpdate(Image, ImageSize);
    EndProgress();
    if (EFI_ERROR(Status)) {
      Say(u"Error: The update failed.\r\n");
      Code = EcOnly ? ExitEcUpdateFailed : ExitBiosUpdateFailed;
    } else {
      Say(u"Update done.\r\n");
    }
  }
  if (Packed != nullptr) BS->FreePool(Packed);
  TflashFreeBuffer(BS, File, FileSize);
  return Code;
}

// Everything after the driver was found; returns the exit code.
UINT32 Run(SESSION *S, EFI_HANDLE ImageHandle) {
  S->Flash->SetLogLocation(ImageHandle, S->Volume.Directory);
  LoadSettings(S);
  PrintHeader(S);

  CHAR16 Refused[12] = {};
  if (!S->Flash->ChkFilterTblArgv(S->Options.FilterWords, Refused)) {
    Refused[11] = 0;
    Say(u"Error: Option ", Refused, u" is not allowed on this platform.\r\n");
    return ExitOptionRefused;
  }
  if (S->Options.Mode == TflashModeHelp) {
    S->Flash->DisplayUsage();
    return ExitDone;
  }

  S->Switch = {};
  S->Switch.StructVersion = FUNCTIONAL_SWITCH_VERSION;
  S->Flash->GetInitialFunctionalSwitch(&S->Switch, FALSE);
  TflashApplyOptions(&S->Options, &S->Switch);
  S->Flash->SetFunctionalSwitch(&S->Switch);

  if (!S->Flash->InitialSmi()) {
    Say(u"Error: The platform's flash service did not answer; nothing was written.\r\n");
    return ExitErrorBeforeFlash;
  }
  S->SessionOpen = TRUE;
  if (!S->Flash->CheckPwrStatus()) {
    Say(u"Error: The power check failed; nothing was written.\r\n");
    return ExitErrorBeforeFlash;
  }
  S->Flash->SetProgressCallback(ShowProgress);
  switch (S->Options.Mode) {
    case TflashModeSave:
      return SaveRunningBios(S);
    case TflashModeQuery:
      return Query(S);
    default:
      return Update(S);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TflashMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ST = SystemTable;
  BS = SystemTable->BootServices;
  LastPercent = 0;
  BarOpen = FALSE;
  static SESSION Session;
  SESSION *S = &Session;
  *S = {};

  // The parsed options point into the words: they live until the end.
  static ARGUMENTS Args;
  BOOLEAN ArgsOk = GetArguments(ImageHandle, &Args);
  BOOLEAN Parsed = ArgsOk && TflashParseArguments(Args.Argc, Args.Argv, &S->Options);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!ArgsOk) S->Options.Error = TflashLineTooLong;
  if (!Parsed) {
    ReportParseError(&S->Options);
    Status = EFI_INVALID_PARAMETER;
  } else if (EFI_ERROR(BS->LocateProtocol(&kFlashServiceGuid, nullptr, (VOID **)&S->Flash)) || S->Flash == nullptr) {
    Say(u"Error: The flash driver is not loaded. Load it first: load flashdrv.efi\r\n");
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    if (Args.Line != nullptr) BS->FreePool(Args.Line);
    return Status;
  }
  // Without a volume the utility still runs; files and the log are not available.
  TflashOpenVolume(BS, ImageHandle, &S->Volume);

  UINT32 Code = Run(S, ImageHandle);
  AbortSession(S);
  // The driver outlives this program: it must not keep calling into it.
  S->Flash->SetProgressCallback(nullptr);
  TflashCloseVolume(&S->Volume);
  if (Args.Line != nullptr) BS->FreePool(Args.Line);
  S->Flash->SetReturnCode(Code);
  return S->Flash->GetReturnStatus();
}
