// SMI command port discovery (legacy marker, ACPI RSDP -> RSDT -> FADT) and
// the per-function call stubs of the VORTA service.
#include "flashdrv/smi/transport.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"

extern "C" {

UINT8 m_bySmiValue;
UINT16 m_wSmiCommandPort;

}  // extern "C"

namespace {

constexpr EFI_GUID kAcpi10TableGuid = EFI_ACPI_10_TABLE_GUID;
constexpr EFI_GUID kAcpi20TableGuid = EFI_ACPI_20_TABLE_GUID;

// "FACP" read as a little-endian 32-bit value.
constexpr UINT32 kFadtSignature = 0x50434146;
constexpr UINTN kVortaMarkerLength = VORTA_MARKER_BYTES;

#pragma pack(push, 1)
// The part of the RSDP the driver reads (ACPI 1.0 layout; later revisions
// only append fields).
struct ACPI_RSDP {
  CHAR8 Signature[8];
  UINT8 Checksum;
  CHAR8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
};

struct ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};

// The FADT up to and including the 32-bit SMI_CMD field.
struct ACPI_FADT_HEAD {
  ACPI_DESCRIPTION_HEADER Header;
  UINT32 FirmwareCtrl;
  UINT32 Dsdt;
  UINT8 Reserved;
  UINT8 PreferredPmProfile;
  UINT16 SciInt;
  UINT32 SmiCmd;
};
#pragma pack(pop)

static_assert(sizeof(ACPI_RSDP) == 20);
static_assert(offsetof(ACPI_RSDP, Checksum) == 8);
static_assert(offsetof(ACPI_RSDP, OemId) == 9);
static_assert(offsetof(ACPI_RSDP, Revision) == 15);
static_assert(offsetof(ACPI_RSDP, RsdtAddress) == 16);
static_assert(sizeof(ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, Length) == 4);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, Revision) == 8);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, OemId) == 10);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, OemRevision) == 24);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, CreatorId) == 28);
static_assert(offsetof(ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32);
static_assert(sizeof(ACPI_FADT_HEAD) == 0x34);
static_assert(offsetof(ACPI_FADT_HEAD, FirmwareCtrl) == 36);
static_assert(offsetof(ACPI_FADT_HEAD, Dsdt) == 40);
static_assert(offsetof(ACPI_FADT_HEAD, Reserved) == 44);
static_assert(offsetof(ACPI_FADT_HEAD, PreferredPmProfile) == 45);
static_assert(offsetof(ACPI_FADT_HEAD, SciInt) == 46);
static_assert(offsetof(ACPI_FADT_HEAD, SmiCmd) == 0x30);

// EBX of every call, kept as the bytes "3XV$" and loaded from there.
const UINT8 kVortaSignatureBytes[4] = {'3', 'X', 'V', '$'};

UINT32 LoadVortaSignature() {
  const volatile UINT8 *Bytes = kVortaSignatureBytes;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

BOOLEAN SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return CompareMemory(&A, &B, sizeof(EFI_GUID)) == 0; }

// The SMI value: the byte after the first "$VORTA" in the legacy window, the
// current value without a marker, and the default for a zero byte.
VOID FindSmiValue() {
  UINT8 Marker[kVortaMarkerLength];
  WriteVortaMarker(Marker);
  UINT8 Value = m_bySmiValue;
  for (UINT32 Offset = 0; Offset < VORTA_MARKER_WINDOW; Offset += VORTA_MARKER_STEP) {
    const UINT8 *At = (const UINT8 *)(UINTN)(VORTA_MARKER_BASE + Offset);
    if (CompareMemory(At, Marker, kVortaMarkerLength) == 0) {
      Value = At[kVortaMarkerLength];
      break;
    }
  }
  m_bySmiValue = Value != 0 ? Value : (UINT8)VORTA_DEFAULT_SMI_VALUE;
}

// The RSDP from the configuration table; an ACPI 2.0 entry wins over 1.0.
const ACPI_RSDP *FindRsdp() {
  const ACPI_RSDP *Rsdp = nullptr;
  const EFI_CONFIGURATION_TABLE *Table = gST->ConfigurationTable;
  UINTN Count = Table != nullptr ? gST->NumberOfTableEntries : 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (SameGuid(Table[Index].VendorGuid, kAcpi10TableGuid)) {
      Rsdp = (const ACPI_RSDP *)Table[Index].VendorTable;
      break;
    }
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (SameGuid(Table[Index].VendorGuid, kAcpi20TableGuid)) {
      Rsdp = (const ACPI_RSDP *)Table[Index].VendorTable;
      break;
    }
  }
  return Rsdp;
}

