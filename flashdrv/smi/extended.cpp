// Extended firmware services: the whole-ROM map (1Eh) and the secure-boot
// rule built on it, the common flash check (44h), the EC part size (21h) and
// EC data write (20h), and the extra-data services (41h, 42h).
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"

extern "C" {

// Inclusive address ranges of the last 1Eh records typed as NV storage and as factory copy.
// GetProtectRegionInfoForSecureBootFeature fills them, and MarkReservedBlock marks or clears the
// flash-table blocks inside them. They keep their value, zero at start, when no record of the type
// appears.
ADDRESS_RANGE NvStorageRange;
ADDRESS_RANGE FactoryCopyRange;
// Set to 1 when IsSecureBootSupport finds the SetupMode variable and to 0 when it does not. While
// it is set and UpdateNvStorage is off, MarkReservedBlock reserves the NV storage blocks.
UINT8 SecureBootSupported;
// The firmware's answer to the 44h check, meaningful only while FlashCheckAnswered is nonzero.
// FuncVorta_16h reads its denial and after-action to choose how the flash session ends.
FLASH_CHECK_RESULT FlashCheckResult;
UINT8 FlashCheckAnswered;

}  // extern "C"

namespace {

// Vendor GUID under which the SetupMode variable is looked up.
constexpr EFI_GUID kGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
constexpr UINTN kSetupModeBytes = 256;
// Type byte that ends the 1Eh list.
constexpr UINT8 kRomMapEnd = 0xFF;

// 44h request page: the field list, then the switch-word list where the
// firmware also writes its reply. One page below 16 MB.
constexpr UINTN kFieldListBytes = 1024;
// Highest address AllocatePages may choose under AllocateMaxAddress, so the request page lies
// within the first 16 MB.
constexpr EFI_PHYSICAL_ADDRESS kRequestPageLimit = 0xFFFFFF;
constexpr UINT8 kFieldEnd = 0xFF;
constexpr UINT8 kSwitchListEnd = 0xFF;

// Value passed in CL to 20h: 0x00 for the last EC block, 0xEF while more blocks follow.
constexpr UINT8 kEcFinalBlock = 0x00;
constexpr UINT8 kEcMoreBlocks = 0xEF;
// Only the first 256 bytes of each EC block go to the log.
constexpr UINTN kEcDumpBytes = 256;

// Appends one field of the 44h field list: id, value bytes, end mark.
UINT8 *AppendField(UINT8 *At, UINT8 Id, const VOID *Value, UINTN Length) {
  *At++ = Id;
  // Each field takes Length + 2 bytes. For example, AcPresent 1 under id 0x01 becomes 01 01 FF,
  // and the returned pointer is where the next field's id goes.
  CopyMemory(At, Value, Length);
  At += Length;
  *At++ = kFieldEnd;
  return At;
}

// Counts the characters before the first NUL, or returns Capacity when the field is full with no
// NUL, so fixed-size text fields are never read past their end.
UINTN AsciiLengthWithin(const CHAR8 *Text, UINTN Capacity) {
  UINTN Length = 0;
  while (Length < Capacity && Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

// Low bytes of a CHAR16 text into a fixed ASCII field (no terminator when full).
VOID NarrowInto(CHAR8 *Field, UINTN Capacity, const CHAR16 *Text, UINTN TextCapacity) {
  // Stops at whichever comes first: the field size, the text size or a NUL. Only the low byte of
  // each character is kept, and field bytes not written keep their earlier value, which is zero
  // after BuildFlashCheckInfo.
  for (UINTN Index = 0; Index < Capacity && Index < TextCapacity && Text[Index] != 0; Index++) {
    Field[Index] = (CHAR8)Text[Index];
  }
}

// Writes fields 1 to 7 in order: AC, battery present, charge, then current and new version and
// current and new model name. The texts are sent without their NUL.
VOID BuildFieldList(UINT8 *List, const FLASH_CHECK_INFO *Info) {
  UINT8 *At = List;
  At = AppendField(At, 0x01, &Info->AcPresent, 1);
  At = AppendField(At, 0x02, &Info->BatteryPresent, 1);
  At = AppendField(At, 0x03, &Info->BatteryCharge, 1);
  At = AppendField(At, 0x04, Info->CurrentVersion,
                   AsciiLengthWithin(Info->CurrentVersion, sizeof(Info->CurrentVersion)));
  At = AppendField(At, 0x05, Info->NewVersion, AsciiLengthWithin(Info->NewVersion, sizeof(Info->NewVersion)));
  At = AppendField(At, 0x06, Info->CurrentModelName,
                   AsciiLengthWithin(Info->CurrentModelName, sizeof(Info->CurrentModelName)));
  // The pointer past the last field is not needed; the page was zeroed before the list was built.
  AppendField(At, 0x07, Info->NewModelName, AsciiLengthWithin(Info->NewModelName, sizeof(Info->NewModelName)));
}
// Keeps the field list within its 1,024-byte part of the page: every field adds its id and end
// mark to at most the struct's value bytes.
static_assert(7 * 2 + 3 + sizeof(FLASH_CHECK_INFO) <= kFieldListBytes);

// The switch words of at most Capacity characters of Text, split at blanks
// and tabs, each with its NUL, then 0xFF. List holds the text's length within
// Capacity + 2 bytes; returns the bytes used.
UINT32 BuildSwitchList(UINT8 *List, const CHAR8 *Text, UINTN Capacity) {
  UINT32 Used = 0;
  BOOLEAN InWord = FALSE;
  // For example, "/a  /b" gives '/', 'a', 0, '/', 'b', 0, FF, which is 7 bytes. InWord makes a run
  // of separators end a word only once, and leading separators emit nothing. Empty text gives the
  // single FF.
  for (const CHAR8 *At = Text; At < Text + Capacity && *At != '\0'; At++) {
    BOOLEAN Separator = *At == ' ' || *At == '\t';
    if (Separator) {
      if (InWord) {
        List[Used++] = '\0';
      }
      InWord = FALSE;
      continue;
    }
    List[Used++] = (UINT8)*At;
    InWord = TRUE;
  }
  if (InWord) {
    List[Used++] = '\0';
  }
  List[Used++] = kSwitchListEnd;
  return Used;
}

// Cleared first so a missing battery reads as not present with charge 0, and text fields are
// padded with NULs. AC counts as present only when the status says exactly 1.
VOID BuildFlashCheckInfo(FLASH_CHECK_INFO *Info, const PLATFORM_INFO_TEXT *Current, const PLATFORM_INFO_TEXT *New) {
  SetMemory(Info, sizeof(*Info), 0);
  PLATFORM_STATUS Status;
  GetPlatformStatus(&Status);
  Info->AcPresent = Status.Ac == 1 ? 1 : 0;
  if (Status.Dc != DC_NO_BATTERY) {
    Info->BatteryPresent = 1;
    Info->BatteryCharge = Status.Dc;
  }
  NarrowInto(Info->CurrentVersion, sizeof(Info->CurrentVersion), Current->ModelVersion, PLATFORM_INFO_CHARS);
  NarrowInto(Info->NewVersion, sizeof(Info->NewVersion), New->ModelVersion, PLATFORM_INFO_CHARS);
  NarrowInto(Info->CurrentModelName, sizeof(Info->CurrentModelName), Current->ModelName, PLATFORM_INFO_CHARS);
  NarrowInto(Info->NewModelName, sizeof(Info->NewModelName), New->ModelName, PLATFORM_INFO_CHARS);
}

// Zeroed first so every byte beyond the fields set here goes out as 0.
VOID BuildExtraDataRequest(EXTRA_DATA_REQUEST *Request, UINT8 Type, UINT8 SizeIndex, UINT32 DataSize) {
  SetMemory(Request, sizeof(*Request), 0);
  Request->Signature[0] = '$';
  Request->Signature[1] = 'E';
  Request->Signature[2] = 'D';
  Request->Signature[3] = 'I';
  Request->Length = 14;
  Request->Type = Type;
  Request->SizeIndex = SizeIndex;
  Request->DataSize = DataSize;
}

}  // namespace

extern "C" {

// The firmware fills a buffer below 4 GB that it reaches through a 32-bit address. When that
// address cannot be formed, the status stays VORTA_NO_ATTEMPT and counts as failure. On success
// the caller owns *Buffer and frees its VORTA_LIST_BUFFER_BYTES with FreeFirmwareBufferVar; on
// failure *Buffer is untouched.
BOOLEAN Vorta_1Eh(UINT8 **Buffer) {
  TraceEnter(u"Vorta_1Eh");
  UINT8 *Map = (UINT8 *)AllocateFirmwareBuffer(VORTA_LIST_BUFFER_BYTES, FIRMWARE_BUFFER_BELOW_4GB);
  if (Map == nullptr) {
    TraceExit(u"Vorta_1Eh (Allocate memory failed)");
    return FALSE;
  }
  UINTN Address = 0;
  UINT8 Status = VORTA_NO_ATTEMPT;
  if (VortaAddress32(Map, VORTA_LIST_BUFFER_BYTES, &Address)) {
    Status = VortaRetry(SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub1Eh(Address)); });
  }
  if (Status != VORTA_SUCCESS) {
    FreeFirmwareBufferVar(&Map, VORTA_LIST_BUFFER_BYTES);
    TraceExit(u"Vorta_1Eh (VORTA Fail)");
    return FALSE;
  }
  *Buffer = Map;
  TraceExit(u"Vorta_1Eh");
  return TRUE;
}

// Copies entries into Records until the end type or an all-zero entry. Records past the stop are
// left as they were, so callers pass zeroed storage. RomOffset is measured from RomBaseAddress,
// which FuncVorta_13h sets.
BOOLEAN FuncVorta_1Eh(ROM_MAP_RECORD *Records, INT32 Count) {
  TraceEnter(u"FuncVorta_1Eh");
  UINT8 *Map = nullptr;
  if (!Vorta_1Eh(&Map)) {
    TraceExit(u"FuncVorta_1Eh");
    return FALSE;
  }
  // At most Count records, and never past the end of the firmware's buffer.
  constexpr UINTN kMaxEntries = VORTA_LIST_BUFFER_BYTES / sizeof(ROM_MAP_ENTRY);
  // The signed compare makes a negative Count copy nothing instead of becoming a huge unsigned
  // bound.
  for (UINTN Index = 0; (INT64)Index < (INT64)Count && Index < kMaxEntries; Index++) {
    ROM_MAP_ENTRY Entry;
    // Copied out instead of cast, so an entry at any byte offset is read without alignment
    // assumptions.
    CopyMemory(&Entry, Map + Index * sizeof(Entry), sizeof(Entry));
    if (Entry.Type == kRomMapEnd || (Entry.Start == 0 && Entry.Size == 0)) {
      break;
    }
    ROM_MAP_RECORD *Record = &Records[Index];
    Record->Type = Entry.Type;
    Record->RomOffset = Entry.Start - RomBaseAddress;
    Record->Size = Entry.Size;
    Record->Start = Entry.Start;
    // End is inclusive: Start 0xFFF00000 with Size 0x10000 gives End 0xFFF0FFFF.
    Record->End = Entry.Start + Entry.Size - 1;
    Record->Attribute = Entry.Attribute;
  }
  FreeFirmwareBufferVar(&Map, VORTA_LIST_BUFFER_BYTES);
  TraceExit(u"FuncVorta_1Eh");
  return TRUE;
}

BOOLEAN GetProtectRegionInfoForSecureBootFeature(VOID) {
  TraceEnter(u"GetProtectRegionInfoForSecureBootFeature");
  // Zeroed so records that FuncVorta_1Eh does not reach read as Start 0, Size 0, which ends the
  // loop below.
  ROM_MAP_RECORD *Records = (ROM_MAP_RECORD *)AllocateZeroPool(ROM_MAP_MAX_RECORDS * sizeof(ROM_MAP_RECORD));
  if (Records == nullptr || !FuncVorta_1Eh(Records, ROM_MAP_MAX_RECORDS)) {
    FreePoolVar(&Records);
    TraceExit(u"GetProtectRegionInfoForSecureBootFeature (Get whole ROM map from VORTA failed)");
    return FALSE;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"1Eh map\n");
  LogPrint(LOG_LEVEL_DETAIL, u"TYPE | StartAddr |  End Addr |    Size   \n");
  LogPrint(LOG_LEVEL_DETAIL, u"-----+-----------+-----------+-----------\n");
  for (UINTN Index = 0; Index < ROM_MAP_MAX_RECORDS; Index++) {
    const ROM_MAP_RECORD &Record = Records[Index];
    if (Record.Start == 0 && Record.Size == 0) {
      break;
    }
    LogPrint(LOG_LEVEL_DETAIL, u" %2xh |  %08x |  %08x | %8x\n", (UINT32)Record.Type, Record.Start, Record.End,
             Record.Size);
    // A later record of the same type overwrites an earlier one.
    if (Record.Type == ROM_AREA_NV_STORAGE) {
      NvStorageRange.Start = Record.Start;
      NvStorageRange.End = Record.End;
    } else if (Record.Type == ROM_AREA_FACTORY_COPY) {
      FactoryCopyRange.Start = Record.Start;
      FactoryCopyRange.End = Record.End;
    }
  }
  FreePoolVar(&Records);
  TraceExit(u"GetProtectRegionInfoForSecureBootFeature");
  return TRUE;
}

// Returns TRUE only when SetupMode exists and the ROM map was read. Setting *NvLocationMissing to
// 1 separates a secure-boot platform whose map could not be read from one without secure boot.
// SecureBootSupported is set to 1 in both of those cases.
BOOLEAN IsSecureBootSupport(UINT8 *NvLocationMissing) {
  TraceEnter(u"IsSecureBootSupport");
  *NvLocationMissing = 0;
  // The variable exists on a platform with secure boot; its value is not used.
  UINT8 SetupMode[kSetupModeBytes];
  UINTN Size = sizeof(SetupMode);
  UINT32 Attributes = 0;
  // Any error, not only a missing variable, counts as no secure boot support.
  EFI_STATUS Status = gRT->GetVariable(u"SetupMode", &kGlobalVariableGuid, &Attributes, &Size, SetupMode);
  if (EFI_ERROR(Status)) {
    SecureBootSupported = 0;
    TraceExit(u"IsSecureBootSupport (Not support)");
    return FALSE;
  }
  SecureBootSupported = 1;
  if (!GetProtectRegionInfoForSecureBootFeature()) {
    *NvLocationMissing = 1;
    TraceExit(u"IsSecureBootSupport (Support, call 1E fail)");
    return FALSE;
  }
  TraceExit(u"IsSecureBootSupport (Support)");
  return TRUE;
}

// One page holds the field list in its first 1,024 bytes and the switch words after them, and the
// firmware writes its reply over the start of the word area. Result is written only on success,
// and Denied is 1 only when the reply's flag is exactly 1.
BOOLEAN SMI_FlashByBiosCheck(const FLASH_CHECK_INFO *Info, const UINT8 *List, UINT32 ListSize,
                             FLASH_CHECK_RESULT *Result) {
  TraceEnter(u"SMI_FlashByBiosCheck");
  EFI_PHYSICAL_ADDRESS Page = kRequestPageLimit;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page))) {
    TraceExit(u"SMI_FlashByBiosCheck (allocate page fail)");
    return FALSE;
  }
  if (Page == 0) {
    TraceExit(u"SMI_FlashByBiosCheck (buffer is NULL)");
    return FALSE;
  }
  UINT8 *Request = (UINT8 *)(UINTN)Page;
  UINT8 *Words = Request + kFieldListBytes;
  SetMemory(Request, EFI_PAGE_SIZE, 0);
  BuildFieldList(Request, Info);
  // The word list is cut to the 3,072 bytes left in the page after the field list.
  if (ListSize > EFI_PAGE_SIZE - kFieldListBytes) {
    ListSize = EFI_PAGE_SIZE - kFieldListBytes;
  }
  CopyMemory(Words, List, ListSize);

  UINTN RequestAddress = 0;
  UINTN WordsAddress = 0;
  UINT8 Status = VORTA_NO_ATTEMPT;
  // Both halves must be reachable through 32-bit addresses. Otherwise no call is made and the
  // status stays VORTA_NO_ATTEMPT.
  if (VortaAddress32(Request, kFieldListBytes, &RequestAddress) &&
      VortaAddress32(Words, EFI_PAGE_SIZE - kFieldListBytes, &WordsAddress)) {
    Status = VortaRetry(SmiRetryRuleB, [&] { return VORTA_STATUS(VortaStub44h(RequestAddress, WordsAddress)); });
  }
  // An unsupported function and any other failure both return FALSE; they differ only in the
  // trace.
  if (Status == VORTA_FUN_NOT_SUPPORTED) {
    gBS->FreePages(Page, 1);
    TraceExit(u"SMI_FlashByBiosCheck (byBiosReturn == VORTA_FUN_NOT_SUPPORTED)");
    return FALSE;
  }
  if (Status != VORTA_SUCCESS) {
    gBS->FreePages(Page, 1);
    TraceExit(u"SMI_FlashByBiosCheck (byBiosReturn != VORTA_SUCCESS)");
    return FALSE;
  }
  FLASH_CHECK_REPLY Reply;
  // The reply is read from the start of the switch-word area, where the firmware wrote it.
  CopyMemory(&Reply, Words, sizeof(Reply));
  Result->Denied = Reply.Denied == 1 ? 1 : 0;
  Result->MessageNumber = Reply.MessageNumber;
  Result->AfterAction = Reply.AfterAction;
  gBS->FreePages(Page, 1);
  TraceExit(u"SMI_FlashByBiosCheck");
  return TRUE;
}

