#include "traps/TrapHandler.h"

#include "firmware/Firmware.h"
#include "firmware/GuardPages.h"
#include "traps/Execute.h"
#include "fv/Numbers.h"

#include <linux/audit.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" void DpdNativeTrapThunk();

namespace emu::traps {
namespace {

using fv::Hex;

constexpr size_t MaxCodes = 64;
constexpr size_t MaxCopies = 256;
constexpr uint32_t SitesPerCode = 1u << 16;

struct Copy {
  std::atomic<uint64_t> Base{0};
  uint64_t Size = 0;
  NativeCode *Code = nullptr;
};

std::array<const NativeCode *, MaxCodes> Codes{};
std::atomic<uint32_t> CodeCount{0};
std::array<Copy, MaxCopies> Copies;
std::mutex RegistryLock;

constexpr int Signals[] = {SIGSEGV, SIGBUS, SIGTRAP, SIGILL, SIGSYS};
struct sigaction Previous[NSIG];

Copy *CopyAt(uint64_t Address) {
  for (auto &Entry : Copies) {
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
  M.gregs[REG_EFL] = static_cast<greg_t>(State.Rflags);
  M.gregs[REG_RIP] = static_cast<greg_t>(State.Rip);
}

// The RVA an address of a copy stands for: a fast copy's instruction is the
// image's own at its RVA.
uint32_t RvaOf(const Copy &Holder, uint64_t Address) {
  const auto Offset = static_cast<uint32_t>(Address - Holder.Base.load());
  const NativeCode &Code = *Holder.Code;
  if (Offset < Code.ImageSize || Code.FastOrigins.empty()) {
    return Offset;
  }
  auto After = std::upper_bound(Code.FastOrigins.begin(), Code.FastOrigins.end(), Offset,
                                [](uint32_t Value, const auto &Entry) { return Value < Entry.first; });
  return After == Code.FastOrigins.begin() ? Offset : std::prev(After)->second;
}

// "GetVideoTable+0xC (RVA 0x1234)"
std::string Place(const Copy &Holder, uint32_t Rva) {
  const std::string Routine = Holder.Code->Where ? Holder.Code->Where(Rva) : std::string();
  return (Routine.empty() ? std::string("its code") : Routine) + " (RVA " + Hex(Rva) + ")";
}

// The findings the layer made in this boot, for a crash that may follow.
std::vector<std::string> Passed;
const Firmware *PassedIn = nullptr;

void Remember(std::string What) {
  if (Firmware::Active() != PassedIn) {
    Passed.clear();
    PassedIn = Firmware::Active();
  }
  if (Passed.size() < 16) {
    Passed.push_back(std::move(What));
  }
}

void WriteError(const std::string &Text) {
  for (size_t Done = 0; Done < Text.size();) {
    const ssize_t Wrote = ::write(STDERR_FILENO, Text.data() + Done, Text.size() - Done);
    if (Wrote <= 0) {
      return;
    }
    Done += static_cast<size_t>(Wrote);
  }
}

void WritePassed() {
  if (Firmware::Active() != PassedIn) {
    return;
  }
  for (const auto &What : Passed) {
    WriteError("native image: before the crash, " + What + "\n");
  }
}

// A failure the layer cannot pass over: the findings before it, a last line
// naming the image and the place, and an abort (which a fuzzer takes as a
// crash to keep; a sanitizer's report of the signal would bury the line).
[[noreturn]] void Fatal(const Copy &Holder, const std::string &What) {
  WritePassed();
  WriteError(Holder.Code->Name + ": " + What + "\n");
  std::abort();
}

// A finding of the image: what it executed, where, and why it was not carried
// out. The instruction is passed over, so the boot goes on.
void Report(const Copy &Holder, uint64_t Address, const std::string &Text, const std::string &Why) {
  const uint32_t Rva = RvaOf(Holder, Address);
  const std::string What =
      "the image executed `" + Text + "` at " + Place(Holder, Rva) + ": " + Why + "; the emulator passed over it";
  Remember(Holder.Code->Name + ": " + What);
  if (Firmware *Fw = Firmware::Active()) {
    Fw->Log().Record(Fw->Images().At(Holder.Base.load() + Rva), What);
  }
}

// A word of the process read without faulting, if it is mapped.
bool ReadWord(uint64_t Address, uint64_t &Value) {
  iovec Local{&Value, sizeof(Value)};
  iovec Remote{reinterpret_cast<void *>(Address), sizeof(Value)};
  return process_vm_readv(::getpid(), &Local, 1, &Remote, 1, 0) == static_cast<ssize_t>(sizeof(Value));
}

// After an indirect jump: a jump out of the image is a tail call of the
// routine that made it, charged to the image as a call would be; a jump to
// code of the image the decode had not found has it decoded and rewritten
// before it runs.
void AfterJump(Copy &Holder, uint64_t From, const Registers &State) {
  const uint64_t Base = Holder.Base.load();
  if (Base <= State.Rip && State.Rip < Base + Holder.Code->ImageSize) {
    const auto Target = static_cast<uint32_t>(State.Rip - Base);
    NativeCode &Code = *Holder.Code;
    std::lock_guard Guard(RegistryLock);
    if (Code.Scan.IsInstructionStart(Target)) {
      return;
    }
    std::string Conflict;
    const std::vector<uint32_t> Added = Code.Scan.Discover(Target, Conflict);
    if (!Conflict.empty()) {
      Fatal(Holder,
            "the jump at " + Place(Holder, RvaOf(Holder, From)) + " reaches RVA " + Hex(Target) +
                ", which cannot be run soundly: " + Conflict);
      return;
    }
    if (!Added.empty() && Code.Rewrite) {
      Code.Rewrite(Added);
    }
    return;
  }
  if (Holder.Base.load() <= State.Rip && State.Rip < Holder.Base.load() + Holder.Size) {
    return;
  }
  if (Firmware *Fw = Firmware::Active()) {
    uint64_t ReturnAddress;
    std::memcpy(&ReturnAddress, reinterpret_cast<const void *>(State.Rsp), 8);
    Fw->Images().NoteTailCall(ReturnAddress, From);
  }
}

// A fault outside every image. The image's, when its own call or jump led
// there (the return address on the stack is in a copy): a crash with the
// image's place. Otherwise the handler before ours takes it, with the
// findings the layer made kept on standard error.
bool OutsideFault(int Signal, const mcontext_t &M) {
  if (Signal != SIGSEGV && Signal != SIGBUS && Signal != SIGILL) {
    return false;
  }
  const auto Rip = static_cast<uint64_t>(M.gregs[REG_RIP]);
  uint64_t ReturnAddress = 0;
  if (!ReadWord(static_cast<uint64_t>(M.gregs[REG_RSP]), ReturnAddress)) {
    return false;
  }
  const Copy *Caller = CopyAt(ReturnAddress);
  // Only where the fault is the fetch itself: code outside the image running
  // (a service) is not the image's to answer for.
  uint64_t Word = 0;
  if (Caller == nullptr || ReadWord(Rip, Word)) {
    return false;
  }
  Fatal(*Caller,
        "its code reached " + Hex(Rip) + ", where nothing is mapped, from the call before " +
            Place(*Caller, RvaOf(*Caller, ReturnAddress)) + " (" + strsignal(Signal) + ")");
  return true;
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
  Copy *Holder = CopyAt(At);
  if (Holder == nullptr) {
    if (!OutsideFault(Signal, M)) {
      WritePassed();
      Chain(Signal, Info, Context);
    }
    return;
  }
  const uint32_t Rva = RvaOf(*Holder, At);
  const TrapSite *Site = At - Holder->Base.load() < Holder->Code->ImageSize ? Holder->Code->Scan.SiteAt(Rva) : nullptr;
  Registers State = FromContext(M);
  State.Rip = At;
  std::string Why;
  if (Site != nullptr && (Signal == SIGTRAP) == Site->Rewritten) {
    switch (CarryOut(*Site, State, false, Why)) {
      case Outcome::Done:
        State.Rip = At + Site->Length;
        break;
      case Outcome::Jumped:
        AfterJump(*Holder, At, State);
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
  const uint64_t End = Holder->Base.load() + Holder->Size;
  if (!DecodeAt(reinterpret_cast<const uint8_t *>(At), End - At, Instruction, Operands)) {
    std::string Bytes;
    for (uint64_t Byte = At; Byte < At + 4 && Byte < End; Byte++) {
      char Text[4];
      (void)std::snprintf(Text, sizeof(Text), " %02X", *reinterpret_cast<const uint8_t *>(Byte));
      Bytes += Text;
    }
    Fatal(*Holder,
          "the bytes at " + Place(*Holder, Rva) + " (" + Bytes.substr(1) + ") decode as no instruction (" +
              strsignal(Signal) + ")");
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

// A system call from a copy (the filter lets the others through): a finding,
// passed over, the registers as they were.
void OnSystemCall(int Signal, siginfo_t *Info, void *Context) {
  const auto After = reinterpret_cast<uint64_t>(Info->si_call_addr);
  constexpr int SeccompTrap = 1;  // si_code of SYS_SECCOMP
  Copy *Holder = Info->si_code == SeccompTrap ? CopyAt(After - 1) : nullptr;
  if (Holder == nullptr) {
    Chain(Signal, Info, Context);
    return;
  }
  // SYSCALL, SYSENTER and INT 0x80 are each two bytes long.
  const uint64_t At = After - 2;
  ZydisDecodedInstruction Instruction;
  ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
  const std::string Text = DecodeAt(reinterpret_cast<const uint8_t *>(At), 2, Instruction, Operands)
                               ? InstructionText(Instruction, Operands, At)
                               : std::string("a system call");
  Report(*Holder, At, Text,
         "system call " + std::to_string(Info->si_syscall) +
             (Info->si_arch == AUDIT_ARCH_X86_64 ? "" : " of the 32-bit interface") +
             " of the host's kernel, which a driver has no business making");
}

void InstallHandlers() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    for (int Signal : Signals) {
      struct sigaction Action {};
      Action.sa_sigaction = Signal == SIGSYS ? OnSystemCall : OnSignal;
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

void AddCopy(uint64_t Base, uint64_t Size, NativeCode &Code) {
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
// A wait loop comes here thousands of times: its own frame goes without the
// address sanitizer's red zones.
extern "C" __attribute__((no_sanitize("address"))) void DpdNativeFastTrap(uint64_t *Frame) {
  using namespace emu::traps;
  const auto Number = static_cast<uint32_t>(Frame[17]);
  const NativeCode *Code = Codes[Number / SitesPerCode];
  const TrapSite &Site = Code->Scan.Sites[Number % SitesPerCode];
  // Word by word: a wait loop comes here thousands of times, and a call of
  // memcpy under the address sanitizer checks the whole frame each time.
  static constexpr uint64_t Registers::*Pushed[16] = {
      &Registers::Rax, &Registers::Rcx, &Registers::Rdx, &Registers::Rbx, &Registers::Rbp, &Registers::Rsi,
      &Registers::Rdi, &Registers::R8,  &Registers::R9,  &Registers::R10, &Registers::R11, &Registers::R12,
      &Registers::R13, &Registers::R14, &Registers::R15, &Registers::Rflags};
  Registers State;
  for (int Index = 0; Index < 16; Index++) {
    State.*Pushed[Index] = Frame[Index];
  }
  State.Rsp = reinterpret_cast<uint64_t>(Frame + 18);
  State.Rip = 0;
  std::string Why;
  if (CarryOut(Site, State, true, Why) != Outcome::Done) {
    if (const Copy *Holder = CopyAt(Frame[16])) {
      Report(*Holder, Holder->Base.load() + Site.Rva, InstructionText(Site.Instruction, Site.Operands, 0), Why);
    }
  }
  for (int Index = 0; Index < 16; Index++) {
    Frame[Index] = State.*Pushed[Index];
  }
}
