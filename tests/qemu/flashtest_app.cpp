// Test application for real firmware: run from the UEFI shell after
// `load flashdrv.efi`, it drives the driver through FLASH_SERVICE_PROTOCOL the
// way the shell flash utility does and prints one "PASS <name>" or
// "FAIL <name>: detail" line per check, then "FLASHTEST DONE".
#include "efi/efi.h"
#include "flashdrv/core/driver.h"
#include "hal/hal.h"

namespace {

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;

const EFI_GUID kFlashServiceGuid = FLASH_SERVICE_PROTOCOL_GUID;
const EFI_GUID kComponentNameGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

UINTN Failures;

// One console line, assembled piecewise and written with CR LF.
class Line {
 public:
  Line &Text(const CHAR8 *Ascii) {
    while (*Ascii != '\0') Put((CHAR16)(UINT8)*Ascii++);
    return *this;
  }
  Line &Text(const CHAR16 *Wide) {
    if (Wide == nullptr) return Text("(null)");
    while (*Wide != 0) Put(*Wide++);
    return *this;
  }
  Line &Hex(UINT64 Value) {
    Text("0x");
    bool Leading = true;
    for (INT32 Shift = 60; Shift >= 0; Shift -= 4) {
      const UINT32 Digit = (UINT32)(Value >> Shift) & 0xF;
      Leading = Leading && Digit == 0 && Shift != 0;
      if (!Leading) Put((CHAR16)(Digit < 10 ? '0' + Digit : 'A' + Digit - 10));
    }
    return *this;
  }
  // Decimal digits by 64-bit division: on IA32 every digit goes through the
  // compiler's division helpers.
  Line &Dec(INT64 Value) {
    UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
    if (Value < 0) Put('-');
    CHAR16 Digits[20];
    UINTN Count = 0;
    do {
      Digits[Count++] = (CHAR16)('0' + Magnitude % 10);
      Magnitude /= 10;
    } while (Magnitude != 0);
    while (Count != 0) Put(Digits[--Count]);
    return *this;
  }
  VOID Print() {
    Put('\r');
    Put('\n');
    Buffer_[Length_] = 0;
    ST->ConOut->OutputString(ST->ConOut, Buffer_);
  }