// Returns FALSE only on an answered denial. An unanswered check or an allowed flash returns TRUE,
// so a firmware without 44h never blocks the flash.
BOOLEAN CommonFlashFeatureCheck(const PLATFORM_INFO_TEXT *Current, const PLATFORM_INFO_TEXT *New) {
  TraceEnter(u"CommonFlashFeatureCheck");
  FLASH_CHECK_INFO Info;
  BuildFlashCheckInfo(&Info, Current, New);

  const CHAR8 *Switches = PlatformIniSettings.SwitchString;
  // Sized to the text length plus 2, the most BuildSwitchList writes. When the allocation fails,
  // no check is sent and FlashCheckAnswered keeps its earlier value.
  UINT8 *List = (UINT8 *)AllocateZeroPool(AsciiLengthWithin(Switches, INI_VALUE_BYTES) + 2);
  if (List != nullptr) {
    UINT32 ListSize = BuildSwitchList(List, Switches, INI_VALUE_BYTES);
    FlashCheckAnswered = SMI_FlashByBiosCheck(&Info, List, ListSize, &FlashCheckResult);
    FreePoolVar(&List);
  }
  if (!FlashCheckAnswered || !FlashCheckResult.Denied) {
    TraceExit(u"CommonFlashFeatureCheck");
    return TRUE;
  }

  UINT16 Number = FlashCheckResult.MessageNumber;
  // The firmware's message number indexes the INI error messages; for example, 3 prints
  // ErrorMsg[3]. A number past the table, or an empty entry, prints the generic text with the
  // number instead.
  const CHAR8 *Message = Number < INI_ERROR_MESSAGES ? PlatformIniSettings.ErrorMsg[Number] : nullptr;
  if (Message != nullptr && Message[0] != '\0') {
    CHAR16 Text[ASCII_TO_UNICODE_MAX_CHARS + 1];
    AsciiToUnicode(Message, Text);
    ConsolePrint(u"%s\r\n", Text);
  } else {
    ConsolePrint(u"Not allow flash.\r\nMessage Number: 0x%02X", (UINT32)Number);
  }
  TraceExit(u"CommonFlashFeatureCheck");
  return FALSE;
}

