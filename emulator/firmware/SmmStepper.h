// A native image's code in SMM, seen access by access as the trap layer sees
// its register windows: the processor's trap flag stops it after every
// instruction, and each next instruction is decoded and its memory operands
// handed to the SMM boundary before it runs. Code outside the image (a
// service, the trap layer's fast path) runs unstepped: the page the image
// returns to is made non-executable meanwhile, and the fault on the way back
// resumes the stepping. Only the innermost call into native code in SMM is
// stepped; calls nest.
#pragma once

#include <cstdint>

namespace emu {

class SmmStepper {
 public:
  // A call into the native image whose code lies in [Base, End) begins; its
  // first instruction is the first stepped. FALSE when calls nest too deep
  // to step this one.
  static bool Arm(uint64_t Base, uint64_t End);
  // The call has returned: stepping stops, and the outer call's, if any,
  // goes on.
  static void Disarm();
};

}  // namespace emu