// The first RSDT entry that points at a FACP table. Entries of 0 are never
// read, and a length too small for the header holds no entries.
const ACPI_FADT_HEAD *FindFadt(const ACPI_DESCRIPTION_HEADER *Rsdt) {
  UINT32 Length = Rsdt->Length;
  UINT32 Count = Length >= sizeof(ACPI_DESCRIPTION_HEADER) ? (Length - sizeof(ACPI_DESCRIPTION_HEADER)) / 4 : 0;
  const UINT8 *Entries = (const UINT8 *)Rsdt + sizeof(ACPI_DESCRIPTION_HEADER);
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32 Address;
    CopyMemory(&Address, Entries + Index * 4, sizeof(Address));
    if (Address == 0) {
      continue;
    }
    const ACPI_FADT_HEAD *Table = (const ACPI_FADT_HEAD *)(UINTN)Address;
    if (Table->Header.Signature == kFadtSignature) {
      return Table;
    }
  }
  return nullptr;
}

// Loads the fixed registers of a call and raises the SMI. While no command
// port is known nothing is written anywhere and AL reads VORTA_NO_ATTEMPT.
VOID RaiseVortaSmi(UINT8 Function, SMI_REGISTERS *Registers) {
  if (m_wSmiCommandPort == 0) {
    Registers->Rax = VORTA_NO_ATTEMPT;
    Registers->Rcx = 0;
    return;
  }
  Registers->Rbx = LoadVortaSignature();
  Registers->Rax = ((UINTN)Function << 8) | m_bySmiValue;
  Registers->Rdx = m_wSmiCommandPort;
  HalSoftwareSmi(Registers);
}

UINT32 ResultAx(const SMI_REGISTERS &Registers) { return (UINT32)(Registers.Rax & 0xFFFF); }

// AL as the status, the CL the firmware returned in place of AH.
UINT32 ResultAlCl(const SMI_REGISTERS &Registers) {
  return (UINT32)((Registers.Rax & 0xFF) | ((Registers.Rcx & 0xFF) << 8));
}

UINTN ChCl(UINT8 Ch, UINT8 Cl) { return ((UINTN)Ch << 8) | Cl; }

// The common shape of most stubs: set the listed registers, raise, return AX.
UINT32 CallAx(UINT8 Function, UINTN Rcx, UINTN Rsi, UINTN Rdi) {
  SMI_REGISTERS Registers = {};
  Registers.Rcx = Rcx;
  Registers.Rsi = Rsi;
  Registers.Rdi = Rdi;
  RaiseVortaSmi(Function, &Registers);
  return ResultAx(Registers);
}

UINT32 CallAlCl(UINT8 Function, UINTN Rcx, UINTN Rsi, UINTN Rdi) {
  SMI_REGISTERS Registers = {};
  Registers.Rcx = Rcx;
  Registers.Rsi = Rsi;
  Registers.Rdi = Rdi;
  RaiseVortaSmi(Function, &Registers);
  return ResultAlCl(Registers);
}

}  // namespace

