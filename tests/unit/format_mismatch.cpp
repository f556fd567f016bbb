// Each MISMATCH case must fail to compile: the literal format's conversions
// disagree with the arguments of the call.
#include "flashdrv/core/output.h"

void Calls(UINT64 Wide, UINT32 Narrow, UINT8 Byte, EFI_STATUS Status) {
  // Agreeing calls compile in every case.
  LogPrint(4, u"%d %x %lx %ld %r %s %a %c %*d\n", Narrow, Byte, Wide, Wide, Status, u"w", "a", Narrow, Narrow, Narrow);
#if MISMATCH == 1
  LogPrint(4, u"%d\n", Wide);  // a 64-bit value under a 32-bit conversion
#elif MISMATCH == 2
  ConsolePrint(u"%lx\n", Narrow);  // a 32-bit value under a 64-bit conversion
#elif MISMATCH == 3
  ConsolePrint(u"%s\n", Narrow);  // a number where a string is read
#elif MISMATCH == 4
  LogPrint(4, u"%d %d\n", Narrow);  // an argument missing
#elif MISMATCH == 5
  LogPrint(4, u"%d\n", Narrow, Narrow);  // an argument too many
#endif
}
