// Hardware facade: everything the drivers do that is not plain memory access.
// The x64 and IA32 backends execute the machine instructions; the host backend
// routes every call to the virtual platform (see hal/host/hal_host.h).
#pragma once

#include "efi/efi_types.h"

extern "C" {

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// Register block of a software SMI. The routine loads EBX, EAX, ECX, EDX, ESI
// and EDI (RSI/RDI at full width on x64) exactly as given, executes
// OUT DX, AL with nothing in between, and stores the registers the firmware's
// SMI handler left in the saved processor state back into the block.
struct SMI_REGISTERS {
  UINTN Rax;
  UINTN Rbx;
  UINTN Rcx;
  UINTN Rdx;
  UINTN Rsi;
  UINTN Rdi;
};
static_assert(sizeof(SMI_REGISTERS) == 6 * sizeof(UINTN));
static_assert(offsetof(SMI_REGISTERS, Rsi) == 4 * sizeof(UINTN));

VOID HalSoftwareSmi(SMI_REGISTERS *Registers);

// Processor flags; bit 9 is the interrupt flag.
UINTN HalReadFlags(VOID);
VOID HalDisableInterrupts(VOID);
VOID HalEnableInterrupts(VOID);

UINT64 HalReadTsc(VOID);
VOID HalCpuPause(VOID);

// Spins forever after a reset request. On the virtual platform it ends the
// driver's run and returns control to the harness.
[[noreturn]] VOID HalDeadLoop(VOID);

}  // extern "C"

#define HAL_FLAGS_IF 0x200u