 private:
  VOID Put(CHAR16 Char) {
    if (Length_ + 3 < kCapacity) Buffer_[Length_++] = Char;
  }
  static constexpr UINTN kCapacity = 400;
  CHAR16 Buffer_[kCapacity];
  UINTN Length_ = 0;
};

VOID Pass(const CHAR8 *Name) { Line().Text("PASS ").Text(Name).Print(); }

// Starts a failure line; the caller adds the detail and prints it.
Line Fail(const CHAR8 *Name) {
  Failures++;
  Line Out;
  Out.Text("FAIL ").Text(Name).Text(": ");
  return Out;
}

bool SameText(const CHAR16 *Left, const CHAR16 *Right) {
  if (Left == nullptr || Right == nullptr) return Left == Right;
  while (*Left != 0 && *Left == *Right) {
    Left++;
    Right++;
  }
  return *Left == *Right;
}

// ------------------------------------------------------------- 64-bit helpers
// Operands come from volatile cells so the compiler cannot fold the
// operations; the expected values are folded at compile time.
constexpr UINT64 kDividend = 0x123456789ABCDEF0ULL;
constexpr UINT64 kSmallDivisor = 0x12345;
constexpr UINT64 kWideDivisor = 0x100000007ULL;
constexpr INT64 kNegative = -1000000000000007LL;
constexpr INT64 kSignedDivisor = 37;
constexpr UINT32 kShift = 40;

struct ArithCase {
  const CHAR8 *Name;
  UINT64 Got, Expected;
};

#if defined(__i386__)
// The compiler inlines 64-bit multiplies and shifts, so call every helper
// directly as well: the division group with its callee-popped stack
// arguments, the shifts with EDX:EAX and CL, checking that ECX survives.
extern "C" {
UINT64 __attribute__((stdcall)) HelperAulldiv(UINT64, UINT64) __asm__("__aulldiv");
UINT64 __attribute__((stdcall)) HelperAullrem(UINT64, UINT64) __asm__("__aullrem");
INT64 __attribute__((stdcall)) HelperAlldiv(INT64, INT64) __asm__("__alldiv");
INT64 __attribute__((stdcall)) HelperAllrem(INT64, INT64) __asm__("__allrem");
UINT64 __attribute__((stdcall)) HelperAllmul(UINT64, UINT64) __asm__("__allmul");
}

// Only CL counts; the upper bits of ECX must be ignored and kept.
constexpr UINT32 kCountWithJunk = 0xABCDEF00 | kShift;

#define SHIFT_HELPER(Symbol)                                                             \
  [](UINT64 Value) -> UINT64 {                                                           \
    UINT32 Count = kCountWithJunk;                                                       \
    __asm__ __volatile__("calll " Symbol : "+A"(Value), "+c"(Count) : : "cc", "memory"); \
    return Count == kCountWithJunk ? Value : 0xDEADDEADDEADDEADULL;                      \
  }

VOID HelperCases(ArithCase *Out) {
  volatile UINT64 Dividend = kDividend, WideDivisor = kWideDivisor;
  volatile INT64 Negative = kNegative, SignedDivisor = kSignedDivisor;
  const ArithCase Cases[] = {
      {"__aulldiv", HelperAulldiv(Dividend, WideDivisor), kDividend / kWideDivisor},
      {"__aullrem", HelperAullrem(Dividend, WideDivisor), kDividend % kWideDivisor},
      {"__alldiv", (UINT64)HelperAlldiv(Negative, SignedDivisor), (UINT64)(kNegative / kSignedDivisor)},
      {"__allrem", (UINT64)HelperAllrem(Negative, SignedDivisor), (UINT64)(kNegative % kSignedDivisor)},
      {"__allmul", HelperAllmul(Dividend, WideDivisor), kDividend * kWideDivisor},
      {"__allshl", SHIFT_HELPER("__allshl")(Dividend), kDividend << kShift},
      {"__aullshr", SHIFT_HELPER("__aullshr")(Dividend), kDividend >> kShift},
      {"__allshr", SHIFT_HELPER("__allshr")((UINT64)Negative), (UINT64)(kNegative >> kShift)},
  };
  for (const ArithCase &Case : Cases) *Out++ = Case;
}
constexpr UINTN kHelperCases = 8;
#else
VOID HelperCases(ArithCase *) {}
constexpr UINTN kHelperCases = 0;
#endif

VOID CheckArithmetic() {
  volatile UINT64 Dividend = kDividend, SmallDivisor = kSmallDivisor, WideDivisor = kWideDivisor;
  volatile INT64 Negative = kNegative, SignedDivisor = kSignedDivisor;
  volatile UINT32 Shift = kShift;
  ArithCase Cases[10 + kHelperCases] = {
      {"udiv", Dividend / SmallDivisor, kDividend / kSmallDivisor},
      {"urem", Dividend % SmallDivisor, kDividend % kSmallDivisor},
      {"udiv wide", Dividend / WideDivisor, kDividend / kWideDivisor},
      {"urem wide", Dividend % WideDivisor, kDividend % kWideDivisor},
      {"sdiv", (UINT64)(Negative / SignedDivisor), (UINT64)(kNegative / kSignedDivisor)},
      {"srem", (UINT64)(Negative % SignedDivisor), (UINT64)(kNegative % kSignedDivisor)},
      {"mul", Dividend * SmallDivisor, kDividend * kSmallDivisor},
      {"shl", Dividend << Shift, kDividend << kShift},
      {"shr", Dividend >> Shift, kDividend >> kShift},
      {"sar", (UINT64)(Negative >> Shift), (UINT64)(kNegative >> kShift)},
  };
  HelperCases(Cases + 10);
  Line()
      .Text("INFO arith64 ")
      .Hex(kDividend)
      .Text(" / ")
      .Hex(kSmallDivisor)
      .Text(" = ")
      .Hex(Cases[0].Got)
      .Text(" rem ")
      .Hex(Cases[1].Got)
      .Text("; ")
      .Dec(kNegative)
      .Text(" / 37 = ")
      .Dec((INT64)Cases[4].Got)
      .Text(" rem ")
      .Dec((INT64)Cases[5].Got)
      .Text("; helpers called directly: ")
      .Dec((INT64)kHelperCases)
      .Print();
  bool Ok = true;
  for (const ArithCase &Case : Cases) {
    if (Case.Got != Case.Expected) {
      Fail("arith64").Text(Case.Name).Text(" gave ").Hex(Case.Got).Text(", expected ").Hex(Case.Expected).Print();
      Ok = false;
    }
  }
  if (Ok) Pass("arith64");
}

// ------------------------------------------------------------ SMI routine
// The driver's SMI routine on the real processor, with the OUT aimed at the
// POST port: registers the routine must keep hold sentinels across the call,
// and the block comes back with the registers as they were after the OUT.
SMI_REGISTERS gSmiBlock;
SMI_REGISTERS *gSmiBlockPointer = &gSmiBlock;
VOID (*gSmiRoutine)(SMI_REGISTERS *) = HalSoftwareSmi;
UINTN gKept[8];

#if defined(__x86_64__)
const CHAR8 *const kKeptNames[] = {"RBX", "RSI", "RDI", "R12", "R13", "R14", "R15"};
constexpr UINTN kKeptCount = 7;
VOID CallSmiRoutine() {
  __asm__ __volatile__(
      "movabsq $0x5A5A000000000001, %%rbx\n\t"
      "movabsq $0x5A5A000000000002, %%rsi\n\t"
      "movabsq $0x5A5A000000000003, %%rdi\n\t"
      "movabsq $0x5A5A000000000004, %%r12\n\t"
      "movabsq $0x5A5A000000000005, %%r13\n\t"
      "movabsq $0x5A5A000000000006, %%r14\n\t"
      "movabsq $0x5A5A000000000007, %%r15\n\t"
      "movq %[block], %%rcx\n\t"
      "subq $40, %%rsp\n\t"
      "callq *%[routine]\n\t"
      "addq $40, %%rsp\n\t"
      "movq %%rbx, %[kept0]\n\t"
      "movq %%rsi, %[kept1]\n\t"
      "movq %%rdi, %[kept2]\n\t"
      "movq %%r12, %[kept3]\n\t"
      "movq %%r13, %[kept4]\n\t"
      "movq %%r14, %[kept5]\n\t"
      "movq %%r15, %[kept6]\n\t"
      : [kept0] "=m"(gKept[0]), [kept1] "=m"(gKept[1]), [kept2] "=m"(gKept[2]), [kept3] "=m"(gKept[3]),
        [kept4] "=m"(gKept[4]), [kept5] "=m"(gKept[5]), [kept6] "=m"(gKept[6])
      : [block] "m"(gSmiBlockPointer), [routine] "m"(gSmiRoutine)
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory");
}
UINTN KeptSentinel(UINTN Index) { return 0x5A5A000000000001ull + Index; }
#else
const CHAR8 *const kKeptNames[] = {"EBX", "ECX", "EDX", "ESI", "EDI"};
constexpr UINTN kKeptCount = 5;
VOID CallSmiRoutine() {
  __asm__ __volatile__(
      "movl $0x5A5A0001, %%ebx\n\t"
      "movl $0x5A5A0002, %%ecx\n\t"
      "movl $0x5A5A0003, %%edx\n\t"
      "movl $0x5A5A0004, %%esi\n\t"
      "movl $0x5A5A0005, %%edi\n\t"
      "pushl %[block]\n\t"
      "calll *%[routine]\n\t"
      "addl $4, %%esp\n\t"
      "movl %%ebx, %[kept0]\n\t"
      "movl %%ecx, %[kept1]\n\t"
      "movl %%edx, %[kept2]\n\t"
      "movl %%esi, %[kept3]\n\t"
      "movl %%edi, %[kept4]\n\t"
      : [kept0] "=m"(gKept[0]), [kept1] "=m"(gKept[1]), [kept2] "=m"(gKept[2]), [kept3] "=m"(gKept[3]),
        [kept4] "=m"(gKept[4])
      : [block] "m"(gSmiBlockPointer), [routine] "m"(gSmiRoutine)
      : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}
UINTN KeptSentinel(UINTN Index) { return 0x5A5A0001u + Index; }
#endif

VOID CheckSmiRoutine() {
  const SMI_REGISTERS Given = {0x55, 0x24565833, 0x3333, 0x80, 0x6666, 0x7777};
  gSmiBlock = Given;
  CallSmiRoutine();
  bool Ok = true;
  for (UINTN Index = 0; Index < kKeptCount; Index++) {
    if (gKept[Index] != KeptSentinel(Index)) {
      Fail("smi-registers").Text(kKeptNames[Index]).Text(" changed to ").Hex(gKept[Index]).Print();
      Ok = false;
    }
  }
  const UINTN *Before = &Given.Rax, *After = &gSmiBlock.Rax;
  for (UINTN Index = 0; Index < 6; Index++) {
    if (Before[Index] != After[Index]) {
      Fail("smi-registers").Text("block word ").Dec((INT64)Index).Text(" came back as ").Hex(After[Index]).Print();
      Ok = false;
    }
  }
  if (Ok) Pass("smi-registers");
}

// The machine the driver runs on has memory above 4 GB (x64), so the
// firmware may hand out pool there.
VOID CheckMemoryAbove4G() {
#if defined(__x86_64__)
  UINT8 Map[16384];
  UINTN Size = sizeof(Map), Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = BS->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version);
  UINT64 Above = 0;
  for (UINTN At = 0; !EFI_ERROR(Status) && DescriptorSize != 0 && At + DescriptorSize <= Size; At += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *D = (const EFI_MEMORY_DESCRIPTOR *)(Map + At);
    if (D->Type == EfiConventionalMemory && D->PhysicalStart >= 0x100000000ull) Above += D->NumberOfPages * 4096;
  }
  Line().Text("INFO memory-above-4g ").Hex(Above).Print();
  if (Above != 0)
    Pass("memory-above-4g");
  else
    Fail("memory-above-4g").Text("no conventional memory above 4 GB, status ").Hex(Status).Print();
#endif
}

// ------------------------------------------------------------ protocol checks
VOID CheckHeader(const CHAR8 *Name, VOID(EFIAPI *Operation)(CHAR16 *, CHAR16 *, CHAR16 *),
                 const CHAR16 *ExpectedVersion) {
  CHAR16 Title[128] = u"unset", Version[64] = u"unset", Minor[16] = u"unset";
  Operation(nullptr, nullptr, nullptr);
  Operation(Title, Version, Minor);
  if (SameText(Title, u"TarvenVX3 BIOS Flash Utility") && SameText(Version, ExpectedVersion) &&
      SameText(Minor, u".00")) {
    Pass(Name);
  } else {
    Fail(Name).Text("'").Text(Title).Text("' '").Text(Version).Text("' '").Text(Minor).Text("'").Print();
  }
}

// A field of the packed record, read by offset and width.
struct FieldValue {
  const CHAR8 *Name;
  UINTN Offset;
  UINTN Width;
  UINT32 Value;
};

#define SWITCH_FIELD(Field, Value) \
  { #Field, offsetof(FUNCTIONAL_SWITCH, Field), sizeof(FUNCTIONAL_SWITCH::Field), Value }

UINT32 ReadField(const FUNCTIONAL_SWITCH &Record, const FieldValue &Field) {
  const UINT8 *Bytes = (const UINT8 *)&Record + Field.Offset;
  UINT32 Value = 0;
  for (UINTN Index = Field.Width; Index != 0; Index--) Value = (Value << 8) | Bytes[Index - 1];
  return Value;
}

// Reports every field that differs; returns true when all match.
bool ExpectFields(const CHAR8 *Name, const FUNCTIONAL_SWITCH &Record, const FieldValue *Fields, UINTN Count) {
  bool Ok = true;
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINT32 Got = ReadField(Record, Fields[Index]);
    if (Got != Fields[Index].Value) {
      Fail(Name).Text(Fields[Index].Name).Text(" = ").Hex(Got).Text(", expected ").Hex(Fields[Index].Value).Print();
      Ok = false;
    }
  }
  return Ok;
}

// A record as a caller prepares it: version 3, every other byte a filler
// that shows which fields the driver wrote.
VOID PrepareRecord(FUNCTIONAL_SWITCH *Record, UINT8 Filler) {
  BS->SetMem(Record, sizeof(*Record), Filler);
  Record->StructVersion = FUNCTIONAL_SWITCH_VERSION;
}

VOID CheckSwitchRecord(FLASH_SERVICE_PROTOCOL *Flash) {
  FUNCTIONAL_SWITCH Record;
  PrepareRecord(&Record, 0xA5);
  Flash->GetInitialFunctionalSwitch(&Record, TRUE);
  // Defaults come back; the fields the driver keeps for itself are never
  // copied to a caller, so they keep the caller's filler.
  const FieldValue Defaults[] = {
      SWITCH_FIELD(StructVersion, 3),
      SWITCH_FIELD(Confirm, 0),
      SWITCH_FIELD(CheckModelName, 1),
      SWITCH_FIELD(CheckAC, 1),
      SWITCH_FIELD(SMIErrorRetryCount, 5),
      SWITCH_FIELD(SMIErrorRetryDelay, 100),
      SWITCH_FIELD(VerifyErrorRetryCount, 3),
      SWITCH_FIELD(CompareBeforeWrite, 1),
      SWITCH_FIELD(Reboot, 1),
      SWITCH_FIELD(Shutdown, 0),
      SWITCH_FIELD(VendorID, 0x1656),
      SWITCH_FIELD(DebugLog, 0),
      SWITCH_FIELD(LogFileName[0], 0),
      SWITCH_FIELD(UpdateOEMME, 0),
      SWITCH_FIELD(VORTAVersion, 0xA5A5),
      SWITCH_FIELD(VerifyAfterWrite, 0xA5),
  };
  if (ExpectFields("switch-defaults", Record, Defaults, sizeof(Defaults) / sizeof(Defaults[0]))) {
    Pass("switch-defaults");
  }

  // Changed fields of all three copy groups travel in and back out.
  Record.SMIErrorRetryCount = 9;
  Record.Reboot = 0;
  Record.UpdateEc = 1;
  Record.DebugLevel = 3;
  Record.MFDFileBios[0] = u'X';
  Flash->SetFunctionalSwitch(&Record);
  FUNCTIONAL_SWITCH Back;
  PrepareRecord(&Back, 0);
  Flash->GetFunctionalSwitch(&Back);
  const FieldValue Changed[] = {
      SWITCH_FIELD(SMIErrorRetryCount, 9), SWITCH_FIELD(Reboot, 0),           SWITCH_FIELD(UpdateEc, 1),
      SWITCH_FIELD(DebugLevel, 3),         SWITCH_FIELD(MFDFileBios[0], 'X'), SWITCH_FIELD(CheckAC, 1),
  };
  if (ExpectFields("switch-roundtrip", Back, Changed, sizeof(Changed) / sizeof(Changed[0]))) {
    Pass("switch-roundtrip");
  }
}

VOID CheckReturnStatus(FLASH_SERVICE_PROTOCOL *Flash) {
  Flash->SetReturnCode(7);
  const EFI_STATUS Error = Flash->GetReturnStatus();
  Flash->SetReturnCode(0);
  const EFI_STATUS Success = Flash->GetReturnStatus();
  Line().Text("INFO return-status ").Hex(Error).Print();
  if (Error == EFIERR(7) && Success == EFI_SUCCESS) {
    Pass("return-status");
  } else {
    Fail("return-status").Text("code 7 gave ").Hex(Error).Text(", code 0 gave ").Hex(Success).Print();
  }
}

// The handle the driver installed its table on: its own image handle.
EFI_HANDLE FindDriverHandle() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BS->LocateHandleBuffer(ByProtocol, &kFlashServiceGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Count != 1) {
    Fail("driver-handle").Text("LocateHandleBuffer ").Hex(Status).Text(", handles ").Dec((INT64)Count).Print();
    if (!EFI_ERROR(Status)) BS->FreePool(Handles);
    return nullptr;
  }
  EFI_HANDLE Handle = Handles[0];
  BS->FreePool(Handles);
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  Status = BS->HandleProtocol(Handle, &kLoadedImageGuid, (VOID **)&Image);
  if (EFI_ERROR(Status) || Image->Unload == nullptr) {
    Fail("driver-handle").Text("no loaded image with an unload handler: ").Hex(Status).Print();
    return nullptr;
  }
  Pass("driver-handle");
  return Handle;
}

VOID CheckComponentName(EFI_HANDLE Driver) {
  EFI_COMPONENT_NAME_PROTOCOL *Names = nullptr;
  EFI_STATUS Status = BS->HandleProtocol(Driver, &kComponentNameGuid, (VOID **)&Names);
  if (EFI_ERROR(Status)) {
    Fail("component-name").Text("HandleProtocol ").Hex(Status).Print();
    return;
  }
  CHAR16 *Name = nullptr;
  const EFI_STATUS English = Names->GetDriverName(Names, "eng", &Name);
  CHAR16 *Unused = nullptr;
  const EFI_STATUS TwoLetter = Names->GetDriverName(Names, "en", &Unused);
  if (English == EFI_SUCCESS && SameText(Name, u"1.00.14.02") && TwoLetter == EFI_UNSUPPORTED) {
    Pass("component-name");
  } else {
    Fail("component-name")
        .Text("eng ")
        .Hex(English)
        .Text(" '")
        .Text(English == EFI_SUCCESS ? Name : u"")
        .Text("', en ")
        .Hex(TwoLetter)
        .Print();
  }
}

// OVMF has no VORTA flash service. Its FADT names an SMI command port, so the
// driver's calls do raise SMIs, but nothing answers them: the session set-up
// (operation 0) and the EC part query (operation 11) must fail and return.
VOID CheckWithoutFlashService(FLASH_SERVICE_PROTOCOL *Flash) {
  const BOOLEAN Session = Flash->InitialSmi();
  UINTN Value = 0x5A5A;
  const BOOLEAN EcPart = Flash->QueryEmbeddedEcImage(&Value);
  PLATFORM_INFO_TEXT Info;
  BS->SetMem(&Info, sizeof(Info), 0xCC);
  const EFI_STATUS InfoStatus = Flash->GetCurrentPlatformInfo(&Info);
  Line()
      .Text("INFO no-flash-service InitialSmi ")
      .Dec(Session)
      .Text(", QueryEmbeddedEcImage ")
      .Dec(EcPart)
      .Text(", platform '")
      .Text(InfoStatus == EFI_SUCCESS ? Info.ModelName : u"?")
      .Text("'")
      .Print();
  if (Session == FALSE && EcPart == FALSE && Value == 0x5A5A && InfoStatus == EFI_SUCCESS && Info.ModelName[0] == 0) {
    Pass("no-flash-service");
  } else {
    Fail("no-flash-service").Text("an operation claimed a firmware answer").Print();
  }
}

// Image operations on an image built here: the version data table (operation
// 2) at an odd offset, then the secure container test (operation 19) before
// and after the signature is added, and the signing tool's version (16).
VOID PutText(UINT8 *At, const CHAR8 *Text) {
  while (*Text != '\0') *At++ = (UINT8)*Text++;
  *At = 0;
}

VOID CheckImageOperations(FLASH_SERVICE_PROTOCOL *Flash) {
  const UINT32 Size = 0x10000;
  UINT8 *Image = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Image))) {
    Fail("image-info").Text("no pool").Print();
    return;
  }
  for (UINT32 Index = 0; Index < Size; Index++) Image[Index] = (UINT8)('A' + Index % 26);
  const UINT32 Bvdt = 0x4321;
  PutText(Image + Bvdt, "$BVDT");
  PutText(Image + Bvdt + 13, "$QX.1.02.03");
  PutText(Image + Bvdt + 38, "$QEMU-PC");
  PutText(Image + 0x8000, "T#EFI#DRV_2.5a");

  PLATFORM_INFO_TEXT Info;
  BS->SetMem(&Info, sizeof(Info), 0);
  const EFI_STATUS Status = Flash->GetNewImagePlatformInfo(Image, Size, &Info);
  if (Status == EFI_SUCCESS && SameText(Info.ModelName, u"QEMU-PC") && SameText(Info.ModelVersion, u"QX.1.02.03")) {
    Pass("image-info");
  } else {
    Fail("image-info")
        .Text("status ")
        .Hex(Status)
        .Text(" '")
        .Text(Info.ModelName)
        .Text("' '")
        .Text(Info.ModelVersion)
        .Text("'")
        .Print();
  }

  const BOOLEAN Plain = Flash->IsSecureImageCheck(Image, Size);
  static const UINT8 Signature[20] = {'$',  'T',  'S',  'B',  0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                                      0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  BS->CopyMem(Image + 0xC001, (VOID *)Signature, sizeof(Signature));
  const BOOLEAN Secure = Flash->IsSecureImageCheck(Image, Size);
  CHAR8 Version[16];
  BS->SetMem(Version, sizeof(Version), 0x55);
  const BOOLEAN Found = Flash->GetSecureFlashVersion(Version);
  const bool VersionOk =
      Version[0] == '2' && Version[1] == '.' && Version[2] == '5' && Version[3] == 'a' && Version[4] == 0;
  if (Plain == FALSE && Secure == TRUE && Found == TRUE && VersionOk) {
    Pass("secure-image");
  } else {
    Fail("secure-image").Text("plain ").Dec(Plain).Text(", secure ").Dec(Secure).Text(", found ").Dec(Found).Print();
  }
  BS->FreePool(Image);
}

