// Entry points of the runtime support under the names the compiler calls.
// EFI images only: the host build uses the C library.
#include "rt/rt.h"

static_assert(sizeof(UINTN) == sizeof(size_t), "the memory routines take size_t counts");

extern "C" {

VOID *memset(VOID *Destination, INT32 Value, size_t Count) {
  RtSetMem(Destination, Count, (UINT8)Value);
  return Destination;
}

VOID *memcpy(VOID *Destination, const VOID *Source, size_t Count) {
  RtCopyMem(Destination, Source, Count);
  return Destination;
}

VOID *memmove(VOID *Destination, const VOID *Source, size_t Count) {
  RtCopyMem(Destination, Source, Count);
  return Destination;
}

INT32 memcmp(const VOID *Left, const VOID *Right, size_t Count) { return RtCompareMem(Left, Right, Count); }

}  // extern "C"

#if defined(__i386__)
// The IA32 compiler helpers for 64-bit arithmetic, with the Microsoft calling
// contract the compiler assumes:
//  - divide, remainder, multiply: both 64-bit operands on the stack (low
//    dword first), result in EDX:EAX, the helper pops its 16 bytes of
//    arguments; EAX, ECX and EDX may change.
//  - shifts: value in EDX:EAX, count in CL, result in EDX:EAX; every other
//    register is kept.
// Each thunk re-pushes its arguments for the cdecl core (the C symbols carry
// the IA32 leading underscore) and returns the core's EDX:EAX.

#define RT_BINARY_HELPER(Symbol, Core)                                         \
  extern "C" __attribute__((naked)) VOID Symbol##Thunk(VOID) __asm__(#Symbol); \
  VOID Symbol##Thunk(VOID) {                                                   \
    __asm__(                                                                   \
        "pushl 16(%esp)\n\t"                                                   \
        "pushl 16(%esp)\n\t"                                                   \
        "pushl 16(%esp)\n\t"                                                   \
        "pushl 16(%esp)\n\t"                                                   \
        "calll _" #Core                                                        \
        "\n\t"                                                                 \
        "addl $16, %esp\n\t"                                                   \
        "retl $16");                                                           \
  }

#define RT_SHIFT_HELPER(Symbol, Core)                                          \
  extern "C" __attribute__((naked)) VOID Symbol##Thunk(VOID) __asm__(#Symbol); \
  VOID Symbol##Thunk(VOID) {                                                   \
    __asm__(                                                                   \
        "pushl %ecx\n\t"                                                       \
        "movzbl %cl, %ecx\n\t"                                                 \
        "pushl %ecx\n\t"                                                       \
        "pushl %edx\n\t"                                                       \
        "pushl %eax\n\t"                                                       \
        "calll _" #Core                                                        \
        "\n\t"                                                                 \
        "addl $12, %esp\n\t"                                                   \
        "popl %ecx\n\t"                                                        \
        "retl");                                                               \
  }

RT_BINARY_HELPER(__aulldiv, RtDivU64)
RT_BINARY_HELPER(__alldiv, RtDivS64)
RT_BINARY_HELPER(__aullrem, RtRemU64)
RT_BINARY_HELPER(__allrem, RtRemS64)
RT_BINARY_HELPER(__allmul, RtMul64)
RT_SHIFT_HELPER(__allshl, RtShl64)
RT_SHIFT_HELPER(__aullshr, RtShr64)
RT_SHIFT_HELPER(__allshr, RtSar64)
#endif
