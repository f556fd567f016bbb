// Freestanding runtime support for the EFI images.
//
// The compiler emits calls to memset/memcpy/memmove/memcmp for structure copies
// and initialisation, and on IA32 calls helpers for 64-bit division. The EFI
// images link no C library, so rt/ supplies them. The portable cores below are
// plain C++ built for every target (the host tests call them directly); the
// exported entry points with the compiler's symbol names live in rt/rt.cpp.
#pragma once

#include "efi/efi_types.h"

extern "C" {

// Byte routines. RtCopyMem handles overlapping ranges in either direction.
VOID RtSetMem(VOID *Destination, UINTN Count, UINT8 Value);
VOID RtCopyMem(VOID *Destination, const VOID *Source, UINTN Count);
INT32 RtCompareMem(const VOID *Left, const VOID *Right, UINTN Count);

// 64-bit arithmetic without any 64-bit divide instruction or helper call, so
// they can back the IA32 compiler helpers. A zero divisor does not fault:
// the quotient is all ones (-1 when signed) and the remainder is the dividend.
// A signed quotient that overflows (INT64 minimum / -1) wraps.
UINT64 RtDivU64(UINT64 Dividend, UINT64 Divisor);
UINT64 RtRemU64(UINT64 Dividend, UINT64 Divisor);
INT64 RtDivS64(INT64 Dividend, INT64 Divisor);
INT64 RtRemS64(INT64 Dividend, INT64 Divisor);
UINT64 RtMul64(UINT64 Left, UINT64 Right);
// Counts of 64 and above shift every bit out (sign fill for RtSar64).
UINT64 RtShl64(UINT64 Value, UINT32 Count);
UINT64 RtShr64(UINT64 Value, UINT32 Count);
INT64 RtSar64(INT64 Value, UINT32 Count);

}  // extern "C"
