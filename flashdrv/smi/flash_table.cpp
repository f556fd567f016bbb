// The block-level view of the flash: protect map (12h), flash table (13h)
// with its reserved marks, block read (14h) and write (15h), and the
// completion call (16h) that ends a flash session.
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"

extern "C" {

UINT32 ProtectRangeStart[PROTECT_RANGE_SLOTS];
UINT32 ProtectRangeEnd[PROTECT_RANGE_SLOTS];
FLASH_TABLE_ENTRY FlashTable[FLASH_TABLE_MAX_ENTRIES];
UINT32 FlashTableCount;
UINT32 RomSize;
UINT32 RomBaseAddress;
UINT32 FlashUnitSize;

}  // extern "C"

namespace {

constexpr UINT16 kBlockUnitBytes = 256;
constexpr UINT16 kBlockSize64K = 0x100;
constexpr UINT16 kBlockMapEnd = 0xFFFF;
constexpr UINT8 kRangeListEnd = 0xFF;
constexpr UINTN kRomTableGroup = 16;
constexpr UINTN kRomTableGroupHalf = 8;
constexpr UINTN kRomTableTextBytes = 4096;
constexpr UINTN kRomTableLineBytes = 320;

struct BLOCK_TYPE_NAME {
  UINT8 Type;
  const CHAR16 *Name;
};

constexpr BLOCK_TYPE_NAME kBlockTypeNames[] = {
    {FLASH_TYPE_PEI, u"PEI"},
    {FLASH_TYPE_CPU_MICROCODE, u"CPU Microcode"},
    {FLASH_TYPE_VARIABLE, u"Variable"},
    {FLASH_TYPE_DXE, u"DXE"},
    {FLASH_TYPE_EC, u"EC"},
    {FLASH_TYPE_LOGO, u"LOGO"},
    {FLASH_TYPE_PASSWORD, u"Password"},
    {FLASH_TYPE_OEM_NVS, u"OEM NVS"},
};

const CHAR16 *BlockTypeName(UINT8 Type) {
  for (const BLOCK_TYPE_NAME &Entry : kBlockTypeNames) {
    if (Entry.Type == Type) {
      return Entry.Name;
    }
  }
  return u"";
}

// A range that would end past 4 GB ends there: its end must not wrap below
// its start and leave the blocks it covers writable.
VOID SetProtectSlot(UINT32 Slot, UINT32 Address, UINT32 Size) {
  UINT64 End = (UINT64)Address + Size - 1;
  ProtectRangeStart[Slot] = Address;
  ProtectRangeEnd[Slot] = End > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)End;
}

// Marks every block whose start address lies in [Start, End].
VOID MarkRange(UINT32 Start, UINT32 End, UINT8 Value) {
  for (UINT32 Index = 0; Index < FlashTableCount; Index++) {
    if (FlashTable[Index].Address >= Start && FlashTable[Index].Address <= End) {
      FlashTable[Index].Reserved = Value;
    }
  }
}

// RomSize from the flash device record's size code.
UINT32 RomSizeOfDevice(const UINT8 *Device) {
  UINT8 Code = Device[0];
  if (Code == VORTA_SIZE_CODE_INVALID) {
    UINT32 Size;
    CopyMemory(&Size, Device + VORTA_13H_ROM_SIZE_OFFSET, sizeof(Size));
    return Size;
  }
  return VortaSizeOfCode(Code);
}

}  // namespace

extern "C" {

VOID LogFlashTableEntries(const FLASH_TABLE_ENTRY *Table, UINT32 Count) {
  if (!LogWants(LOG_LEVEL_DETAIL)) {
    return;  // a part of 4 KB blocks is thousands of formatted entries
  }
  CHAR8 Text[kRomTableTextBytes];
  Text[0] = '\0';
  UINTN Lines = 0;
  for (UINT32 First = 0; First < Count; First += kRomTableGroup) {
    CHAR8 Sizes[kRomTableLineBytes];
    CHAR8 Flags[kRomTableGroup + 2];
    Sizes[0] = '\0';
    Flags[0] = '\0';
    for (UINT32 Index = First; Index < Count && Index < First + kRomTableGroup; Index++) {
      CHAR8 Size[16];
      FormatAsciiString(Size, sizeof(Size), "%2dK ", Table[Index].Size / 1024);
      AsciiStrCat(Sizes, Size);
      AsciiStrCat(Flags, Table[Index].Reserved ? "R" : ".");
      if (Index - First == kRomTableGroupHalf - 1) {
        AsciiStrCat(Sizes, "-");
        AsciiStrCat(Flags, "-");
      }
    }
    CHAR8 Line[kRomTableLineBytes];
    FormatAsciiString(Line, sizeof(Line), "[ %6d ] %08x:  %a     %a\n", First, Table[First].Address, Sizes, Flags);
    AsciiStrnCat(Text, Line, sizeof(Text) - 1 - AsciiStrLen(Text));
    Lines++;
    if (Lines % kRomTableGroup == 0 || First + kRomTableGroup >= Count) {
      LogPrint(LOG_LEVEL_DETAIL, u"%a\n", Text);
      Text[0] = '\0';
    }
  }
}

}  // extern "C"