// *Code carries the requested size code in and the firmware's code out, taken from bits 8 to 15 of
// the result; for example, 0x0500 gives code 5. On failure *Code becomes VORTA_SIZE_CODE_INVALID
// and FALSE is returned.
BOOLEAN Vorta_21h(UINT8 *Code) {
  TraceEnter(u"Vorta_21h");
  UINT32 Result = 0;
  UINT8 Status = VortaRetry(SmiRetryRuleA, [&] {
    Result = VortaStub21h(*Code);
    return VORTA_STATUS(Result);
  });
  BOOLEAN Answered = Status == VORTA_SUCCESS;
  if (Answered) {
    *Code = (UINT8)(Result >> 8);
  } else {
    LogPrint(LOG_LEVEL_DETAIL, u"Vorta_21h fail. (0x%x)\n", (UINT32)Status);
    *Code = VORTA_SIZE_CODE_INVALID;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"Ec Size Index. (0x%x)\n", (UINT32)*Code);
  TraceExit(u"Vorta_21h");
  return Answered;
}

// Only an EC size exactly equal to some size code's size is accepted. Returns the EC part size
// when it can hold the file, else 0xFFFFFFFF, which is also returned for a size with no code.
UINT32 FuncVorta_21h(UINT32 EcSize) {
  TraceEnter(u"FuncVorta_21h");
  UINT8 Code = VortaCodeOfSize(EcSize);
  LogPrint(LOG_LEVEL_DETAIL, u"EC rom size : 0x%x, in Byte %x\n", EcSize, (UINT32)Code);
  if (Code == VORTA_SIZE_CODE_INVALID) {
    TraceExit(u"SMI_EcIsSupport (EC file size input error)");
    return 0xFFFFFFFF;
  }
  Vorta_21h(&Code);
  // VortaSizeOfCode gives VORTA_SIZE_CODE_UNIT shifted left by the code, or 0 for a code above
  // VORTA_SIZE_CODE_MAX.
  UINT32 PartSize = VortaSizeOfCode(Code);
  if (PartSize >= EcSize) {
    TraceExit(u"FuncVorta_21h");
    return PartSize;
  }
  TraceExit(u"SMI_EcIsSupport (Ec file is larger than Ec rom part)");
  return 0xFFFFFFFF;
}

