#include "firmware/SmmStepper.h"

#include "firmware/SmmBoundary.h"
#include "traps/CodeScan.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <mutex>

namespace emu {
namespace {

constexpr uint64_t TrapFlag = 0x100;
constexpr uint64_t PageSize = 4096;
constexpr int MaxDepth = 8;

enum class Mode : uint8_t { Entering, Inside, Outside };

struct SteppedCall {
  uint64_t Base = 0;
  uint64_t End = 0;
  uint64_t Awaited = 0;    // the code page the image returns to from outside, 0 none
  Mode State = Mode::Entering;
  bool Held = false;       // that page is not executable now
  bool Returned = false;   // the last instruction stepped was a RET
};

// Read from the signal handlers: plain storage, no constructor.
constinit thread_local SteppedCall Calls[MaxDepth];
constinit thread_local int Depth = 0;

constexpr int Signals[] = {SIGTRAP, SIGSEGV, SIGBUS, SIGILL};
struct sigaction Previous[NSIG];

void Chain(int Signal, siginfo_t *Info, void *Context) {
  const struct sigaction &Old = Previous[Signal];
  if ((Old.sa_flags & SA_SIGINFO) != 0 && Old.sa_sigaction != nullptr) {
    Old.sa_sigaction(Signal, Info, Context);
  } else if (Old.sa_handler != SIG_DFL && Old.sa_handler != SIG_IGN) {
    Old.sa_handler(Signal);
  } else {
    // The default action: the fault happens again on return.
    (void)signal(Signal, SIG_DFL);
  }
}

void Hold(SteppedCall &Call, bool Held) {
  if (Call.Awaited != 0 && Call.Held != Held) {
    mprotect(reinterpret_cast<void *>(Call.Awaited), PageSize, Held ? PROT_READ : PROT_READ | PROT_EXEC);
    Call.Held = Held;
  }
}

ZydisRegisterContext RegistersOf(const mcontext_t &M) {
  ZydisRegisterContext Context{};
  static constexpr std::pair<ZydisRegister, int> Wide[] = {
      {ZYDIS_REGISTER_RAX, REG_RAX}, {ZYDIS_REGISTER_RCX, REG_RCX}, {ZYDIS_REGISTER_RDX, REG_RDX},
      {ZYDIS_REGISTER_RBX, REG_RBX}, {ZYDIS_REGISTER_RSP, REG_RSP}, {ZYDIS_REGISTER_RBP, REG_RBP},
      {ZYDIS_REGISTER_RSI, REG_RSI}, {ZYDIS_REGISTER_RDI, REG_RDI}, {ZYDIS_REGISTER_R8, REG_R8},
      {ZYDIS_REGISTER_R9, REG_R9},   {ZYDIS_REGISTER_R10, REG_R10}, {ZYDIS_REGISTER_R11, REG_R11},
      {ZYDIS_REGISTER_R12, REG_R12}, {ZYDIS_REGISTER_R13, REG_R13}, {ZYDIS_REGISTER_R14, REG_R14},
      {ZYDIS_REGISTER_R15, REG_R15}};
  for (const auto &[Register, Slot] : Wide) {
    Context.values[Register] = static_cast<uint64_t>(M.gregs[Slot]);
  }
  return Context;
}

// The instruction about to run at RIP: each memory operand it reads or
// writes, to the boundary.
void Record(SteppedCall &Call, const mcontext_t &M) {
  const auto Rip = static_cast<uint64_t>(M.gregs[REG_RIP]);
  ZydisDecodedInstruction Instruction;
  ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!traps::DecodeAt(reinterpret_cast<const uint8_t *>(Rip), Call.End - Rip, Instruction, Operands)) {
    return;
  }
  Call.Returned = Instruction.mnemonic == ZYDIS_MNEMONIC_RET;
  SmmBoundary *Boundary = SmmBoundary::Active();
  if (Boundary == nullptr) {
    return;
  }
  const ZydisRegisterContext Registers = RegistersOf(M);
  for (uint8_t Index = 0; Index < Instruction.operand_count; Index++) {
    const ZydisDecodedOperand &Operand = Operands[Index];
    if (Operand.type != ZYDIS_OPERAND_TYPE_MEMORY || Operand.mem.type != ZYDIS_MEMOP_TYPE_MEM ||
        Operand.mem.segment == ZYDIS_REGISTER_FS || Operand.mem.segment == ZYDIS_REGISTER_GS || Operand.size == 0) {
      continue;
    }
    uint64_t Address = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&Instruction, &Operand, Rip, &Registers, &Address))) {
      continue;
    }
    const auto Size = static_cast<uint32_t>(Operand.size / 8);
    const uint64_t Stack = static_cast<uint64_t>(M.gregs[REG_RSP]);
    if ((Operand.actions & (ZYDIS_OPERAND_ACTION_READ | ZYDIS_OPERAND_ACTION_CONDREAD)) != 0) {
      Boundary->Access(Address, Size, false, Rip, Stack);
    }
    if ((Operand.actions & (ZYDIS_OPERAND_ACTION_WRITE | ZYDIS_OPERAND_ACTION_CONDWRITE)) != 0) {
      Boundary->Access(Address, Size, true, Rip, Stack);
    }
  }
}