namespace {

// The flash table in the log, sixteen blocks per line, sixteen lines per write.
VOID LogRomTable() {
  LogPrint(LOG_LEVEL_DETAIL, u"===== Rom Table ===== \n");
  LogFlashTableEntries(FlashTable, FlashTableCount);
  LogPrint(LOG_LEVEL_DETAIL, u"===== Rom Table ===== \n");
}

// The block read into Held when given (nothing is allocated or freed), else
// into a fresh buffer the caller frees.
BOOLEAN Vorta14hInto(UINT32 Address, UINT32 Size, UINT8 *Held, UINT8 **Buffer, UINT8 *LastStatus) {
  TraceEnter(u"Vorta_14h");
  UINT8 *Block = Held != nullptr ? Held : (UINT8 *)AllocateFirmwareBuffer(Size, FIRMWARE_BUFFER_BELOW_4GB);
  if (Block == nullptr) {
    TraceExit(u"Vorta_14h (Allocate memory failed)");
    return FALSE;
  }
  UINT8 Status = VortaRetry(
      SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub14h((UINTN)Block, Size, Address)); }, VORTA_READ_LOCKED);
  if (Status != VORTA_SUCCESS) {
    LogPrint(LOG_LEVEL_DETAIL, u"Vorta_14h fail. (0x%x)\n", (UINT32)Status);
  }
  if (Status != VORTA_SUCCESS && Status != VORTA_READ_LOCKED) {
    if (Held == nullptr) {
      FreeFirmwareBufferVar(&Block, Size);
    }
    TraceExit(u"Vorta_14h");
    return FALSE;
  }
  *Buffer = Block;
  *LastStatus = Status;
  TraceExit(u"Vorta_14h");
  return TRUE;
}

BOOLEAN FuncVorta14hInto(UINT32 Address, UINT32 Size, UINT8 *Held, UINT8 **Buffer, BOOLEAN *Locked) {
  TraceEnter(u"FuncVorta_14h");
  if (Buffer == nullptr) {
    TraceExit(u"FuncVorta_14h");
    return FALSE;
  }
  *Buffer = nullptr;
  UINT8 Status = VORTA_NO_ATTEMPT;
  if (!Vorta14hInto(Address, Size, Held, Buffer, &Status)) {
    TraceExit(u"FuncVorta_14h");
    return FALSE;
  }
  if (Locked != nullptr) {
    *Locked = Status == VORTA_READ_LOCKED;
  }
  TraceExit(u"FuncVorta_14h");
  return TRUE;
}

// The compare buffer a write pass keeps for all its blocks: a fresh, cleared
// 64 KB buffer for every read of every block cost more than the compare. It
// needs no clearing between reads: it is compared only after a read answered
// with success or read-locked, and both answers fill all Size bytes (locked
// bytes read as 0xFF); after a failed read it is never looked at.
struct BLOCK_READ_BUFFER {
  BOOLEAN Held;
  UINT8 *Buffer;
  UINT32 Bytes;
};
BLOCK_READ_BUFFER BlockRead;

// The kept buffer, grown to Size, while a pass holds one; else nullptr (the
// read then gets a buffer of its own).
UINT8 *HeldBlockReadBuffer(UINT32 Size) {
  if (!BlockRead.Held) {
    return nullptr;
  }
  if (BlockRead.Buffer == nullptr || BlockRead.Bytes < Size) {
    FreeFirmwareBufferVar(&BlockRead.Buffer, BlockRead.Bytes);
    BlockRead.Bytes = 0;
    BlockRead.Buffer = (UINT8 *)AllocateFirmwareBuffer(Size, FIRMWARE_BUFFER_BELOW_4GB);
    if (BlockRead.Buffer != nullptr) {
      BlockRead.Bytes = Size;
    }
  }
  return BlockRead.Buffer;
}