BOOLEAN Vorta_20h(const UINT8 *Block, UINT32 BlockSize, UINT8 Final, UINT8 Index) {
  TraceEnter(u"Vorta_20h");
  // Only Final 1 marks the last block; any other value means more blocks follow.
  UINT8 Cl = Final == 1 ? kEcFinalBlock : kEcMoreBlocks;
  UINTN Address = 0;
  UINT8 Status = VORTA_NO_ATTEMPT;
  if (VortaAddress32(Block, BlockSize, &Address)) {
    Status = VortaRetry(SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub20h(Address, BlockSize, Cl, Index)); });
  }
  if (Status != VORTA_SUCCESS) {
    TraceExit(u"Vorta_20h (VORTA Fail)");
    return FALSE;
  }
  TraceExit(u"Vorta_20h");
  return TRUE;
}

// Block Index starts at Index times EC_BLOCK_BYTES in m_pbyEcImage. It is copied into a fresh
// buffer below 4 GB for the 20h call, and that buffer is freed whatever the result.
BOOLEAN FuncVorta_20h(UINT8 Index, UINT32 BlockSize, UINT8 Final) {
  TraceEnter(u"FuncVorta_20h");
  // The block must lie inside the EC image buffer.
  UINTN Offset = (UINTN)Index * EC_BLOCK_BYTES;
  // Offset is tested first, so EC_IMAGE_BYTES - Offset cannot wrap when BlockSize is compared with
  // the bytes that remain.
  if (m_pbyEcImage == nullptr || Offset > EC_IMAGE_BYTES || BlockSize > EC_IMAGE_BYTES - Offset) {
    TraceExit(u"FuncVorta_20h (EC block outside the EC image)");
    return FALSE;
  }
  UINT8 *Block = (UINT8 *)AllocateFirmwareBuffer(BlockSize, FIRMWARE_BUFFER_BELOW_4GB);
  if (Block == nullptr) {
    TraceExit(u"FuncVorta_20h (Allocate memory failed)");
    return FALSE;
  }
  CopyMemory(Block, m_pbyEcImage + Offset, BlockSize);
  LogPrint(LOG_LEVEL_DETAIL, u"===== EC Data ===== \n");
  LogHexDump(Block, BlockSize < kEcDumpBytes ? BlockSize : (UINT32)kEcDumpBytes);
  LogPrint(LOG_LEVEL_DETAIL, u"===== EC Data ===== \n");

  BOOLEAN Written = Vorta_20h(Block, BlockSize, Final, Index);
  FreeFirmwareBufferVar(&Block, BlockSize);
  TraceExit(u"FuncVorta_20h");
  return Written;
}

