// Carrying out, on the emulated machine, an instruction a native image could
// not execute itself: the same Machine calls the host image's instruction
// hooks make, so both images leave the same access trace and advance the
// same clock.
#pragma once

#include "traps/CodeScan.h"

#include <cstdint>
#include <string>

namespace emu::traps {

// The image's general registers at the trap; the first sixteen in the order
// the fast path's thunk pushes them.
struct Registers {
  uint64_t Rax, Rcx, Rdx, Rbx, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15, Rflags;
  uint64_t Rsp = 0;
  uint64_t Rip = 0;  // of the instruction
};

enum class Outcome {
  Done,           // carried out; execution goes on after the instruction
  Jumped,         // an indirect jump: Registers::Rip holds its target
  NotCarriedOut,  // the reason is in Why
};

// StackSlotMade: the fast path has already made PUSHFQ's slot below RSP.
Outcome CarryOut(const TrapSite &Site, Registers &State, bool StackSlotMade, std::string &Why);

// A load or store that faulted: carried out when it reaches a register
// window of the active machine, with the width and extension it has.
Outcome CarryOutMemoryAccess(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands,
                             Registers &State, std::string &Why);

}  // namespace emu::traps