// Reads a block back and compares it with Data; FALSE in *Same on any difference.
BOOLEAN ReadAndCompare(UINT32 Address, const UINT8 *Data, UINT32 Size, BOOLEAN *Same) {
  UINT8 *Held = HeldBlockReadBuffer(Size);
  UINT8 *Current = nullptr;
  if (!FuncVorta14hInto(Address, Size, Held, &Current, nullptr)) {
    return FALSE;
  }
  *Same = CompareMemory(Current, Data, Size) == 0;
  if (Held == nullptr) {
    FreeFirmwareBufferVar(&Current, Size);
  }
  return TRUE;
}

}  // namespace

extern "C" {

UINT32 VortaSizeOfCode(UINT8 Code) { return Code <= VORTA_SIZE_CODE_MAX ? VORTA_SIZE_CODE_UNIT << Code : 0; }

UINT8 VortaCodeOfSize(UINT32 Size) {
  for (UINT8 Code = 0; Code <= VORTA_SIZE_CODE_MAX; Code++) {
    if (VortaSizeOfCode(Code) == Size) {
      return Code;
    }
  }
  return VORTA_SIZE_CODE_INVALID;
}

BOOLEAN Vorta_12h(UINT8 **TypedList, UINT8 **RangeList) {
  TraceEnter(u"Vorta_12h");
  UINT8 *Typed = (UINT8 *)AllocateFirmwareBuffer(VORTA_LIST_BUFFER_BYTES, FIRMWARE_BUFFER_BELOW_4GB);
  UINT8 *Ranges = (UINT8 *)AllocateFirmwareBuffer(VORTA_LIST_BUFFER_BYTES, FIRMWARE_BUFFER_BELOW_4GB);
  if (Typed == nullptr || Ranges == nullptr) {
    FreeFirmwareBufferVar(&Typed, VORTA_LIST_BUFFER_BYTES);
    FreeFirmwareBufferVar(&Ranges, VORTA_LIST_BUFFER_BYTES);
    TraceExit(u"Vorta_12h (Allocate memory failed)");
    return FALSE;
  }
  UINT8 Status = VortaRetry(SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub12h((UINTN)Typed, (UINTN)Ranges)); });
  if (Status != VORTA_SUCCESS) {
    FreeFirmwareBufferVar(&Typed, VORTA_LIST_BUFFER_BYTES);
    FreeFirmwareBufferVar(&Ranges, VORTA_LIST_BUFFER_BYTES);
    TraceExit(u"Vorta_12h (Vorta failed)");
    return FALSE;
  }
  *TypedList = Typed;
  *RangeList = Ranges;
  TraceExit(u"Vorta_12h");
  return TRUE;
}