// One 41h exchange under Rule.
static UINT8 Vorta41hUnder(SMI_RETRY_RULE Rule, UINT8 Type, UINT8 SizeIndex, UINT32 DataSize, EXTRA_DATA_REPLY *Reply) {
  // Made counts the attempts VortaRetry made. The firmware answers in place, so the reply is
  // copied from the request's own memory. Reply may be nullptr when only the status matters.
  TraceEnter(u"Vorta_41h");
  EXTRA_DATA_REQUEST Request;
  UINT32 Made = 0;
  UINT8 Status = VortaRetry(
      Rule,
      [&] {
        // Rebuilt on every attempt because the previous attempt's answer overwrote the request.
        BuildExtraDataRequest(&Request, Type, SizeIndex, DataSize);
        return VORTA_STATUS(VortaStub41h((UINTN)&Request));
      },
      VORTA_SUCCESS, &Made);
  // Without an attempt no request was built and there is no reply.
  if (Reply != nullptr && Made != 0) {
    CopyMemory(Reply, &Request, sizeof(*Reply));
  }
  TraceExit(u"Vorta_41h");
  return Status;
}

// The public form always uses SmiRetryRuleB.
UINT8 Vorta_41h(UINT8 Type, UINT8 SizeIndex, UINT32 DataSize, EXTRA_DATA_REPLY *Reply) {
  return Vorta41hUnder(SmiRetryRuleB, Type, SizeIndex, DataSize, Reply);
}

