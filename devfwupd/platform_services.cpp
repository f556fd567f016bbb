// Library set-up and clean-up, the time base (time-stamp counter calibrated
// against the ACPI power-management timer), the exit-boot-services
// notification and the one-byte progress code.
#include "devfwupd/devfwupd.h"
#include "hal/hal.h"

namespace {

constexpr UINT32 kPmTimerMask = 0xFFFFFF;
constexpr UINT32 kPmTimerTicksPerMs = 3579;  // 3.579545 MHz
constexpr UINT32 kPmTimerSignBit = 0x800000;
// A PM timer read takes about a microsecond, so a millisecond is a few
// thousand reads; a timer that does not count must not hang the load.
constexpr UINTN kPmTimerPolls = 1000000;

UINT64 GuidHalf(const EFI_GUID &Guid, UINTN Half) {
  UINT64 Value;
  __builtin_memcpy(&Value, (const UINT8 *)&Guid + Half * 8, 8);
  return Value;
}

BOOLEAN SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return GuidHalf(A, 0) == GuidHalf(B, 0) && GuidHalf(A, 1) == GuidHalf(B, 1);
}

UINT64 TscFrequencyFromTable() {
  const EFI_GUID TableGuid = TSC_FREQUENCY_TABLE_GUID;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[Index];
    if (SameGuid(Entry.VendorGuid, TableGuid) && Entry.VendorTable != nullptr) {
      return *(const UINT64 *)Entry.VendorTable;
    }
  }
  return 0;
}

VOID PublishTscFrequency(UINT64 Frequency) {
  const EFI_GUID TableGuid = TSC_FREQUENCY_TABLE_GUID;
  UINT64 *Table = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof *Table, (VOID **)&Table))) {
    return;
  }
  *Table = Frequency;
  if (EFI_ERROR(gBS->InstallConfigurationTable(&TableGuid, Table))) {
    gBS->FreePool(Table);
  }
}

}  // namespace

extern "C" {

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
UINT64 gTscFrequency;
BOOLEAN gBootServicesExited;
EFI_EVENT gExitBootServicesEvent;
const UINT8 gProgressCodeConfig = PROGRESS_CODE_ENABLED;

UINT32 PmcBase(VOID) { return MmioRead32(PCIE_ADDRESS(0, LPC_DEVICE, 0, LPC_PMC_BASE_REGISTER)) & PMC_BASE_MASK; }

VOID *LocatePlatformNvsArea(VOID) {
  const EFI_GUID NvsGuid = PLATFORM_NVS_PROTOCOL_GUID;
  PLATFORM_NVS_PROTOCOL *Nvs = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&NvsGuid, nullptr, (VOID **)&Nvs)) || Nvs == nullptr) {
    return nullptr;
  }
  return Nvs->Area;
}

// Counts time-stamp counter ticks over one millisecond of the PM timer. The
// timer's I/O decode is switched on at the default base when it is off; when
// the firmware already decodes it, its own base is used. Returns 0 when the
// timer does not count.
UINT64 MeasureTscFrequency(VOID) {
  UINTN AcpiBaseRegister = PCIE_ADDRESS(0, LPC_DEVICE, 0, LPC_ACPI_BASE_REGISTER);
  UINT16 AcpiBase = ACPI_DEFAULT_BASE;
  if ((MmioRead8(AcpiBaseRegister) & LPC_ACPI_DECODE_ENABLE) == 0) {
    MmioWrite16(AcpiBaseRegister, (ACPI_DEFAULT_BASE & 0xFF82) | LPC_ACPI_DECODE_ENABLE);
  } else {
    AcpiBase = MmioRead16(AcpiBaseRegister) & ACPI_BASE_MASK;
  }
  UINT16 TimerPort = AcpiBase + ACPI_PM_TIMER_OFFSET;
  UINT32 Start = IoRead32(TimerPort) & kPmTimerMask;
  UINT64 TscStart = HalReadTsc();
  for (UINTN Poll = 0;; Poll++) {
    UINT32 Now = IoRead32(TimerPort) & kPmTimerMask;
    if (((Start + kPmTimerTicksPerMs - Now) & kPmTimerSignBit) != 0) {
      break;
    }
    if (Poll == kPmTimerPolls) {
      return 0;
    }
  }
  return (HalReadTsc() - TscStart) * 1000;
}

// A table value no time-stamp counter runs at would turn every delay into an
// endless wait (or none at all): the counter is measured instead, and the
// firmware's table is left as it is.
constexpr UINT64 kMinTscFrequency = 1000000ull;       // 1 MHz
constexpr UINT64 kMaxTscFrequency = 100000000000ull;  // 100 GHz

VOID InitializeTscFrequency(VOID) {
  const UINT64 TableFrequency = TscFrequencyFromTable();
  if (TableFrequency >= kMinTscFrequency && TableFrequency <= kMaxTscFrequency) {
    gTscFrequency = TableFrequency;
    return;
  }
  gTscFrequency = MeasureTscFrequency();
  if (gTscFrequency != 0 && TableFrequency == 0) {
    PublishTscFrequency(gTscFrequency);
  }
}

VOID MicroSecondDelay(UINTN MicroSeconds) {
  UINT64 End = HalReadTsc() + gTscFrequency * MicroSeconds / 1000000;
  while (HalReadTsc() <= End) {
    HalCpuPause();
  }
}

VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context) { gBootServicesExited = TRUE; }

// Code that runs in SMM never sees boot services end, so it needs no event.
VOID RegisterExitBootServicesNotify(VOID) {
  const EFI_GUID SmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&SmmBase2Guid, nullptr, (VOID **)&SmmBase2)) && SmmBase2 != nullptr) {
    BOOLEAN InSmram = FALSE;
    if (!EFI_ERROR(SmmBase2->InSmm(SmmBase2, &InSmram)) && InSmram) {
      return;
    }
  }
  const EFI_GUID ExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServices, nullptr, &ExitBootServicesGroup,
                                   &gExitBootServicesEvent))) {
    gExitBootServicesEvent = nullptr;
  }
}

EFI_STATUS LibrarySetup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  InitializeTscFrequency();
  RegisterExitBootServicesNotify();
  return EFI_SUCCESS;
}

VOID LibraryCleanup(VOID) {
  if (gExitBootServicesEvent != nullptr) {
    gBS->CloseEvent(gExitBootServicesEvent);
    gExitBootServicesEvent = nullptr;
  }
}

// Sends a progress code to the platform's code display on controller 1.
VOID SendProgressCode(UINT8 Code) {
  if ((gProgressCodeConfig & PROGRESS_CODE_ENABLED) == 0 || gBootServicesExited) {
    return;
  }
  const UINT8 Prefix = PROGRESS_PREFIX;
  if (!EFI_ERROR(I2cHostWrite(&gProgressI2cHost, PROGRESS_CONTROLLER, PROGRESS_ADDRESS, 1, &Prefix, FALSE, TRUE))) {
    I2cHostWrite(&gProgressI2cHost, PROGRESS_CONTROLLER, PROGRESS_ADDRESS, 1, &Code, TRUE, FALSE);
  }
}

}  // extern "C"
