// [MULTI_FD] selection: each entry names a condition on the hardware and the
// BIOS, ME and INI files that go with it; the first entry that holds wins.
// A miss is no failure of these steps: every exit traces the plain name.
#include "flashdrv/features/multi_fd.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"

namespace {

const EFI_GUID kPciRootBridgeIoGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
const EFI_GUID kCpuIoGuid = EFI_CPU_IO_PROTOCOL_GUID;

// Field positions (0-based, the kind first) of the fixed-layout entries.
constexpr UINT32 kIdFields = 2;
constexpr UINT32 kIoFields = 4;
constexpr UINT32 kPciFields = 7;
constexpr UINT32 kProbeFirstField = 2;  // MPCIIO: the kind, the count, then the probes

// Splits Text in place at Delimiter into at most Capacity fields, each
// without its leading and trailing blanks. An empty piece (two delimiters in
// a row, a leading or trailing one) ends the list. Returns the count, or
// Capacity + 1 when there are more pieces than that.
UINT32 SplitFields(CHAR16 *Text, const CHAR16 *Delimiter, CHAR16 **Fields, UINT32 Capacity) {
  UINT32 Count = 0;
  for (CHAR16 *Piece = StrTok(Text, Delimiter); Piece != nullptr; Piece = StrTok(nullptr, Delimiter)) {
    if (Count == Capacity) {
      return Capacity + 1;
    }
    Fields[Count++] = StrTrim(Piece, u' ');
  }
  return Count;
}

// Hexadecimal digits without prefix, either case, into 32 bits (overflow
// wraps). Any other character makes the number 0.
UINT32 ParseHex32(const CHAR16 *Text) {
  UINT32 Value = 0;
  for (; *Text != 0; Text++) {
    UINT32 Digit;
    if (*Text >= u'0' && *Text <= u'9') {
      Digit = *Text - u'0';
    } else if (*Text >= u'A' && *Text <= u'F') {
      Digit = *Text - u'A' + 10;
    } else if (*Text >= u'a' && *Text <= u'f') {
      Digit = *Text - u'a' + 10;
    } else {
      return 0;
    }
    Value = (Value << 4) | Digit;
  }
  return Value;
}

VOID LogMaskAndValue(UINT32 Mask, UINT32 Value) {
  LogPrint(LOG_LEVEL_DETAIL, u"dwMask -     %lx\r\n", (UINT64)Mask);
  LogPrint(LOG_LEVEL_DETAIL, u"dwValue -    %lx\r\n", (UINT64)Value);
}

INT32 MatchMasked(UINT32 Data, UINT32 Mask, UINT32 Value) {
  return (Data & Mask) == Value ? MULTI_FD_MATCH : MULTI_FD_NO_MATCH;
}

// Copies name field Index (if the entry has it) into a name output.
VOID CopyNameField(CHAR16 **Fields, UINT32 Count, UINT64 Index, CHAR16 *Name) {
  if (Name == nullptr) {
    return;
  }
  Name[0] = 0;
  if (Index < Count) {
    StrnCpy(Name, Fields[Index], MULTI_FD_NAME_CHARS);
  }
}

}  // namespace

extern "C" {

EFI_STATUS PciIoRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 *Data) {
  TraceEnter(u"PciIoRead");
  LogPrint(LOG_LEVEL_DETAIL, u"byBus -      %x\r\n", (UINT32)Bus);
  LogPrint(LOG_LEVEL_DETAIL, u"byDevice -   %x\r\n", (UINT32)Device);
  LogPrint(LOG_LEVEL_DETAIL, u"byFunc -     %x\r\n", (UINT32)Function);
  LogPrint(LOG_LEVEL_DETAIL, u"byOffset -   %x\r\n", (UINT32)Offset);
  const UINT64 Address = EFI_PCI_ADDRESS(Bus, Device, Function, Offset);
  LogPrint(LOG_LEVEL_DETAIL, u"PciAddress - %lX\r\n", Address);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kPciRootBridgeIoGuid, nullptr, (VOID **)&RootBridge)) || RootBridge == nullptr) {
    TraceExit(u"PciIoRead");
    return EFI_LOAD_ERROR;
  }
  UINT32 Value = 0;
  if (EFI_ERROR(RootBridge->Pci.Read(RootBridge, EfiIoWidthUint32, Address, 1, &Value))) {
    TraceExit(u"PciIoRead");
    return EFI_INVALID_PARAMETER;
  }
  *Data = Value;
  LogPrint(LOG_LEVEL_DETAIL, u"dwIoData -   %x\r\n", Value);
  TraceExit(u"PciIoRead");
  return EFI_SUCCESS;
}

