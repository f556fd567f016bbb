// Host backend: every facade call goes to the virtual platform's handlers.
#include "hal/host/hal_host.h"

namespace {
// Null until HalHostAttach runs, and every facade call below goes through it, so the platform must
// attach its handlers before the driver touches the facade.
const HAL_HOST_OPS *gOps = nullptr;
}

extern "C" {

// Keeps the caller's pointer rather than a copy, so the handler table must outlive every later
// facade call.
VOID HalHostAttach(const HAL_HOST_OPS *Ops) { gOps = Ops; }

// Handlers take a width in bytes and return 32 bits; narrow reads keep only the low bits, so
// 0x1234 read at width 1 gives 0x34.
UINT8 IoRead8(UINT16 Port) { return (UINT8)gOps->IoRead(Port, 1); }
UINT16 IoRead16(UINT16 Port) { return (UINT16)gOps->IoRead(Port, 2); }
UINT32 IoRead32(UINT16 Port) { return gOps->IoRead(Port, 4); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { gOps->IoWrite(Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { gOps->IoWrite(Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { gOps->IoWrite(Port, 4, Value); }

UINT8 MmioRead8(UINTN Address) { return (UINT8)gOps->MmioRead(Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)gOps->MmioRead(Address, 2); }
UINT32 MmioRead32(UINTN Address) { return gOps->MmioRead(Address, 4); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { gOps->MmioWrite(Address, 1, Value); }
VOID MmioWrite16(UINTN Address, UINT16 Value) { gOps->MmioWrite(Address, 2, Value); }
VOID MmioWrite32(UINTN Address, UINT32 Value) { gOps->MmioWrite(Address, 4, Value); }

// The handler gets the caller's block itself, so any register it changes is seen by the caller.
VOID HalSoftwareSmi(SMI_REGISTERS *Registers) { gOps->SoftwareSmi(Registers); }
UINTN HalReadFlags(VOID) { return gOps->ReadFlags(); }
VOID HalDisableInterrupts(VOID) { gOps->SetInterrupts(FALSE); }
VOID HalEnableInterrupts(VOID) { gOps->SetInterrupts(TRUE); }
UINT64 HalReadTsc(VOID) { return gOps->ReadTsc(); }
VOID HalCpuPause(VOID) { gOps->CpuPause(); }
VOID HalDeadLoop(VOID) {
  gOps->DeadLoop();
  // The handler is declared never to return; this tells the compiler so, matching the [[noreturn]]
  // declaration in hal.h.
  __builtin_unreachable();
}

}  // extern "C"