// Without the firmware's secure services: the secure update (operation 6)
// cannot open its session, and a signed container handed to the shell update
// (operation 1) finds neither the capsule (48h) nor the OEM secure flash (4Ch),
// whose unanswered SMIs leave the not-supported value in AL. Both fail and
// return.
VOID CheckSecureWithoutFlashService(FLASH_SERVICE_PROTOCOL *Flash) {
  const UINT32 Size = 0x20000;
  UINT8 *Image = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Image))) {
    Fail("secure-no-service").Text("no pool").Print();
    return;
  }
  for (UINT32 Index = 0; Index < Size; Index++) Image[Index] = (UINT8)('A' + Index % 26);
  static const UINT8 Signature[20] = {'$',  'T',  'S',  'B',  0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                                      0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  BS->CopyMem(Image + 0x100, (VOID *)Signature, sizeof(Signature));
  PutText(Image + 0x200, "T#EFI#DRV_2.5a");
  const EFI_STATUS Secure = Flash->RunSecureUpdate(Image, Size, Image, 0x10000);
  const EFI_STATUS Shell = Flash->ShellUpdate(Image, Size);
  BS->FreePool(Image);
  Line().Text("INFO secure-no-service RunSecureUpdate ").Hex(Secure).Text(", ShellUpdate ").Hex(Shell).Print();
  if (Secure == EFI_UNSUPPORTED && Shell == EFI_UNSUPPORTED) {
    Pass("secure-no-service");
  } else {
    Fail("secure-no-service").Text("an update claimed success").Print();
  }
}