BOOLEAN FuncVorta_12h(VOID) {
  TraceEnter(u"FuncVorta_12h");
  SetMemory(ProtectRangeStart, sizeof(ProtectRangeStart), 0);
  SetMemory(ProtectRangeEnd, sizeof(ProtectRangeEnd), 0);
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (Switch.AllowAlp == 1) {
    TraceExit(u"FuncVorta_12h (Flash all with protect area)");
    return TRUE;
  }
  UINT8 *Typed = nullptr;
  UINT8 *Ranges = nullptr;
  if (!Vorta_12h(&Typed, &Ranges)) {
    TraceExit(u"FuncVorta_12h (vorta fail)");
    return FALSE;
  }

  // Address ranges first; both lists share the slots. The slot limit keeps
  // every entry read inside the firmware's 4,096-byte buffers.
  static_assert(PROTECT_RANGE_SLOTS * sizeof(PROTECT_RANGE_ENTRY) <= VORTA_LIST_BUFFER_BYTES);
  static_assert(PROTECT_RANGE_SLOTS * sizeof(PROTECT_TYPED_ENTRY) <= VORTA_LIST_BUFFER_BYTES);
  UINT32 Slot = 0;
  for (; Slot < PROTECT_RANGE_SLOTS; Slot++) {
    const UINT8 *At = Ranges + Slot * sizeof(PROTECT_RANGE_ENTRY);
    PROTECT_RANGE_ENTRY Entry;
    CopyMemory(&Entry, At, sizeof(Entry));
    if (At[0] == kRangeListEnd || (Entry.Address == 0 && Entry.Size == 0)) {
      break;
    }
    if (Entry.Size != 0) {
      SetProtectSlot(Slot, Entry.Address, Entry.Size);
    }
  }

  if (Switch.QueryProtectMap) {
    ConsolePrint(u"        ROM MAP Protection\r\n");
  }
  // Typed areas: forced types stay writable; every entry uses up a slot.
  for (UINT32 Index = 0; Slot < PROTECT_RANGE_SLOTS; Index++, Slot++) {
    PROTECT_TYPED_ENTRY Entry;
    CopyMemory(&Entry, Typed + Index * sizeof(PROTECT_TYPED_ENTRY), sizeof(Entry));
    if (Entry.Type == FLASH_TYPE_END) {
      break;
    }
    if (Switch.FlashType[Entry.Type] != 0 || Entry.Size == 0) {
      continue;
    }
    if (Switch.FlashAll == 0) {
      SetProtectSlot(Slot, Entry.Address, Entry.Size);
    }
    if (Switch.QueryProtectMap) {
      ConsolePrint(u"  TYPE: %2d  DESP: %13s  Addrss: %x  Size: %8x \r\n", (UINT32)Entry.Type,
                   BlockTypeName(Entry.Type), ProtectRangeStart[Slot], Entry.Size);
    }
  }

  FreeFirmwareBufferVar(&Typed, VORTA_LIST_BUFFER_BYTES);
  FreeFirmwareBufferVar(&Ranges, VORTA_LIST_BUFFER_BYTES);
  TraceExit(u"FuncVorta_12h");
  return TRUE;
}

BOOLEAN Vorta_13h(UINT8 **Buffer) {
  TraceEnter(u"Vorta_13h");
  UINT8 *Device = (UINT8 *)AllocateFirmwareBuffer(VORTA_LIST_BUFFER_BYTES, FIRMWARE_BUFFER_BELOW_4GB);
  if (Device == nullptr) {
    TraceExit(u"Vorta_13h (Allocate memory failed)");
    return FALSE;
  }
  UINT8 Selector = g_sFunctionalSwitch.FlashDevice;
  UINT32 Attempts = 0;
  UINT8 Status = VortaRetry(
      SmiRetryRuleA,
      [&] { return VORTA_STATUS(VortaStub13h((UINTN)Device, (UINTN)(Device + VORTA_13H_BLOCK_MAP_OFFSET), Selector)); },
      VORTA_SUCCESS, &Attempts);
  if (Status != VORTA_SUCCESS) {
    LogPrint(LOG_LEVEL_DETAIL, u"Vorta_13h fail. (0x%x), times=%d\n", (UINT32)Status, Attempts);
    FreeFirmwareBufferVar(&Device, VORTA_LIST_BUFFER_BYTES);
    TraceExit(u"Vorta_13h (VORTA Fail)");
    return FALSE;
  }
  *Buffer = Device;
  TraceExit(u"Vorta_13h");
  return TRUE;
}

BOOLEAN FuncVorta_13h(VOID) {
  TraceEnter(u"FuncVorta_13h");
  UINT8 *Device = nullptr;
  if (!Vorta_13h(&Device)) {
    TraceExit(u"FuncVorta_13h");
    return FALSE;
  }
  RomSize = RomSizeOfDevice(Device);
  RomBaseAddress = 0u - RomSize;

  // One table entry per block, in address order from the ROM base.
  FlashTableCount = 0;
  UINT32 Count = 0;
  UINT32 Address = RomBaseAddress;
  UINT64 Mapped = 0;
  BOOLEAN Has64KBlocks = FALSE;
  const UINT8 *Map = Device + VORTA_13H_BLOCK_MAP_OFFSET;
  for (UINT32 Index = 0; Index < VORTA_13H_MAX_BLOCK_MAP_ENTRIES; Index++) {
    BLOCK_MAP_ENTRY Entry;
    CopyMemory(&Entry, Map + Index * sizeof(Entry), sizeof(Entry));
    if (Entry.BlockSize == 0 || Entry.BlockSize == kBlockMapEnd) {
      break;
    }
    if (Entry.BlockSize == kBlockSize64K) {
      Has64KBlocks = TRUE;
    }
    UINT32 BlockBytes = (UINT32)Entry.BlockSize * kBlockUnitBytes;
    for (UINT32 Block = 0; Block < Entry.Count; Block++) {
      if (Count == FLASH_TABLE_MAX_ENTRIES) {
        FreeFirmwareBufferVar(&Device, VORTA_LIST_BUFFER_BYTES);
        TraceExit(u"FuncVorta_13h (Flash table size not enough)");
        return FALSE;
      }
      // The blocks fill the ROM from its base up to 4 GB and no further: a
      // map larger than the ROM would give blocks at wrapped addresses.
      Mapped += BlockBytes;
      if (Mapped > RomSize) {
        FreeFirmwareBufferVar(&Device, VORTA_LIST_BUFFER_BYTES);
        TraceExit(u"FuncVorta_13h (Block map larger than ROM)");
        return FALSE;
      }
      FlashTable[Count].Address = Address;
      FlashTable[Count].Size = BlockBytes;
      FlashTable[Count].Reserved = 0;
      Count++;
      Address += BlockBytes;
    }
  }
  FlashUnitSize = Has64KBlocks ? FLASH_UNIT_64K : FLASH_UNIT_4K;
  FlashTableCount = Count;
  MarkReservedBlock();

  LogRomTable();
  FreeFirmwareBufferVar(&Device, VORTA_LIST_BUFFER_BYTES);
  TraceExit(u"FuncVorta_13h");
  return TRUE;
}

