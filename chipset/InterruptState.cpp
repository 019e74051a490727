#include "InterruptState.h"

#include "CpuInstructions.h"

extern "C" {

BOOLEAN SuspendInterrupts(VOID) {
  BOOLEAN InterruptState = (CpuReadFlags() & EFLAGS_INTERRUPT_FLAG) != 0 ? TRUE : FALSE;
  CpuDisableInterrupts();
  return InterruptState;
}

BOOLEAN ResumeInterrupts(IN BOOLEAN InterruptState) {
  if (InterruptState) {
    CpuEnableInterrupts();
  } else {
    CpuDisableInterrupts();
  }
  return InterruptState;
}

}  // extern "C"