// [MULTI_FD] selection on the emulated machine's real hardware: q35's LPC
// bridge (bus 0, device 0x1F, function 0) has vendor 0x8086, read through
// the firmware's PCI Root Bridge I/O protocol. The first entry names another
// vendor and must be passed over; the second selects its file names.
VOID CheckMultiFdOnLpcBridge(FLASH_SERVICE_PROTOCOL *Flash) {
  CHAR8 Text[] =
      "[MULTI_FD]\r\nFlag=1\r\n"
      "FD#00=PCI,0,1F,0,0,FFFF,1022,other.fd,other.me,other.ini\r\n"
      "FD#01=PCI,0,1F,0,0,FFFF,8086,lpc.fd,lpc.me,lpc.ini\r\n";
  UINT32 Size = sizeof(Text) - 1;
  const EFI_STATUS Status = Flash->LoadSettings(Text, &Size);
  FUNCTIONAL_SWITCH Record;
  PrepareRecord(&Record, 0);
  Flash->GetFunctionalSwitch(&Record);
  Line()
      .Text("INFO multi-fd ")
      .Hex(Status)
      .Text(" '")
      .Text(Record.MFDFileBios)
      .Text("' '")
      .Text(Record.MFDFileMe)
      .Text("' '")
      .Text(Record.MFDFileIni)
      .Text("'")
      .Print();
  if (Status == EFI_SUCCESS && Record.EnableMultiFd == 1 && SameText(Record.MFDFileBios, u"lpc.fd") &&
      SameText(Record.MFDFileMe, u"lpc.me") && SameText(Record.MFDFileIni, u"lpc.ini")) {
    Pass("multi-fd-lpc");
  } else {
    Fail("multi-fd-lpc").Text("the LPC bridge entry did not select its names").Print();
  }
}

