// Machine-instruction backend of the hardware facade for the x64 and IA32
// EFI images. One source serves both: the instructions differ only in the
// SMI routine, which saves and restores the registers it loads as each
// architecture's contract asks.
#include "hal/hal.h"

extern "C" {

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
VOID MmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
VOID MmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
VOID MmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }

UINTN HalReadFlags(VOID) {
  UINTN Flags;
  __asm__ __volatile__("pushf\n\tpop %0" : "=r"(Flags) : : "memory");
  return Flags;
}
VOID HalDisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }
VOID HalEnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }

UINT64 HalReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
VOID HalCpuPause(VOID) { __asm__ __volatile__("pause"); }

VOID HalDeadLoop(VOID) {
  for (;;) {
    __asm__ __volatile__("pause");
  }
}

#if defined(__x86_64__)
// Microsoft x64 convention: the block pointer arrives in RCX. RBX, RSI and RDI
// are callee-saved and restored; the pointer is kept on the stack because the
// firmware may change every register it reports back.
__attribute__((naked)) VOID HalSoftwareSmi(SMI_REGISTERS *Registers) {
  __asm__ __volatile__(
      "pushq %rbx\n\t"
      "pushq %rsi\n\t"
      "pushq %rdi\n\t"
      "pushq %rcx\n\t"
      "movq %rcx, %r8\n\t"
      "movq 8(%r8), %rbx\n\t"
      "movq 16(%r8), %rcx\n\t"
      "movq 24(%r8), %rdx\n\t"
      "movq 32(%r8), %rsi\n\t"
      "movq 40(%r8), %rdi\n\t"
      "movq 0(%r8), %rax\n\t"
      "outb %al, %dx\n\t"
      "popq %r8\n\t"
      "movq %rax, 0(%r8)\n\t"
      "movq %rbx, 8(%r8)\n\t"
      "movq %rcx, 16(%r8)\n\t"
      "movq %rdx, 24(%r8)\n\t"
      "movq %rsi, 32(%r8)\n\t"
      "movq %rdi, 40(%r8)\n\t"
      "popq %rdi\n\t"
      "popq %rsi\n\t"
      "popq %rbx\n\t"
      "retq\n\t");
}
#else
// cdecl: the block pointer is the first stack argument. Every register the
// routine loads besides EAX (EBX, ECX, EDX, ESI, EDI) is saved on entry and
// restored before it returns.
__attribute__((naked)) VOID HalSoftwareSmi(SMI_REGISTERS *Registers) {
  __asm__ __volatile__(
      "pushl %ebx\n\t"
      "pushl %ecx\n\t"
      "pushl %edx\n\t"
      "pushl %esi\n\t"
      "pushl %edi\n\t"
      "movl 24(%esp), %eax\n\t"
      "pushl %eax\n\t"
      "movl 4(%eax), %ebx\n\t"
      "movl 8(%eax), %ecx\n\t"
      "movl 12(%eax), %edx\n\t"
      "movl 16(%eax), %esi\n\t"
      "movl 20(%eax), %edi\n\t"
      "movl 0(%eax), %eax\n\t"
      "outb %al, %dx\n\t"
      "xchgl (%esp), %eax\n\t"
      "movl %ebx, 4(%eax)\n\t"
      "movl %ecx, 8(%eax)\n\t"
      "movl %edx, 12(%eax)\n\t"
      "movl %esi, 16(%eax)\n\t"
      "movl %edi, 20(%eax)\n\t"
      "popl 0(%eax)\n\t"
      "popl %edi\n\t"
      "popl %esi\n\t"
      "popl %edx\n\t"
      "popl %ecx\n\t"
      "popl %ebx\n\t"
      "retl\n\t");
}
#endif

}  // extern "C"
