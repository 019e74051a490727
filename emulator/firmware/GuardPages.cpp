#include "firmware/GuardPages.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <stdexcept>

namespace emu {
namespace {

constexpr uint64_t PageSize = 4096;
// The page-fault error code's bit for a write access.
constexpr uint64_t PageFaultWrite = 0x2;

GuardPages *Installed = nullptr;
struct sigaction Previous {};

// A fault that is not a guard's goes where it would have gone without us.
void Forward(int Signal, siginfo_t *Info, void *Context) {
  if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr) {
    Previous.sa_sigaction(Signal, Info, Context);
    return;
  }
  if ((Previous.sa_flags & SA_SIGINFO) == 0 && Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
    Previous.sa_handler(Signal);
    return;
  }
  // The default action: a fault the processor raised comes again when the
  // handler returns, one sent by another process has to be raised again.
  (void)signal(Signal, SIG_DFL);
  if (Info == nullptr || Info->si_code <= 0) {
    (void)raise(Signal);
  }
}

}  // namespace

bool TakeGuardFault(int Signal, siginfo_t *Info, void *Context) {
  if (Signal != SIGSEGV || Installed == nullptr || Info == nullptr || Context == nullptr) {
    return false;
  }
  const auto *Machine = &static_cast<ucontext_t *>(Context)->uc_mcontext;
  const auto Pc = static_cast<uint64_t>(Machine->gregs[REG_RIP]);
  const bool Write = (static_cast<uint64_t>(Machine->gregs[REG_ERR]) & PageFaultWrite) != 0;
  return Installed->TakeFault(reinterpret_cast<uint64_t>(Info->si_addr), Pc, Write);
}

namespace {

void OnFault(int Signal, siginfo_t *Info, void *Context) {
  if (!TakeGuardFault(Signal, Info, Context)) {
    Forward(Signal, Info, Context);
  }
}

}  // namespace

GuardPages::GuardPages(uint64_t Base, uint64_t Size)
    : Base_(Base), Size_(Size), Slots_(std::make_unique<Slot[]>(Size / PageSize)) {
  if (Installed != nullptr) {
    throw std::logic_error("the guard pages' fault handler serves one page arena");
  }
  Installed = this;
  struct sigaction Action {};
  Action.sa_sigaction = OnFault;
  // On the alternate stack when there is one: the sanitizer runtime's handler,
  // which this one may pass a fault on to, expects it for stack overflows.
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  if (sigaction(SIGSEGV, &Action, &Previous) != 0) {
    throw std::runtime_error("cannot install the guard pages' fault handler");
  }
}

GuardPages::Slot *GuardPages::SlotOf(uint64_t Address) const {
  if (Address < Base_ || Address - Base_ >= Size_) {
    return nullptr;
  }
  return &Slots_[(Address - Base_) / PageSize];
}

void GuardPages::Arm(uint64_t Page) {
  Slot *Guard = SlotOf(Page);
  Guard->Write = false;
  Guard->Address = 0;
  Guard->Pc = 0;
  if (Guard->State.exchange(Armed) != Spare) {
    mprotect(reinterpret_cast<void *>(Page), PageSize, PROT_NONE);
  }
}

void GuardPages::Release(uint64_t Page) {
  Slot *Guard = SlotOf(Page);
  uint8_t Expected = Armed;
  if (!Guard->State.compare_exchange_strong(Expected, Spare)) {
    Guard->State = Open_;  // hit, and opened by the fault
  }
}

void GuardPages::Open(uint64_t Start, uint64_t Pages) {
  for (uint64_t Page = Start; Page < Start + Pages * PageSize; Page += PageSize) {
    Slot *Guard = SlotOf(Page);
    if (Guard->State != Open_) {
      mprotect(reinterpret_cast<void *>(Page), PageSize, PROT_READ | PROT_WRITE);
      Guard->State = Open_;
    }
  }
}

std::optional<GuardHit> GuardPages::HitOn(uint64_t Page) const {
  const Slot *Guard = SlotOf(Page);
  if (Guard == nullptr || Guard->State != Hit) {
    return std::nullopt;
  }
  return GuardHit{Guard->Address, Guard->Pc, Guard->Write};
}

// In the signal handler: only atomics and mprotect.
bool GuardPages::TakeFault(uint64_t Address, uint64_t Pc, bool Write) {
  Slot *Guard = SlotOf(Address);
  if (Guard == nullptr) {
    return false;
  }
  void *Page = reinterpret_cast<void *>(Address & ~(PageSize - 1));
  uint8_t Expected = Armed;
  if (Guard->State.compare_exchange_strong(Expected, Hit)) {
    Guard->Address = Address;
    Guard->Pc = Pc;
    Guard->Write = Write;
    // The access goes on in the guard page, which no allocation holds.
    return mprotect(Page, PageSize, PROT_READ | PROT_WRITE) == 0;
  }
  if (Expected == Spare) {
    if (Guard->State.compare_exchange_strong(Expected, Open_)) {
      // A free page that guards nothing now: an access to free pages is no
      // allocation's to report, here as anywhere else in the arena.
      return mprotect(Page, PageSize, PROT_READ | PROT_WRITE) == 0;
    }
    // Another thread opened it first.
    return Expected == Open_;
  }
  // Another thread took this guard's hit first and is opening it.
  return Expected == Hit;
}

}  // namespace emu
