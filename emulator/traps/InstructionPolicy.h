// What a native image's instructions may do on the host processor: the one
// list of every instruction the trap layer takes from the image, what it does
// with each (carries it out on the emulated machine, or passes over it as a
// finding), whether the host faults on it by itself or it must be rewritten
// to trap, and why. Everything not listed runs natively: it computes from the
// image's registers and memory alone.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <span>

namespace emu::traps {

enum class TrapKind : uint8_t {
  PortIn,             // IN, from an immediate port or DX
  PortOut,            // OUT
  DisableInterrupts,  // CLI
  EnableInterrupts,   // STI
  PushFlags,          // PUSHFQ, PUSHFW
  PopFlags,           // POPFQ, POPFW
  Pause,              // PAUSE
  ReadTsc,            // RDTSC
  IndirectJump,       // JMP through a register or memory
  NotCarriedOut,      // a finding when it runs; the emulator passes over it
};

// How an entry recognises its instructions beyond the mnemonic.
enum class RuleMatch : uint8_t {
  Mnemonic,         // every form of the mnemonic
  IndirectForm,     // JMP through a register or memory (not JMP rel)
  SegmentRegister,  // MOV, PUSH or POP with a segment register operand
  SegmentBase,      // any instruction with an FS: or GS: memory operand
};

struct InstructionRule {
  ZydisMnemonic Mnemonic;
  RuleMatch Match;
  TrapKind Kind;
  bool FaultsByItself;  // the host faults on it in user mode; otherwise rewritten to INT3
  const char *Reason;   // why the host must not carry it out for the image
};

std::span<const InstructionRule> InstructionRules();

// The rule an instruction falls under; NULL when it runs natively.
const InstructionRule *RuleFor(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands);

}  // namespace emu::traps