// Succeeds only when at most one of block size and data-size index is a valid code, the reported
// capacity holds DataSize, and no flag remains other than a consumed value flag. *Value is written
// only when the value flag is set, ReplyLength exceeds 16 and Value is not nullptr.
BOOLEAN FuncVorta_41h(UINT8 Type, UINT8 SizeIndex, UINT32 DataSize, UINT64 *Value) {
  TraceEnter(u"FuncVorta_41h");
  EXTRA_DATA_REPLY Reply;
  // Zeroed so every reply field is defined even where the firmware writes nothing.
  SetMemory(&Reply, sizeof(Reply), 0);
  if (Vorta_41h(Type, SizeIndex, DataSize, &Reply) != VORTA_SUCCESS) {
    ConsolePrint(u"\nError: VORTA 41h failed.\r\n");
    TraceExit(u"FuncVorta_41h");
    return FALSE;
  }
  if (Reply.BlockSize != VORTA_SIZE_CODE_INVALID && Reply.DataSizeIndex != VORTA_SIZE_CODE_INVALID) {
    ConsolePrint(u"BIOS report block size = 0x%X\nData size index = 0x%X\r\n", (UINT32)Reply.BlockSize,
                 (UINT32)Reply.DataSizeIndex);
    TraceExit(u"FuncVorta_41h");
    return FALSE;
  }
  UINT32 Capacity =
      Reply.DataSizeIndex == VORTA_SIZE_CODE_INVALID ? Reply.PhysicalSize : VortaSizeOfCode(Reply.DataSizeIndex);
  if (Capacity < DataSize) {
    ConsolePrint(u"BIOS report physical size = 0x%lX\nData size for write request = 0x%lX\r\n", (UINT64)Capacity,
                 (UINT64)DataSize);
    TraceExit(u"FuncVorta_41h");
    return FALSE;
  }
  UINT16 Flags = Reply.Flags;
  if ((Flags & EXTRA_DATA_FLAG_VALUE) != 0 && Reply.ReplyLength > 16) {
    if (Value != nullptr) {
      *Value = Reply.Value;
    }
    // The consumed value flag is cleared so the test below sees only the remaining flags.
    Flags &= (UINT16)~EXTRA_DATA_FLAG_VALUE;
  }
  if (Flags == 0) {
    TraceExit(u"FuncVorta_41h");
    return TRUE;
  }
  if ((Flags & EXTRA_DATA_FLAG_UNSUPPORTED) != 0) {
    ConsolePrint(u"Type not support.\r\n");
  } else {
    ConsolePrint(u"BIOS return data incorrect!");
  }
  TraceExit(u"FuncVorta_41h");
  return FALSE;
}