extern "C" {

VOID WriteVortaMarker(volatile UINT8 *Marker) {
  Marker[0] = '$';
  Marker[1] = 'V';
  Marker[2] = 'O';
  Marker[3] = 'R';
  Marker[4] = 'T';
  Marker[5] = 'A';
}

BOOLEAN FindSMICommadPort(VOID) {
  TraceEnter(u"FindSMICommadPort");
  FindSmiValue();

  const ACPI_RSDP *Rsdp = FindRsdp();
  if (Rsdp == nullptr) {
    ConsolePrint(u"Error: RSDP not found!\r\n");
    TraceExit(u"FindSMICommadPort (RSDP not found)");
    return FALSE;
  }
  // Only the RSDT is used, whatever the revision.
  UINT32 RsdtAddress = Rsdp->RsdtAddress;
  if (RsdtAddress == 0) {
    ConsolePrint(u"Error: RSDT not found!\r\n");
    TraceExit(u"FindSMICommadPort (RSDT not found)");
    return FALSE;
  }
  const ACPI_FADT_HEAD *Fadt = FindFadt((const ACPI_DESCRIPTION_HEADER *)(UINTN)RsdtAddress);
  if (Fadt == nullptr) {
    ConsolePrint(u"Error: FADT not found!\r\n");
    TraceExit(u"FindSMICommadPort (FADT not found)");
    return FALSE;
  }
  // The low half of the 32-bit SMI_CMD field.
  m_wSmiCommandPort = (UINT16)Fadt->SmiCmd;
  LogPrint(LOG_LEVEL_DETAIL, u"SMI port: %x\n", (UINT32)m_wSmiCommandPort);
  if (m_wSmiCommandPort == 0) {
    ConsolePrint(u"Error: SMI Cmd not found!\r\n");
    TraceExit(u"FindSMICommadPort (SMI command port not found)");
    return FALSE;
  }
  TraceExit(u"FindSMICommadPort");
  return TRUE;
}

VOID VortaRetryWait(INT32 Microseconds) {
  if (Microseconds >= 0) {
    gBS->Stall((UINTN)Microseconds);
  }
}

UINT32 VortaStub10h(UINTN ToolInformation) {
  SMI_REGISTERS Registers = {};
  Registers.Rdi = ToolInformation;
  RaiseVortaSmi(0x10, &Registers);
  return (ResultAx(Registers) << 16) | (UINT32)(Registers.Rcx & 0xFFFF);
}

UINT32 VortaStub11h(UINTN PlatformInformation, UINT32 *Ecx) {
  SMI_REGISTERS Registers = {};
  Registers.Rdi = PlatformInformation;
  RaiseVortaSmi(0x11, &Registers);
  if (m_wSmiCommandPort != 0 && Ecx != nullptr) {
    *Ecx = (UINT32)Registers.Rcx;
  }
  return ResultAx(Registers);
}

UINT32 VortaStub12h(UINTN TypedList, UINTN RangeList) { return CallAx(0x12, 0, RangeList, TypedList); }

UINT32 VortaStub13h(UINTN FlashDevice, UINTN BlockMap, UINT8 Selector) {
  return CallAx(0x13, Selector, BlockMap, FlashDevice);
}

UINT32 VortaStub14h(UINTN Destination, UINTN Size, UINTN Address) { return CallAx(0x14, Size, Destination, Address); }

UINT32 VortaStub15h(UINTN Source, UINTN Size, UINTN Address) { return CallAx(0x15, Size, Source, Address); }

UINT32 VortaStub16h(UINT8 Ch, UINT8 Cl, UINTN Record) { return CallAx(0x16, ChCl(Ch, Cl), Record, 0); }

UINT32 VortaStub17h(UINTN Output, UINTN Input, UINTN Size) { return CallAx(0x17, Size, Input, Output); }

UINT32 VortaStub19h(UINTN Rdi) { return CallAx(0x19, 1, 0, Rdi); }

UINT32 VortaStub1Ah(UINT8 Cl, UINT8 Ch) { return CallAx(0x1A, ChCl(Ch, Cl), 0, 0); }

UINT32 VortaStub1Bh(UINTN Rcx, UINTN Rsi, UINTN Rdi) { return CallAx(0x1B, Rcx, Rsi, Rdi); }

UINT32 VortaStub1Ch(VOID) { return CallAlCl(0x1C, 0, 0, 0); }

UINT32 VortaStub1Eh(UINTN RomMap) { return CallAx(0x1E, 0, 0, RomMap); }

UINT32 VortaStub20h(UINTN Data, UINTN Size, UINT8 Cl, UINT8 Ch) { return CallAx(0x20, ChCl(Ch, Cl), Data, Size); }

UINT32 VortaStub21h(UINT8 Ch) { return CallAlCl(0x21, ChCl(Ch, 0), 0, 0); }

UINT32 VortaStub41h(UINTN Request) { return CallAx(0x41, Request, 0, 0); }

UINT32 VortaStub42h(UINT8 Cl, UINTN Size, UINTN Data, UINT8 Ch) { return CallAx(0x42, ChCl(Ch, Cl), Data, Size); }

UINT32 VortaStub44h(UINTN RequestPage, UINTN Reply) { return CallAx(0x44, 0, RequestPage, Reply); }

UINT32 VortaStub45h(UINTN Request) { return CallAx(0x45, Request, 0, 0); }

UINT32 VortaStub48h(UINTN Rsi, UINTN Rcx) { return CallAlCl(0x48, Rcx, Rsi, 0); }

UINT32 VortaStub49h(UINTN Request) { return CallAx(0x49, Request, 0, 0); }

UINT32 VortaStub4Ch(UINTN Rsi, UINTN Rcx, UINTN Rdi) {
  SMI_REGISTERS Registers = {};
  Registers.Rcx = Rcx;
  Registers.Rsi = Rsi;
  Registers.Rdi = Rdi;
  RaiseVortaSmi(0x4C, &Registers);
  return ((UINT32)Registers.Rcx << 16) | ResultAx(Registers);
}

}  // extern "C"
