#include "CpuInstructions.h"

extern "C" {

UINT8 CpuIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 CpuIn16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 CpuIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID CpuOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID CpuOut16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID CpuOut32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

// One load of exactly the register's width; the asm keeps the compiler from
// splitting, merging or dropping it.
UINT16 CpuLoad16(UINTN Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

UINT32 CpuLoad32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

UINT64 CpuReadFlags(VOID) {
  UINT64 Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}

VOID CpuDisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }

VOID CpuEnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }

UINT64 CpuReadTimeStampCounter(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }

}  // extern "C"