// ------------------------------------------------------- settings and power
const EFI_GUID kSettingsVariableGuid = {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};
const EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const CHAR16 kSettingsVariableName[] = u"FlashINISettings";

EFI_STATUS ProbeSettingsVariable() {
  UINT8 Data[512];
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  return ST->RuntimeServices->GetVariable(kSettingsVariableName, &kSettingsVariableGuid, &Attributes, &Size, Data);
}

bool Contains(const CHAR8 *Text, UINTN Length, const CHAR8 *Search) {
  UINTN SearchLength = 0;
  while (Search[SearchLength] != '\0') SearchLength++;
  for (UINTN Start = 0; Start + SearchLength <= Length; Start++) {
    UINTN Index = 0;
    while (Index < SearchLength && Text[Start + Index] == Search[Index]) Index++;
    if (Index == SearchLength) return true;
  }
  return false;
}

// startup.nsh left the settings variable ([Log_file] on at level 4,
// [Others] VerifyErrorRetry=9). Operation 5 must take it instead of the
// caller's text and delete it; the log opens in the root of the volume this
// application was loaded from (operation 23).
VOID CheckSettingsVariable(FLASH_SERVICE_PROTOCOL *Flash, EFI_HANDLE ImageHandle) {
  const EFI_STATUS Before = ProbeSettingsVariable();
  Flash->SetLogLocation(ImageHandle, const_cast<CHAR16 *>(u"\\"));
  CHAR8 Text[] = "[Others]\r\nVerifyErrorRetry=2\r\n";
  UINT32 Size = sizeof(Text) - 1;
  const EFI_STATUS Status = Flash->LoadSettings(Text, &Size);
  const EFI_STATUS After = ProbeSettingsVariable();
  FUNCTIONAL_SWITCH Record;
  PrepareRecord(&Record, 0);
  Flash->GetFunctionalSwitch(&Record);
  Line()
      .Text("INFO settings-variable before ")
      .Hex(Before)
      .Text(", after ")
      .Hex(After)
      .Text(", DebugLog ")
      .Dec(Record.DebugLog)
      .Text(", DebugLevel ")
      .Dec(Record.DebugLevel)
      .Text(", VerifyErrorRetryCount ")
      .Dec(Record.VerifyErrorRetryCount)
      .Print();
  if (Before == EFI_SUCCESS && Status == EFI_SUCCESS && After == EFI_NOT_FOUND && Record.DebugLog == 1 &&
      Record.DebugLevel == 4 && Record.VerifyErrorRetryCount == 9) {
    Pass("settings-variable");
  } else {
    Fail("settings-variable").Text("the variable was not consumed as the settings").Print();
  }
}

