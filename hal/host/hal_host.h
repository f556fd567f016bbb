// Host backend of the hardware facade. The driver module exports
// HalHostAttach; the virtual platform calls it after loading the module and
// hands over the handlers of its devices.
#pragma once

#include "hal/hal.h"

extern "C" {

struct HAL_HOST_OPS {
  UINT32 (*IoRead)(UINT16 Port, UINT8 Width);
  VOID (*IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  UINT32 (*MmioRead)(UINTN Address, UINT8 Width);
  VOID (*MmioWrite)(UINTN Address, UINT8 Width, UINT32 Value);
  VOID (*SoftwareSmi)(SMI_REGISTERS *Registers);
  UINTN (*ReadFlags)(VOID);
  VOID (*SetInterrupts)(BOOLEAN Enable);
  UINT64 (*ReadTsc)(VOID);
  VOID (*DeadLoop)(VOID);  // never returns
  VOID (*CpuPause)(VOID);
};

__attribute__((visibility("default"))) VOID HalHostAttach(const HAL_HOST_OPS *Ops);

}  // extern "C"