VOID HoldBlockReadBuffer(BOOLEAN Hold) {
  FreeFirmwareBufferVar(&BlockRead.Buffer, BlockRead.Bytes);
  BlockRead.Bytes = 0;
  BlockRead.Held = Hold;
}

VOID MarkReservedBlock(VOID) {
  TraceEnter(u"MarkReservedBlock");
  for (UINT32 Slot = 0; Slot < PROTECT_RANGE_SLOTS; Slot++) {
    if (ProtectRangeStart[Slot] != 0) {
      MarkRange(ProtectRangeStart[Slot], ProtectRangeEnd[Slot], 1);
    }
  }
  if (g_sFunctionalSwitch.UpdateNvStorage) {
    MarkRange(NvStorageRange.Start, NvStorageRange.End, 0);
  } else if (SecureBootSupported) {
    MarkRange(NvStorageRange.Start, NvStorageRange.End, 1);
  }
  if (g_sFunctionalSwitch.UpdateFactoryCopy) {
    MarkRange(FactoryCopyRange.Start, FactoryCopyRange.End, 0);
  }
  TraceExit(u"MarkReservedBlock");
}

BOOLEAN Vorta_14h(UINT32 Address, UINT32 Size, UINT8 **Buffer, UINT8 *LastStatus) {
  return Vorta14hInto(Address, Size, nullptr, Buffer, LastStatus);
}

BOOLEAN FuncVorta_14h(UINT32 Address, UINT32 Size, UINT8 **Buffer, BOOLEAN *Locked) {
  return FuncVorta14hInto(Address, Size, nullptr, Buffer, Locked);
}

UINT8 Vorta_15h(UINT32 Address, const UINT8 *Data, UINT32 Size) {
  TraceEnter(u"Vorta_15h");
  // The caller's data must be reachable through a 32-bit address.
  UINTN Source = 0;
  UINT8 Status = VORTA_NO_ATTEMPT;
  if (VortaAddress32(Data, Size, &Source)) {
    Status = VortaRetry(
        SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub15h(Source, Size, Address)); }, VORTA_WRITE_LOCKED);
  }
  if (Status != VORTA_SUCCESS) {
    LogPrint(LOG_LEVEL_DETAIL, u"Vorta_15h fail. (0x%x)\n", (UINT32)Status);
  }
  TraceExit(u"Vorta_15h");
  return Status;
}