EFI_STATUS CpuIoRead(UINT8 Width, UINT16 Port, UINT32 *Data) {
  TraceEnter(u"CpuIoRead");
  EFI_CPU_IO_PROTOCOL *CpuIo = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kCpuIoGuid, nullptr, (VOID **)&CpuIo)) || CpuIo == nullptr) {
    TraceExit(u"CpuIoRead");
    return EFI_LOAD_ERROR;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"byWidth -    %x\r\n", (UINT32)Width);
  LogPrint(LOG_LEVEL_DETAIL, u"wAddr -      %04x\r\n", (UINT32)Port);
  // Only 1, 2 and 4 bytes fit the result; nothing is read for another width.
  if (Width != 1 && Width != 2 && Width != 4) {
    TraceExit(u"CpuIoRead");
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 Bytes[4] = {0, 0, 0, 0};
  if (EFI_ERROR(CpuIo->Io.Read(CpuIo, EfiIoWidthUint8, Port, Width, Bytes))) {
    TraceExit(u"CpuIoRead");
    return EFI_UNSUPPORTED;
  }
  const UINT32 Value = (UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
  *Data = Value;
  LogPrint(LOG_LEVEL_DETAIL, u"dwIoData -   %x\r\n", Value);
  TraceExit(u"CpuIoRead");
  return EFI_SUCCESS;
}

INT32 IsMatchIo(CHAR16 **Fields, UINT32 Count) {
  TraceEnter(u"IsMatchIo");
  if (Count < kIoFields) {
    TraceExit(u"IsMatchIo");
    return MULTI_FD_REFUSED;
  }
  const UINT16 Port = (UINT16)ParseHex32(Fields[1]);
  const UINT32 Mask = ParseHex32(Fields[2]);
  const UINT32 Value = ParseHex32(Fields[3]);
  // The mask's digits say how many bytes are read: two digits a byte.
  const UINT8 Width = (UINT8)(StrLen(Fields[2]) / 2 > 0xFF ? 0xFF : StrLen(Fields[2]) / 2);
  LogMaskAndValue(Mask, Value);
  UINT32 Data = 0;
  if (EFI_ERROR(CpuIoRead(Width, Port, &Data))) {
    TraceExit(u"IsMatchIo");
    return MULTI_FD_NO_MATCH;
  }
  const INT32 Result = MatchMasked(Data, Mask, Value);
  TraceExit(u"IsMatchIo");
  return Result;
}

INT32 IsMatchPci(CHAR16 **Fields, UINT32 Count) {
  TraceEnter(u"IsMatchPci");
  if (Count < kPciFields) {
    TraceExit(u"IsMatchPci");
    return MULTI_FD_REFUSED;
  }
  UINT32 Data = 0;
  if (EFI_ERROR(PciIoRead((UINT8)ParseHex32(Fields[1]), (UINT8)ParseHex32(Fields[2]), (UINT8)ParseHex32(Fields[3]),
                          (UINT8)ParseHex32(Fields[4]), &Data))) {
    TraceExit(u"IsMatchPci");
    return MULTI_FD_NO_MATCH;
  }
  const UINT32 Mask = ParseHex32(Fields[5]);
  const UINT32 Value = ParseHex32(Fields[6]);
  LogMaskAndValue(Mask, Value);
  const INT32 Result = MatchMasked(Data, Mask, Value);
  TraceExit(u"IsMatchPci");
  return Result;
}

INT32 IsMatchPciIo(CHAR16 **Fields, UINT32 Count, UINT32 *ProbeCount) {
  TraceEnter(u"IsMatchPciIo");
  const UINT32 Probes = Count > 1 ? ParseHex32(Fields[1]) : 0;
  *ProbeCount = Probes;
  // The probes and at least the BIOS name must be there.
  if (Probes == 0 || (UINT64)Probes + kProbeFirstField + 1 > Count) {
    TraceExit(u"IsMatchPciIo");
    return MULTI_FD_REFUSED;
  }
  for (UINT32 Probe = 0; Probe < Probes; Probe++) {
    CHAR16 *SubFields[MULTI_FD_MAX_SUB_FIELDS];
    const UINT32 SubCount = SplitFields(Fields[kProbeFirstField + Probe], u"-", SubFields, MULTI_FD_MAX_SUB_FIELDS);
    if (SubCount == 0) {
      TraceExit(u"IsMatchPciIo");
      return MULTI_FD_REFUSED;
    }
    // A probe with more sub-fields than any probe has does not match.
    if (SubCount > MULTI_FD_MAX_SUB_FIELDS) {
      continue;
    }
    for (UINT32 Index = 0; Index < SubCount; Index++) {
      LogPrint(LOG_LEVEL_DETAIL, u"[Mix %02d] - %s\r\n", Index, SubFields[Index]);
    }
    INT32 Result = MULTI_FD_NO_MATCH;
    if (StrCmp(SubFields[0], u"IO") == 0) {
      Result = IsMatchIo(SubFields, SubCount);
    } else if (StrCmp(SubFields[0], u"PCI") == 0) {
      Result = IsMatchPci(SubFields, SubCount);
    }
    if (Result == MULTI_FD_MATCH) {
      TraceExit(u"IsMatchPciIo");
      return MULTI_FD_MATCH;
    }
  }
  TraceExit(u"IsMatchPciIo");
  return MULTI_FD_NO_MATCH;
}

INT32 MultiFdCmp(CHAR16 *Entry, const CHAR16 *PlatformName, CHAR16 *BiosName, CHAR16 *MeName, CHAR16 *IniName) {
  TraceEnter(u"MultiFdCmp");
  LogPrint(LOG_LEVEL_DETAIL, u"FD## - %s\r\n", Entry);
  CHAR16 *Fields[MULTI_FD_MAX_FIELDS];
  const UINT32 Count = SplitFields(Entry, u",", Fields, MULTI_FD_MAX_FIELDS);
  if (Count == 0 || Count > MULTI_FD_MAX_FIELDS) {
    TraceExit(u"MultiFdCmp");
    return MULTI_FD_REFUSED;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    LogPrint(LOG_LEVEL_DETAIL, u"[%02d] - %s\r\n", Index, Fields[Index]);
  }

  INT32 Result = MULTI_FD_NO_MATCH;
  UINT64 FirstName = 0;
  if (StrCmp(Fields[0], u"IO") == 0) {
    Result = IsMatchIo(Fields, Count);
    FirstName = kIoFields;
  } else if (StrCmp(Fields[0], u"PCI") == 0) {
    Result = IsMatchPci(Fields, Count);
    FirstName = kPciFields;
  } else if (StrCmp(Fields[0], u"MPCIIO") == 0) {
    UINT32 Probes = 0;
    Result = IsMatchPciIo(Fields, Count, &Probes);
    FirstName = (UINT64)Probes + kProbeFirstField;
  } else if (StrCmp(Fields[0], u"ID") == 0) {
    if (Count < kIdFields) {
      Result = MULTI_FD_REFUSED;
    } else if (StrCmp(Fields[1], PlatformName) == 0) {
      Result = MULTI_FD_MATCH;
    } else {
      LogPrint(LOG_LEVEL_DETAIL, u"[%s] - [%s] NOT MATCH\r\n", PlatformName, Fields[1]);
    }
    FirstName = kIdFields;
  }
  if (Result != MULTI_FD_MATCH) {
    TraceExit(u"MultiFdCmp");
    return Result;
  }
  CopyNameField(Fields, Count, FirstName, BiosName);
  CopyNameField(Fields, Count, FirstName + 1, MeName);
  CopyNameField(Fields, Count, FirstName + 2, IniName);
  TraceExit(u"MultiFdCmp");
  return MULTI_FD_MATCH;
}

BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH *Switch) {
  TraceEnter(u"ProcessMultiFd");
  if (Switch->EnableMultiFd == 0) {
    TraceExit(u"ProcessMultiFd");
    return FALSE;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"Current Platform - [%s]\r\n", CurrentPlatformInfo.ModelName);
  for (UINT32 Index = 0; Index < INI_MULTI_FD_ENTRIES; Index++) {
    const CHAR8 *Value = PlatformIniSettings.MultiFd[Index];
    if (Value[0] == '\0') {
      continue;
    }
    CHAR16 Entry[MULTI_FD_ENTRY_CHARS + 1];
    AsciiToUnicode(Value, Entry);
    if (MultiFdCmp(Entry, CurrentPlatformInfo.ModelName, Switch->MFDFileBios, Switch->MFDFileMe, Switch->MFDFileIni) !=
        MULTI_FD_MATCH) {
      continue;
    }
    LogPrint(LOG_LEVEL_DETAIL, u"FD Match at %d.\r\n", Index + 1);
    LogPrint(LOG_LEVEL_DETAIL, u"FD  - %s(%d)\r\n", Switch->MFDFileBios, (UINT32)StrLen(Switch->MFDFileBios));
    LogPrint(LOG_LEVEL_DETAIL, u"ME  - %s(%d)\r\n", Switch->MFDFileMe, (UINT32)StrLen(Switch->MFDFileMe));
    LogPrint(LOG_LEVEL_DETAIL, u"INI - %s(%d)\r\n", Switch->MFDFileIni, (UINT32)StrLen(Switch->MFDFileIni));
    TraceExit(u"ProcessMultiFd");
    return TRUE;
  }
  TraceExit(u"ProcessMultiFd");
  return FALSE;
}

}  // extern "C"
