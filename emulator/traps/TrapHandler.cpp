#include "traps/TrapHandler.h"

#include "firmware/Firmware.h"
#include "firmware/GuardPages.h"
#include "traps/Execute.h"

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" void DpdNativeTrapThunk();

namespace emu::traps {
namespace {

constexpr size_t MaxCodes = 64;
constexpr size_t MaxCopies = 256;
constexpr uint32_t SitesPerCode = 1u << 16;

struct Copy {
  std::atomic<uint64_t> Base{0};
  uint64_t Size = 0;
  const NativeCode *Code = nullptr;
};

std::array<const NativeCode *, MaxCodes> Codes{};
std::atomic<uint32_t> CodeCount{0};
std::array<Copy, MaxCopies> Copies;
std::mutex RegistryLock;

constexpr int Signals[] = {SIGSEGV, SIGBUS, SIGTRAP, SIGILL};
struct sigaction Previous[NSIG];

const Copy *CopyAt(uint64_t Address) {
  for (const auto &Entry : Copies) {
    const uint64_t Base = Entry.Base.load(std::memory_order_acquire);
    if (Base != 0 && Address >= Base && Address < Base + Entry.Size) {
      return &Entry;
    }
  }
  return nullptr;
}

void Chain(int Signal, siginfo_t *Info, void *Context) {
  const struct sigaction &Old = Previous[Signal];
  if ((Old.sa_flags & SA_SIGINFO) != 0 && Old.sa_sigaction != nullptr) {
    Old.sa_sigaction(Signal, Info, Context);
    return;
  }
  if (Old.sa_handler != SIG_DFL && Old.sa_handler != SIG_IGN) {
    Old.sa_handler(Signal);
    return;
  }
  // The default action: the fault happens again on return and ends the
  // process as it would have without us; a trap is raised again.
  struct sigaction Default {};
  Default.sa_handler = SIG_DFL;
  sigemptyset(&Default.sa_mask);
  sigaction(Signal, &Default, nullptr);
  if (Signal == SIGTRAP) {
    (void)raise(SIGTRAP);
  }
}

Registers FromContext(const mcontext_t &M) {
  Registers State{};
  State.Rax = M.gregs[REG_RAX];
  State.Rcx = M.gregs[REG_RCX];
  State.Rdx = M.gregs[REG_RDX];
  State.Rbx = M.gregs[REG_RBX];
  State.Rbp = M.gregs[REG_RBP];
  State.Rsi = M.gregs[REG_RSI];
  State.Rdi = M.gregs[REG_RDI];
  State.R8 = M.gregs[REG_R8];
  State.R9 = M.gregs[REG_R9];
  State.R10 = M.gregs[REG_R10];
  State.R11 = M.gregs[REG_R11];
  State.R12 = M.gregs[REG_R12];
  State.R13 = M.gregs[REG_R13];
  State.R14 = M.gregs[REG_R14];
  State.R15 = M.gregs[REG_R15];
  State.Rflags = M.gregs[REG_EFL];
  State.Rsp = M.gregs[REG_RSP];
  State.Rip = M.gregs[REG_RIP];
  return State;
}

void ToContext(const Registers &State, mcontext_t &M) {
  M.gregs[REG_RAX] = static_cast<greg_t>(State.Rax);
  M.gregs[REG_RCX] = static_cast<greg_t>(State.Rcx);
  M.gregs[REG_RDX] = static_cast<greg_t>(State.Rdx);
  M.gregs[REG_RBX] = static_cast<greg_t>(State.Rbx);
  M.gregs[REG_RBP] = static_cast<greg_t>(State.Rbp);
  M.gregs[REG_RSI] = static_cast<greg_t>(State.Rsi);
  M.gregs[REG_RDI] = static_cast<greg_t>(State.Rdi);
  M.gregs[REG_R8] = static_cast<greg_t>(State.R8);
  M.gregs[REG_R9] = static_cast<greg_t>(State.R9);
  M.gregs[REG_R10] = static_cast<greg_t>(State.R10);
  M.gregs[REG_R11] = static_cast<greg_t>(State.R11);
  M.gregs[REG_R12] = static_cast<greg_t>(State.R12);
  M.gregs[REG_R13] = static_cast<greg_t>(State.R13);
  M.gregs[REG_R14] = static_cast<greg_t>(State.R14);
  M.gregs[REG_R15] = static_cast<greg_t>(State.R15);
  M.gregs[REG_RSP] = static_cast<greg_t>(State.Rsp);
  M.gregs[REG_RIP] = static_cast<greg_t>(State.Rip);
}

// A finding of the image: what it executed, where, and why it was not carried
// out. The instruction is passed over, so the boot goes on.
void Report(const Copy &Holder, uint64_t Address, const std::string &Text, const std::string &Why) {
  Firmware *Fw = Firmware::Active();
  if (Fw == nullptr) {
    return;
  }
  const auto Rva = static_cast<uint32_t>(Address - Holder.Base.load());
  char Where[48];
  (void)std::snprintf(Where, sizeof(Where), " (RVA 0x%X)", Rva);
  const std::string Routine = Holder.Code->Where ? Holder.Code->Where(Rva) : std::string();
  Fw->RecordDefect(Fw->ImageAt(Address), "the image executed `" + Text + "` at " +
                                             (Routine.empty() ? std::string("its code") : Routine) + Where + ": " +
                                             Why + "; the emulator passed over it");
}

// After an indirect jump: a jump out of the image is a tail call of the
// routine that made it, charged to the image as a call would be.
void NoteJump(const Copy &Holder, uint64_t From, const Registers &State) {
  if (Holder.Base.load() <= State.Rip && State.Rip < Holder.Base.load() + Holder.Size) {
    return;
  }
  if (Firmware *Fw = Firmware::Active()) {
    uint64_t ReturnAddress;
    std::memcpy(&ReturnAddress, reinterpret_cast<const void *>(State.Rsp), 8);
    Fw->NoteTailCall(ReturnAddress, From);
  }
}

void OnSignal(int Signal, siginfo_t *Info, void *Context) {
  // An access to a guard page beside a page allocation is the page arena's
  // to record, whichever handler came first.
  if (TakeGuardFault(Signal, Info, Context)) {
    return;
  }
  auto *User = static_cast<ucontext_t *>(Context);
  mcontext_t &M = User->uc_mcontext;
  const auto Rip = static_cast<uint64_t>(M.gregs[REG_RIP]);
  // INT3 reports the address after it.
  const uint64_t At = Signal == SIGTRAP ? Rip - 1 : Rip;
  const Copy *Holder = CopyAt(At);
  if (Holder == nullptr) {
    Chain(Signal, Info, Context);
    return;
  }
  const uint64_t Base = Holder->Base.load();
  const TrapSite *Site = Holder->Code->Scan.SiteAt(static_cast<uint32_t>(At - Base));
  Registers State = FromContext(M);
  State.Rip = At;
  std::string Why;
  if (Site != nullptr && (Signal == SIGTRAP) == Site->Rewritten) {
    switch (CarryOut(*Site, State, false, Why)) {
      case Outcome::Done:
        State.Rip = At + Site->Length;
        break;
      case Outcome::Jumped:
        NoteJump(*Holder, At, State);
        break;
      case Outcome::NotCarriedOut:
        Report(*Holder, At, InstructionText(Site->Instruction, Site->Operands, At), Why);
        State.Rip = At + Site->Length;
        break;
    }
    ToContext(State, M);
    return;
  }
  ZydisDecodedInstruction Instruction;
  ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
  if (Signal == SIGTRAP) {
    // An INT3 of the image's own.
    Report(*Holder, At, "int3", "a breakpoint of the image");
    return;
  }
  if (!DecodeAt(reinterpret_cast<const uint8_t *>(At), Base + Holder->Size - At, Instruction, Operands)) {
    Chain(Signal, Info, Context);
    return;
  }
  const std::string Text = InstructionText(Instruction, Operands, At);
  if (Signal == SIGSEGV || Signal == SIGBUS) {
    if (CarryOutMemoryAccess(Instruction, Operands, State, Why) == Outcome::Done) {
      State.Rip = At + Instruction.length;
      ToContext(State, M);
      return;
    }
  } else {
    Why = "it is not an instruction the processor executes";
  }
  Report(*Holder, At, Text, Why);
  State.Rip = At + Instruction.length;
  ToContext(State, M);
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

}  // namespace

void Register(NativeCode &Code) {
  std::lock_guard Guard(RegistryLock);
  const uint32_t Id = CodeCount.load();
  if (Id >= MaxCodes || Code.Scan.Sites.size() >= SitesPerCode) {
    throw std::runtime_error(Code.Name + ": too many native images or trap sites for the trap layer");
  }
  Code.Id = Id;
  Codes[Id] = &Code;
  CodeCount.store(Id + 1);
  InstallHandlers();
}

void AddCopy(uint64_t Base, uint64_t Size, const NativeCode &Code) {
  std::lock_guard Guard(RegistryLock);
  for (auto &Entry : Copies) {
    if (Entry.Base.load() == 0) {
      Entry.Size = Size;
      Entry.Code = &Code;
      Entry.Base.store(Base, std::memory_order_release);
      return;
    }
  }
  throw std::runtime_error(Code.Name + ": too many copies of native images for the trap layer");
}

void RemoveCopy(uint64_t Base) {
  std::lock_guard Guard(RegistryLock);
  for (auto &Entry : Copies) {
    if (Entry.Base.load() == Base) {
      Entry.Base.store(0);
    }
  }
}

uint64_t FastThunk() { return reinterpret_cast<uint64_t>(&DpdNativeTrapThunk); }

uint32_t FastSiteNumber(const NativeCode &Code, const TrapSite &Site) {
  return Code.Id * SitesPerCode + static_cast<uint32_t>(&Site - Code.Scan.Sites.data());
}

}  // namespace emu::traps

// Frame: the sixteen registers as the thunk pushed them, the return address
// into the rewritten routine, the site's number; the image's stack above.
extern "C" void DpdNativeFastTrap(uint64_t *Frame) {
  using namespace emu::traps;
  const auto Number = static_cast<uint32_t>(Frame[17]);
  const NativeCode *Code = Codes[Number / SitesPerCode];
  const TrapSite &Site = Code->Scan.Sites[Number % SitesPerCode];
  Registers State;
  std::memcpy(&State, Frame, 16 * sizeof(uint64_t));
  State.Rsp = reinterpret_cast<uint64_t>(Frame + 18);
  State.Rip = 0;
  std::string Why;
  if (CarryOut(Site, State, true, Why) != Outcome::Done) {
    if (emu::Firmware *Fw = emu::Firmware::Active()) {
      Fw->RecordDefect("the image's " + InstructionText(Site.Instruction, Site.Operands, 0) + " was not carried out: " +
                       Why);
    }
  }
  std::memcpy(Frame, &State, 16 * sizeof(uint64_t));
}
