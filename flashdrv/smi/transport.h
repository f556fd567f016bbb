// Software-SMI transport to the platform firmware's VORTA flash service:
// discovery of the SMI command port and SMI value, one call stub per function
// and the retry rules every wrapper follows.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/switch.h"
#include "hal/hal.h"

// Status codes the firmware leaves in AL.
#define VORTA_SUCCESS 0x00
#define VORTA_WRITE_LOCKED 0x29
#define VORTA_READ_LOCKED 0x2A
#define VORTA_FUN_NOT_SUPPORTED 0xEF
// Reported as the last status by a wrapper that made no attempt.
#define VORTA_NO_ATTEMPT 0xFF

// EBX on every call: "$VX3" as a big-endian character constant.
#define VORTA_SIGNATURE 0x24565833u
#define VORTA_DEFAULT_SMI_VALUE 0xEF

// Where the firmware may leave its "$VORTA" marker and the SMI value after it.
#define VORTA_MARKER_BASE 0xE0000u
#define VORTA_MARKER_WINDOW 0x2000u
#define VORTA_MARKER_STEP 16u
#define VORTA_MARKER_BYTES 6

// Status byte (AL) of a stub result shaped as AX or EAX.
#define VORTA_STATUS(Result) ((UINT8)(Result))
// Status byte of the 10h stub result, (AX << 16) | CX.
#define VORTA_10H_STATUS(Result) ((UINT8)((Result) >> 16))

enum SMI_RETRY_RULE {
  // Count + 1 attempts, a wait after every failed one.
  SmiRetryRuleA,
  // Count attempts (none for 0), a wait after every failed one.
  SmiRetryRuleB,
  // Rule B, but one attempt for a count of 0: for questions whose skipped
  // answer would read as an answer (a refusal, a missing service).
  SmiRetryRuleBAskOnce,
  // One attempt, no wait.
  SmiSingleAttempt,
};

extern "C" {

extern UINT8 m_bySmiValue;
extern UINT16 m_wSmiCommandPort;

BOOLEAN FindSMICommadPort(VOID);

// Writes "$VORTA" one byte at a time through a volatile pointer, so that the
// complete marker never stands in the driver's image.
VOID WriteVortaMarker(volatile UINT8 *Marker);

// Call stubs, one per VORTA function. Addresses are passed as the caller
// hands them over (the wrappers give the low 32 bits where the firmware takes
// a 32-bit address). While no command port is known a stub raises no SMI and
// answers VORTA_NO_ATTEMPT in AL.
UINT32 VortaStub10h(UINTN ToolInformation);
UINT32 VortaStub11h(UINTN PlatformInformation, UINT32 *Ecx);
UINT32 VortaStub12h(UINTN TypedList, UINTN RangeList);
UINT32 VortaStub13h(UINTN FlashDevice, UINTN BlockMap, UINT8 Selector);
UINT32 VortaStub14h(UINTN Destination, UINTN Size, UINTN Address);
UINT32 VortaStub15h(UINTN Source, UINTN Size, UINTN Address);
UINT32 VortaStub16h(UINT8 Ch, UINT8 Cl, UINTN Record);
UINT32 VortaStub17h(UINTN Output, UINTN Input, UINTN Size);
UINT32 VortaStub19h(UINTN Rdi);
UINT32 VortaStub1Ah(UINT8 Cl, UINT8 Ch);
UINT32 VortaStub1Bh(UINTN Rcx, UINTN Rsi, UINTN Rdi);
UINT32 VortaStub1Ch(VOID);
UINT32 VortaStub1Eh(UINTN RomMap);
UINT32 VortaStub20h(UINTN Data, UINTN Size, UINT8 Cl, UINT8 Ch);
UINT32 VortaStub21h(UINT8 Ch);
UINT32 VortaStub41h(UINTN Request);
UINT32 VortaStub42h(UINT8 Cl, UINTN Size, UINTN Data, UINT8 Ch);
UINT32 VortaStub44h(UINTN RequestPage, UINTN Reply);
UINT32 VortaStub45h(UINTN Request);
UINT32 VortaStub48h(UINTN Rsi, UINTN Rcx);
UINT32 VortaStub49h(UINTN Request);
UINT32 VortaStub4Ch(UINTN Rsi, UINTN Rcx, UINTN Rdi);

// The wait between attempts, in microseconds (a negative setting waits not at all).
VOID VortaRetryWait(INT32 Microseconds);

}  // extern "C"

// The address of a buffer of Size bytes for a function that takes a 32-bit
// address. A buffer that reaches past 4 GB cannot be named in 32 bits: its
// low bits would hand the firmware other memory. Such a buffer gives FALSE,
// and the wrapper then makes no call (last status VORTA_NO_ATTEMPT).
inline BOOLEAN VortaAddress32(const VOID *Buffer, UINT64 Size, UINTN *Address) {
  const UINT64 FourGb = 0x100000000ull;
  UINT64 Start = (UINT64)(UINTN)Buffer;
  if (Start >= FourGb || Size > FourGb - Start) {
    return FALSE;
  }
  *Address = (UINTN)Start;
  return TRUE;
}

// Runs Attempt (which makes one call and returns its status byte) under Rule.
// The retry settings are read once, here. VORTA_SUCCESS and EndCode end the
// loop at once. Returns the last status (VORTA_NO_ATTEMPT when none was made,
// also while no command port is known); *Made receives the attempts made.
template <class ATTEMPT>
UINT8 VortaRetry(SMI_RETRY_RULE Rule, ATTEMPT &&Attempt, UINT8 EndCode = VORTA_SUCCESS, UINT32 *Made = nullptr) {
  UINT32 Count = g_sFunctionalSwitch.SMIErrorRetryCount;
  INT32 Delay = (INT32)g_sFunctionalSwitch.SMIErrorRetryDelay;
  UINT32 Attempts = 1;
  if (Rule == SmiRetryRuleA) {
    Attempts = Count + 1;
  } else if (Rule == SmiRetryRuleB || (Rule == SmiRetryRuleBAskOnce && Count > 1)) {
    Attempts = Count;
  }
  if (m_wSmiCommandPort == 0) {
    Attempts = 0;
  }
  UINT8 Status = VORTA_NO_ATTEMPT;
  UINT32 Index = 0;
  while (Index < Attempts) {
    Status = Attempt();
    Index++;
    if (Status == VORTA_SUCCESS || Status == EndCode) {
      break;
    }
    if (Rule != SmiSingleAttempt) {
      VortaRetryWait(Delay);
    }
  }
  if (Made != nullptr) {
    *Made = Index;
  }
  return Status;
}