// The probe asks once even with a retry count of 0: a skipped probe would
// leave the status unknown and make a platform without the PFAT service
// look as if it had one, refusing every unsigned image.
BOOLEAN IsVorta41hSupported(VOID) {
  // Sends a write-type request with the invalid size index, size 0 and no reply. Only
  // VORTA_FUN_NOT_SUPPORTED counts as absent; any other status, even a failure, counts as present.
  return Vorta41hUnder(SmiRetryRuleBAskOnce, EXTRA_DATA_TYPE_WRITE, VORTA_SIZE_CODE_INVALID, 0, nullptr) !=
         VORTA_FUN_NOT_SUPPORTED;
}

// Data must be reachable through a 32-bit address. If it is not, the status stays VORTA_NO_ATTEMPT
// and the same error is printed, with Block shown as the offset.
BOOLEAN Vorta_42h(UINT8 Type, const UINT8 *Data, UINT32 Size, UINT8 Block) {
  TraceEnter(u"Vorta_42h");
  UINTN Address = 0;
  UINT8 Status = VORTA_NO_ATTEMPT;
  if (VortaAddress32(Data, Size, &Address)) {
    Status = VortaRetry(SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub42h(Type, Size, Address, Block)); });
  }
  if (Status != VORTA_SUCCESS) {
    ConsolePrint(u"\nError: VORTA 42h failed. Offset:%08X\r\n", (UINT32)Block);
    TraceExit(u"Vorta_42h");
    return FALSE;
  }
  TraceExit(u"Vorta_42h");
  return TRUE;
}

}  // extern "C"
