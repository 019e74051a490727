#include "traps/InstructionPolicy.h"

namespace emu::traps {
namespace {

using K = TrapKind;
using M = RuleMatch;

constexpr const char *Privileged = "privileged: the host faults on it in user mode, and the board has no model of it";

// Rewritten entries do not fault in user mode by themselves: without the
// INT3 the host would carry them out with its own answer.
constexpr InstructionRule Rules[] = {
    // First, whatever the mnemonic: the segments are the host's.
    {ZYDIS_MNEMONIC_INVALID, M::SegmentBase, K::NotCarriedOut, false,
     "an FS: or GS: operand reaches the host thread's storage, not firmware's flat memory"},
    {ZYDIS_MNEMONIC_INVALID, M::SegmentRegister, K::NotCarriedOut, false,
     "segment selectors are the host's, and loading FS or GS clears the host thread's base"},
    // Carried out on the emulated machine.
    {ZYDIS_MNEMONIC_IN, M::Mnemonic, K::PortIn, true, "the I/O ports are the board's"},
    {ZYDIS_MNEMONIC_OUT, M::Mnemonic, K::PortOut, true, "the I/O ports are the board's"},
    {ZYDIS_MNEMONIC_CLI, M::Mnemonic, K::DisableInterrupts, true, "the interrupt flag is the board's"},
    {ZYDIS_MNEMONIC_STI, M::Mnemonic, K::EnableInterrupts, true, "the interrupt flag is the board's"},
    {ZYDIS_MNEMONIC_PUSHFQ, M::Mnemonic, K::PushFlags, false, "IF and IOPL are the board's; the host would push its own"},
    {ZYDIS_MNEMONIC_PUSHF, M::Mnemonic, K::PushFlags, false, "IF and IOPL are the board's; the host would push its own"},
    {ZYDIS_MNEMONIC_POPFQ, M::Mnemonic, K::PopFlags, false, "the host ignores IF and IOPL from user mode; they are the board's"},
    {ZYDIS_MNEMONIC_POPF, M::Mnemonic, K::PopFlags, false, "the host ignores IF and IOPL from user mode; they are the board's"},
    {ZYDIS_MNEMONIC_PAUSE, M::Mnemonic, K::Pause, false, "a pause takes the board's time"},
    {ZYDIS_MNEMONIC_RDTSC, M::Mnemonic, K::ReadTsc, false, "the time-stamp counter is the board's"},
    {ZYDIS_MNEMONIC_JMP, M::IndirectForm, K::IndirectJump, false,
     "a tail call out of the image is charged to it; code first reached this way is decoded before it runs"},

    // Not carried out: the host's answer is no board's.
    {ZYDIS_MNEMONIC_CPUID, M::Mnemonic, K::NotCarriedOut, false, "it answers the host processor's identity and features"},
    {ZYDIS_MNEMONIC_XGETBV, M::Mnemonic, K::NotCarriedOut, false, "it answers the host's enabled register state"},
    {ZYDIS_MNEMONIC_RDTSCP, M::Mnemonic, K::NotCarriedOut, false, "it answers the host's TSC and the host's CPU number"},
    {ZYDIS_MNEMONIC_RDPID, M::Mnemonic, K::NotCarriedOut, false, "it answers the host's CPU number"},
    {ZYDIS_MNEMONIC_RDPMC, M::Mnemonic, K::NotCarriedOut, false, "it answers the host's performance counters"},
    {ZYDIS_MNEMONIC_RDRAND, M::Mnemonic, K::NotCarriedOut, false, "the host's random numbers would make the boot unrepeatable"},
    {ZYDIS_MNEMONIC_RDSEED, M::Mnemonic, K::NotCarriedOut, false, "the host's random numbers would make the boot unrepeatable"},
    {ZYDIS_MNEMONIC_RDFSBASE, M::Mnemonic, K::NotCarriedOut, false, "FS base is the host thread's pointer to its own storage"},
    {ZYDIS_MNEMONIC_RDGSBASE, M::Mnemonic, K::NotCarriedOut, false, "GS base is the host thread's"},
    {ZYDIS_MNEMONIC_WRFSBASE, M::Mnemonic, K::NotCarriedOut, false, "writing FS base would break the host thread's storage"},
    {ZYDIS_MNEMONIC_WRGSBASE, M::Mnemonic, K::NotCarriedOut, false, "writing GS base would change the host thread's"},
    {ZYDIS_MNEMONIC_LFS, M::Mnemonic, K::NotCarriedOut, false, "loading FS clears the host thread's base"},
    {ZYDIS_MNEMONIC_LGS, M::Mnemonic, K::NotCarriedOut, false, "loading GS changes the host thread's base"},
    {ZYDIS_MNEMONIC_LSS, M::Mnemonic, K::NotCarriedOut, false, "it loads a selector of the host's tables"},
    {ZYDIS_MNEMONIC_LAR, M::Mnemonic, K::NotCarriedOut, false, "it reads the host's descriptor tables"},
    {ZYDIS_MNEMONIC_LSL, M::Mnemonic, K::NotCarriedOut, false, "it reads the host's descriptor tables"},
    {ZYDIS_MNEMONIC_VERR, M::Mnemonic, K::NotCarriedOut, false, "it reads the host's descriptor tables"},
    {ZYDIS_MNEMONIC_VERW, M::Mnemonic, K::NotCarriedOut, false, "it reads the host's descriptor tables"},
    {ZYDIS_MNEMONIC_SGDT, M::Mnemonic, K::NotCarriedOut, false, "the host kernel answers it with its own tables' place"},
    {ZYDIS_MNEMONIC_SIDT, M::Mnemonic, K::NotCarriedOut, false, "the host kernel answers it with its own tables' place"},
    {ZYDIS_MNEMONIC_SLDT, M::Mnemonic, K::NotCarriedOut, false, "the host kernel answers it with its own selector"},
    {ZYDIS_MNEMONIC_STR, M::Mnemonic, K::NotCarriedOut, false, "the host kernel answers it with its own selector"},
    {ZYDIS_MNEMONIC_SMSW, M::Mnemonic, K::NotCarriedOut, false, "the host kernel answers it with its own CR0"},
    {ZYDIS_MNEMONIC_SYSCALL, M::Mnemonic, K::NotCarriedOut, false, "a system call of the host's kernel"},
    {ZYDIS_MNEMONIC_SYSENTER, M::Mnemonic, K::NotCarriedOut, false, "a system call of the host's kernel, on some processors"},
    {ZYDIS_MNEMONIC_INT, M::Mnemonic, K::NotCarriedOut, false,
     "int 0x80 is a system call of the host's kernel; the other vectors reach the host's handlers"},
    {ZYDIS_MNEMONIC_INT1, M::Mnemonic, K::NotCarriedOut, false, "a debug trap the host's debugger would take"},
    {ZYDIS_MNEMONIC_IRETQ, M::Mnemonic, K::NotCarriedOut, false, "it pops selectors of the host's tables"},
    {ZYDIS_MNEMONIC_IRETD, M::Mnemonic, K::NotCarriedOut, false, "it pops selectors of the host's tables"},
    {ZYDIS_MNEMONIC_IRET, M::Mnemonic, K::NotCarriedOut, false, "it pops selectors of the host's tables"},
    {ZYDIS_MNEMONIC_VMCALL, M::Mnemonic, K::NotCarriedOut, false, "a call to the host's hypervisor"},
    {ZYDIS_MNEMONIC_VMMCALL, M::Mnemonic, K::NotCarriedOut, false, "a call to the host's hypervisor"},
    {ZYDIS_MNEMONIC_UMONITOR, M::Mnemonic, K::NotCarriedOut, false, "it waits on the host's memory and clock"},
    {ZYDIS_MNEMONIC_UMWAIT, M::Mnemonic, K::NotCarriedOut, false, "it waits on the host's memory and clock"},
    {ZYDIS_MNEMONIC_TPAUSE, M::Mnemonic, K::NotCarriedOut, false, "it waits for the host's TSC"},
    {ZYDIS_MNEMONIC_RDPKRU, M::Mnemonic, K::NotCarriedOut, false, "it answers the host's memory protection keys"},
    {ZYDIS_MNEMONIC_WRPKRU, M::Mnemonic, K::NotCarriedOut, false, "it would change the host's memory protection keys"},
    {ZYDIS_MNEMONIC_XBEGIN, M::Mnemonic, K::NotCarriedOut, false, "a transaction the host's own events abort"},
    {ZYDIS_MNEMONIC_XTEST, M::Mnemonic, K::NotCarriedOut, false, "it answers the host's transaction state"},
    {ZYDIS_MNEMONIC_ENCLU, M::Mnemonic, K::NotCarriedOut, false, "it enters the host's enclaves"},

    // Not carried out, and the host faults on them itself.
    {ZYDIS_MNEMONIC_HLT, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_RDMSR, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_WRMSR, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_INVD, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_WBINVD, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_INVLPG, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_INVPCID, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_LGDT, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_LIDT, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_LLDT, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_LTR, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_LMSW, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_CLTS, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_SWAPGS, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_SYSRET, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_SYSEXIT, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_MONITOR, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_MWAIT, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_CLAC, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_STAC, M::Mnemonic, K::NotCarriedOut, true, Privileged},
    {ZYDIS_MNEMONIC_INSB, M::Mnemonic, K::NotCarriedOut, true, "string port input: the emulator carries out IN alone"},
    {ZYDIS_MNEMONIC_INSW, M::Mnemonic, K::NotCarriedOut, true, "string port input: the emulator carries out IN alone"},
    {ZYDIS_MNEMONIC_INSD, M::Mnemonic, K::NotCarriedOut, true, "string port input: the emulator carries out IN alone"},
    {ZYDIS_MNEMONIC_OUTSB, M::Mnemonic, K::NotCarriedOut, true, "string port output: the emulator carries out OUT alone"},
    {ZYDIS_MNEMONIC_OUTSW, M::Mnemonic, K::NotCarriedOut, true, "string port output: the emulator carries out OUT alone"},
    {ZYDIS_MNEMONIC_OUTSD, M::Mnemonic, K::NotCarriedOut, true, "string port output: the emulator carries out OUT alone"},
};

bool IsSegmentRegister(const ZydisDecodedOperand &Operand) {
  return Operand.type == ZYDIS_OPERAND_TYPE_REGISTER &&
         ZydisRegisterGetClass(Operand.reg.value) == ZYDIS_REGCLASS_SEGMENT;
}

bool Matches(const InstructionRule &Rule, const ZydisDecodedInstruction &Instruction,
             const ZydisDecodedOperand *Operands) {
  switch (Rule.Match) {
    case RuleMatch::Mnemonic:
      return Instruction.mnemonic == Rule.Mnemonic;
    case RuleMatch::IndirectForm:
      return Instruction.mnemonic == Rule.Mnemonic && (Operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER ||
                                                       Operands[0].type == ZYDIS_OPERAND_TYPE_MEMORY);
    case RuleMatch::SegmentRegister:
      if (Instruction.mnemonic != ZYDIS_MNEMONIC_MOV && Instruction.mnemonic != ZYDIS_MNEMONIC_PUSH &&
          Instruction.mnemonic != ZYDIS_MNEMONIC_POP) {
        return false;
      }
      for (uint8_t Index = 0; Index < Instruction.operand_count_visible; Index++) {
        if (IsSegmentRegister(Operands[Index])) {
          return true;
        }
      }
      return false;
    case RuleMatch::SegmentBase:
      for (uint8_t Index = 0; Index < Instruction.operand_count; Index++) {
        const ZydisDecodedOperand &Operand = Operands[Index];
        if (Operand.type == ZYDIS_OPERAND_TYPE_MEMORY &&
            (Operand.mem.segment == ZYDIS_REGISTER_FS || Operand.mem.segment == ZYDIS_REGISTER_GS)) {
          return true;
        }
      }
      return false;
  }
  return false;
}

}  // namespace

std::span<const InstructionRule> InstructionRules() { return Rules; }

const InstructionRule *RuleFor(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands) {
  for (const auto &Rule : Rules) {
    if (Matches(Rule, Instruction, Operands)) {
      return &Rule;
    }
  }
  return nullptr;
}

}  // namespace emu::traps