// The log file as the volume holds it now, read through the firmware's own
// file system driver.
VOID CheckLogFile(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = BS->HandleProtocol(ImageHandle, &kLoadedImageGuid, (VOID **)&Image);
  if (!EFI_ERROR(Status)) Status = BS->HandleProtocol(Image->DeviceHandle, &kSimpleFileSystemGuid, (VOID **)&Volume);
  if (!EFI_ERROR(Status)) Status = Volume->OpenVolume(Volume, &Root);
  if (!EFI_ERROR(Status)) Status = Root->Open(Root, &File, u"\\TarvenFlashDriver.Log", EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    if (Root != nullptr) Root->Close(Root);
    Fail("log-file").Text("TarvenFlashDriver.Log not opened: ").Hex(Status).Print();
    return;
  }
  static CHAR8 Text[0x10000];
  UINTN Size = sizeof(Text);
  Status = File->Read(File, &Size, Text);
  File->Close(File);
  Root->Close(Root);
  Line().Text("INFO log-file ").Dec((INT64)Size).Text(" bytes, read ").Hex(Status).Print();
  if (!EFI_ERROR(Status) && Contains(Text, Size, "========== Platform.ini Settings Start ==========") &&
      Contains(Text, Size, "[Log_file]\r\r\nFlag=1\r\r\n") && Contains(Text, Size, "VerifyErrorRetry=9\r\r\n") &&
      Contains(Text, Size, "=========== Platform.ini Settings End ===========")) {
    Pass("log-file");
  } else {
    Fail("log-file").Text("the settings dump is not in the log").Print();
  }
}