// Control left the image: a service, the fast path, or the return of the
// call itself. Stepping stops; a return into the image from there brings it
// back.
void Leave(SteppedCall &Call, mcontext_t &M) {
  Call.State = Mode::Outside;
  M.gregs[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
  if (Call.Returned) {
    return;
  }
  const uint64_t Back = *reinterpret_cast<const uint64_t *>(M.gregs[REG_RSP]);
  if (Back >= Call.Base && Back < Call.End) {
    Call.Awaited = Back & ~(PageSize - 1);
    Hold(Call, true);
  }
}

void Resume(SteppedCall &Call, mcontext_t &M) {
  Call.State = Mode::Inside;
  M.gregs[REG_EFL] |= static_cast<greg_t>(TrapFlag);
  Record(Call, M);
}

bool Inside(const SteppedCall &Call, const mcontext_t &M) {
  const auto Rip = static_cast<uint64_t>(M.gregs[REG_RIP]);
  return Rip >= Call.Base && Rip < Call.End;
}

void Step(mcontext_t &M) {
  if (Depth == 0) {
    M.gregs[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
    return;
  }
  SteppedCall &Call = Calls[Depth - 1];
  const bool In = Inside(Call, M);
  switch (Call.State) {
    case Mode::Entering:
      if (In) {
        Resume(Call, M);
      }
      break;  // on its way into the image: the trap flag stays
    case Mode::Inside:
      if (In) {
        Record(Call, M);
      } else {
        Leave(Call, M);
      }
      break;
    case Mode::Outside:
      if (In) {
        Resume(Call, M);
      } else {
        M.gregs[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
      }
      break;
  }
}

// The image came back to the page it was awaited on; the innermost call's
// own code, or an outer one's whose service called into native code again.
bool TakeReturn(siginfo_t *Info, mcontext_t &M) {
  const auto Address = reinterpret_cast<uint64_t>(Info->si_addr);
  if (Address != static_cast<uint64_t>(M.gregs[REG_RIP])) {
    return false;
  }
  for (int Level = Depth - 1; Level >= 0; Level--) {
    SteppedCall &Call = Calls[Level];
    if (Call.Held && Call.Awaited == (Address & ~(PageSize - 1))) {
      Hold(Call, false);
      SteppedCall &Innermost = Calls[Depth - 1];
      if (Level == Depth - 1) {
        Call.Awaited = 0;
        Resume(Call, M);
      } else if (Inside(Innermost, M)) {
        Resume(Innermost, M);
      }
      return true;
    }
  }
  return false;
}

void OnSignal(int Signal, siginfo_t *Info, void *Context) {
  mcontext_t &M = static_cast<ucontext_t *>(Context)->uc_mcontext;
  if (Signal == SIGTRAP && Info->si_code == TRAP_TRACE) {
    Step(M);
    return;
  }
  if (Signal == SIGSEGV && Depth > 0 && TakeReturn(Info, M)) {
    return;
  }
  Chain(Signal, Info, Context);
  // The trap layer carried out an instruction of the image (a port access, a
  // register window, a rewritten site) and moved RIP on: the next one, or a
  // jump out of the image, as a step would have found it.
  if (Depth > 0 && Calls[Depth - 1].State == Mode::Inside) {
    SteppedCall &Call = Calls[Depth - 1];
    if (Inside(Call, M)) {
      Record(Call, M);
    } else {
      Call.Returned = false;
      Leave(Call, M);
    }
  }
}

void InstallHandlers() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    for (int Signal : Signals) {
      struct sigaction Action {};
      Action.sa_sigaction = OnSignal;
      Action.sa_flags = SA_SIGINFO;
      sigemptyset(&Action.sa_mask);
      sigaction(Signal, &Action, &Previous[Signal]);
    }
  });
}

__attribute__((noinline)) void SetTrapFlag() { asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc"); }
__attribute__((noinline)) void ClearTrapFlag() {
  asm volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

}  // namespace

bool SmmStepper::Arm(uint64_t Base, uint64_t End) {
  if (Depth == MaxDepth) {
    return false;
  }
  InstallHandlers();
  if (Depth > 0) {
    ClearTrapFlag();
  }
  Calls[Depth++] = SteppedCall{Base, End, 0, Mode::Entering, false, false};
  SetTrapFlag();
  return true;
}

void SmmStepper::Disarm() {
  ClearTrapFlag();
  if (Depth == 0) {
    return;
  }
  Hold(Calls[--Depth], false);
  // An outer call waiting for its image's return from a service: a nested
  // call's code may have run on that page meanwhile.
  if (Depth > 0) {
    Hold(Calls[Depth - 1], Calls[Depth - 1].Awaited != 0);
  }
}

}  // namespace emu