BOOLEAN FuncVorta_15h(UINT32 Address, const UINT8 *Data, UINT32 Size) {
  TraceEnter(u"FuncVorta_15h");
  LogPrint(LOG_LEVEL_DETAIL, u"Updating Block (0x%lx)\n", (UINT64)Address);
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  BOOLEAN Same = FALSE;
  if (Switch.CompareBeforeWrite == 1) {
    if (!ReadAndCompare(Address, Data, Size, &Same)) {
      TraceExit(u"FuncVorta_15h (Read error while compare)");
      return FALSE;
    }
    if (Same) {
      TraceExit(u"FuncVorta_15h (same data)");
      return TRUE;
    }
  }

  UINT8 Status = Vorta_15h(Address, Data, Size);
  if (Status != VORTA_SUCCESS && Status != VORTA_WRITE_LOCKED) {
    TraceExit(u"FuncVorta_15h");
    return FALSE;
  }
  // A write-locked block was kept by the firmware; there is nothing to verify.
  if (Switch.VerifyAfterWrite != 1 || Status == VORTA_WRITE_LOCKED) {
    TraceExit(u"FuncVorta_15h");
    return TRUE;
  }
  INT64 Reads = (INT64)(INT32)Switch.VerifyErrorRetryCount + 1;
  for (INT64 Read = 0; Read < Reads; Read++) {
    if (!ReadAndCompare(Address, Data, Size, &Same)) {
      TraceExit(u"FuncVorta_15h (Read error while verify)");
      return FALSE;
    }
    if (Same) {
      TraceExit(u"FuncVorta_15h");
      return TRUE;
    }
  }
  TraceExit(u"FuncVorta_15h (Verify error)");
  return FALSE;
}

BOOLEAN Vorta_16h(UINT8 Ch, UINT8 Cl, UINT8 FinishValue) {
  TraceEnter(u"Vorta_16h");
  COMPLETION_RECORD Record;
  CHAR8 Signature[sizeof(Record.Signature) + 1];
  BuildSignature(Signature, sizeof(Signature), "#FINISHI");
  CopyMemory(Record.Signature, Signature, sizeof(Record.Signature));
  Record.Size = sizeof(Record);
  Record.FinishValue = FinishValue;
  UINT8 Status = VortaRetry(SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub16h(Ch, Cl, (UINTN)&Record)); });
  TraceExit(u"Vorta_16h");
  // A firmware without the completion function has nothing to finish.
  return Status == VORTA_SUCCESS || Status == VORTA_FUN_NOT_SUPPORTED;
}

BOOLEAN FuncVorta_16h(BOOLEAN Abort, UINT8 FinishValue) {
  TraceEnter(u"FuncVorta_16h");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  UINT8 Ch = 0;
  UINT8 Cl = FINISH_ACTION_NONE;
  if (Abort != 1) {
    UINT8 Action = Switch.Shutdown ? FINISH_ACTION_SHUTDOWN : Switch.Reboot ? FINISH_ACTION_REBOOT : FINISH_ACTION_NONE;
    // A refusal of the common flash check names its own after-action.
    if (FlashCheckAnswered && FlashCheckResult.Denied) {
      if (FlashCheckResult.AfterAction == 1) {
        Action = FINISH_ACTION_NONE;
      } else if (FlashCheckResult.AfterAction == 2 || FlashCheckResult.AfterAction == 3) {
        Action = FINISH_ACTION_SHUTDOWN;
      }
    }
    Ch = Switch.ClearCMOS == 1 ? 1 : 0;
    Cl = Action;
  }
  Vorta_16h(Ch, Cl, FinishValue);
  TraceExit(u"FuncVorta_16h");
  return TRUE;
}

VOID SecureFlashShutDown(UINT8 Selection) {
  TraceEnter(u"SecureFlashShutDown");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  if (Switch.OverrideS3) {
    Selection = 0;
  } else if (Switch.OverrideReboot) {
    Selection = 1;
  } else if (Switch.OverrideShutdown) {
    Selection = 2;
  } else if (Switch.OverrideDoNothing) {
    Selection = 3;
  }
  UINT8 Cl = Selection == 2 ? FINISH_ACTION_SHUTDOWN : Selection == 3 ? FINISH_ACTION_NONE : FINISH_ACTION_REBOOT;
  Vorta_16h(0, Cl, 0);
  TraceExit(u"SecureFlashShutDown");
}

UINT32 *GetProtectRangeStart(VOID) { return ProtectRangeStart; }
UINT32 GetRomBaseAddress(VOID) { return RomBaseAddress; }
UINT32 GetFlashTableCount(VOID) { return FlashTableCount; }
UINT32 GetRomSize(VOID) { return RomSize; }
UINT32 GetFlashUnitSize(VOID) { return FlashUnitSize; }

FLASH_TABLE_ENTRY *GetFlashTable(VOID) {
  FLASH_TABLE_ENTRY *Copy = (FLASH_TABLE_ENTRY *)AllocateZeroPool(sizeof(FlashTable));
  if (Copy != nullptr) {
    CopyMemory(Copy, FlashTable, sizeof(FlashTable));
  }
  return Copy;
}

}  // extern "C"
