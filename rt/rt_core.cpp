// Portable cores of the runtime support (see rt/rt.h). Nothing here may use a
// 64-bit division: on IA32 that would call back into the helpers built on it.
#include "rt/rt.h"

// Keep the compiler from turning the byte loops back into calls of the very
// routines they implement.
#if defined(__clang__)
#define RT_NO_BUILTIN __attribute__((no_builtin))
#else
#define RT_NO_BUILTIN
#endif

namespace {

constexpr UINTN kWord = sizeof(UINTN);
// Word access to memory of any type.
typedef UINTN __attribute__((may_alias)) MemWord;

bool MutuallyAligned(const VOID *Left, const VOID *Right) { return (((UINTN)Left ^ (UINTN)Right) % kWord) == 0; }

UINT32 LeadingZeros64(UINT64 Value) {
  UINT32 High = (UINT32)(Value >> 32);
  return High != 0 ? (UINT32)__builtin_clz(High) : 32 + (UINT32)__builtin_clz((UINT32)Value);
}

// Restoring binary division. Callers handle a zero divisor.
UINT64 DivRemU64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Dividend < Divisor) {
    *Remainder = Dividend;
    return 0;
  }
  if ((Dividend >> 32) == 0) {
    *Remainder = (UINT32)Dividend % (UINT32)Divisor;
    return (UINT32)Dividend / (UINT32)Divisor;
  }
  UINT32 Shift = LeadingZeros64(Divisor) - LeadingZeros64(Dividend);
  Divisor <<= Shift;
  UINT64 Quotient = 0;
  for (UINT32 Step = 0; Step <= Shift; Step++) {
    Quotient <<= 1;
    if (Dividend >= Divisor) {
      Dividend -= Divisor;
      Quotient |= 1;
    }
    Divisor >>= 1;
  }
  *Remainder = Dividend;
  return Quotient;
}

UINT64 Magnitude(INT64 Value) { return Value < 0 ? 0 - (UINT64)Value : (UINT64)Value; }

}  // namespace

extern "C" {

RT_NO_BUILTIN VOID RtSetMem(VOID *Destination, UINTN Count, UINT8 Value) {
  UINT8 *Out = (UINT8 *)Destination;
  for (; Count != 0 && (UINTN)Out % kWord != 0; Count--) *Out++ = Value;
  const UINTN Pattern = ((UINTN)-1 / 0xFF) * Value;
  for (; Count >= kWord; Count -= kWord, Out += kWord) *(MemWord *)Out = Pattern;
  for (; Count != 0; Count--) *Out++ = Value;
}

RT_NO_BUILTIN VOID RtCopyMem(VOID *Destination, const VOID *Source, UINTN Count) {
  UINT8 *Out = (UINT8 *)Destination;
  const UINT8 *In = (const UINT8 *)Source;
  if (Out == In || Count == 0) return;
  // Word moves are safe on overlap: mutually aligned ranges that differ are
  // at least a word apart.
  const bool Words = MutuallyAligned(Out, In);
  if ((UINTN)Out < (UINTN)In || (UINTN)Out - (UINTN)In >= Count) {
    if (Words) {
      for (; Count != 0 && (UINTN)Out % kWord != 0; Count--) *Out++ = *In++;
      for (; Count >= kWord; Count -= kWord, Out += kWord, In += kWord) *(MemWord *)Out = *(const MemWord *)In;
    }
    for (; Count != 0; Count--) *Out++ = *In++;
    return;
  }
  // Destination overlaps the end of the source: copy from the top down.
  Out += Count;
  In += Count;
  if (Words) {
    for (; Count != 0 && (UINTN)Out % kWord != 0; Count--) *--Out = *--In;
    for (; Count >= kWord; Count -= kWord) {
      Out -= kWord;
      In -= kWord;
      *(MemWord *)Out = *(const MemWord *)In;
    }
  }
  for (; Count != 0; Count--) *--Out = *--In;
}

RT_NO_BUILTIN INT32 RtCompareMem(const VOID *Left, const VOID *Right, UINTN Count) {
  const UINT8 *A = (const UINT8 *)Left;
  const UINT8 *B = (const UINT8 *)Right;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (A[Index] != B[Index]) return (INT32)A[Index] - (INT32)B[Index];
  }
  return 0;
}

UINT64 RtDivU64(UINT64 Dividend, UINT64 Divisor) {
  UINT64 Remainder;
  return Divisor == 0 ? ~(UINT64)0 : DivRemU64(Dividend, Divisor, &Remainder);
}

UINT64 RtRemU64(UINT64 Dividend, UINT64 Divisor) {
  UINT64 Remainder = Dividend;
  if (Divisor != 0) DivRemU64(Dividend, Divisor, &Remainder);
  return Remainder;
}

INT64 RtDivS64(INT64 Dividend, INT64 Divisor) {
  if (Divisor == 0) return -1;
  UINT64 Remainder;
  UINT64 Quotient = DivRemU64(Magnitude(Dividend), Magnitude(Divisor), &Remainder);
  return (INT64)((Dividend < 0) != (Divisor < 0) ? 0 - Quotient : Quotient);
}

// The remainder takes the sign of the dividend, as the divide instruction does.
INT64 RtRemS64(INT64 Dividend, INT64 Divisor) {
  if (Divisor == 0) return Dividend;
  UINT64 Remainder;
  DivRemU64(Magnitude(Dividend), Magnitude(Divisor), &Remainder);
  return (INT64)(Dividend < 0 ? 0 - Remainder : Remainder);
}

// Low 64 bits of the product from 32x32->64 multiplies.
UINT64 RtMul64(UINT64 Left, UINT64 Right) {
  const UINT32 LeftLow = (UINT32)Left, RightLow = (UINT32)Right;
  const UINT32 Cross = (UINT32)(Left >> 32) * RightLow + LeftLow * (UINT32)(Right >> 32);
  return (UINT64)LeftLow * RightLow + ((UINT64)Cross << 32);
}

UINT64 RtShl64(UINT64 Value, UINT32 Count) { return Count >= 64 ? 0 : Value << Count; }
UINT64 RtShr64(UINT64 Value, UINT32 Count) { return Count >= 64 ? 0 : Value >> Count; }
INT64 RtSar64(INT64 Value, UINT32 Count) { return Value >> (Count >= 64 ? 63 : Count); }

}  // extern "C"