// Without a flash service the platform status stays all zero: the AC check
// (on by default) fails and the "No AC" banner is printed in red.
VOID CheckPowerWithoutStatus(FLASH_SERVICE_PROTOCOL *Flash) {
  const BOOLEAN Passed = Flash->CheckPwrStatus();
  const INT32 Attribute = ST->ConOut->Mode->Attribute;
  Line().Text("INFO power-no-ac result ").Dec(Passed).Text(", attribute after ").Hex((UINT32)Attribute).Print();
  if (Passed == FALSE && Attribute == 0x0F) {
    Pass("power-no-ac");
  } else {
    Fail("power-no-ac").Text("the power check passed or left the banner colours").Print();
  }
}

VOID CheckUnload(EFI_HANDLE Driver) {
  const EFI_STATUS Status = BS->UnloadImage(Driver);
  VOID *Interface = nullptr;
  const EFI_STATUS Locate = BS->LocateProtocol(&kFlashServiceGuid, nullptr, &Interface);
  if (Status == EFI_SUCCESS && Locate == EFI_NOT_FOUND) {
    Pass("unload");
  } else {
    Fail("unload").Text("UnloadImage ").Hex(Status).Text(", LocateProtocol afterwards ").Hex(Locate).Print();
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FlashTestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ST = SystemTable;
  BS = SystemTable->BootServices;
  Line().Text("FLASHTEST START (").Dec((INT64)sizeof(UINTN) * 8).Text("-bit)").Print();

  CheckArithmetic();
  CheckSmiRoutine();
  CheckMemoryAbove4G();

  FLASH_SERVICE_PROTOCOL *Flash = nullptr;
  EFI_STATUS Status = BS->LocateProtocol(&kFlashServiceGuid, nullptr, (VOID **)&Flash);
  if (EFI_ERROR(Status) || Flash == nullptr) {
    Fail("locate").Text("LocateProtocol ").Hex(Status).Print();
  } else {
    Pass("locate");
    CheckHeader("header15", Flash->GetShellFlashHeader, u"Version 1.2r");
    CheckHeader("header17", Flash->GetEfdEdoreHeader, u"Version 1.00.19-Beta2");
    CheckSwitchRecord(Flash);
    CheckReturnStatus(Flash);
    CheckWithoutFlashService(Flash);
    CheckSettingsVariable(Flash, ImageHandle);
    CheckLogFile(ImageHandle);
    CheckPowerWithoutStatus(Flash);
    CheckMultiFdOnLpcBridge(Flash);
    CheckImageOperations(Flash);
    CheckSecureWithoutFlashService(Flash);
    EFI_HANDLE Driver = FindDriverHandle();
    if (Driver != nullptr) {
      CheckComponentName(Driver);
      CheckUnload(Driver);
    }
  }
  Line().Text("FLASHTEST DONE, failures ").Dec((INT64)Failures).Print();
  return Failures == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
