// Guard pages: inaccessible pages either side of every page allocation, so
// that an access one byte past its pages (or before them) faults instead of
// landing on the next live allocation. The fault is taken in a SIGSEGV
// handler that records it, opens the guard page and lets the access go on
// there, where it harms nothing; any other fault goes on to the handler that
// was there before (the sanitizer runtime's, a fuzzer's, a trap layer's), or
// to the default action. The handler is installed once, with the page
// arena, and never replaced.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace emu {

struct GuardHit {
  uint64_t Address = 0;  // the first byte the access touched in the guard page
  uint64_t Pc = 0;       // the instruction that made it
  bool Write = false;
};

// Takes a fault on a guard page (records it, opens the page) and says so;
// false for any other fault, or before the arena has guards. Another
// handler that may be in front of the guards' own (a trap layer's) asks
// this first: a guard page's fault is the page arena's to report.
bool TakeGuardFault(int Signal, siginfo_t *Info, void *Context);

class GuardPages {
 public:
  // Guards for the pages of [Base, Base + Size); one instance, for the page arena.
  GuardPages(uint64_t Base, uint64_t Size);
  GuardPages(const GuardPages &) = delete;
  GuardPages &operator=(const GuardPages &) = delete;

  // A guard of a live allocation: inaccessible, and a fault on it is a hit.
  void Arm(uint64_t Page);
  // The allocation went: a guard left untouched stays inaccessible while the
  // page is free (the next boot's allocations mostly fall where the last
  // ones did, and find their guards in place without a system call); one
  // that was hit is an ordinary page again, its hit forgotten.
  void Release(uint64_t Page);
  // Pages an allocation hands out: a guard left there from an earlier one
  // becomes accessible again.
  void Open(uint64_t Start, uint64_t Pages);
  std::optional<GuardHit> HitOn(uint64_t Page) const;

 private:
  friend bool TakeGuardFault(int Signal, siginfo_t *Info, void *Context);
  bool TakeFault(uint64_t Address, uint64_t Pc, bool Write);

  enum State : uint8_t {
    Open_,   // accessible
    Armed,   // inaccessible, beside a live allocation
    Hit,     // was Armed until an access faulted; accessible since
    Spare,   // inaccessible, free, left from an allocation that went
  };
  struct Slot {
    std::atomic<uint8_t> State{Open_};
    std::atomic<bool> Write{false};
    std::atomic<uint64_t> Address{0};
    std::atomic<uint64_t> Pc{0};
  };
  Slot *SlotOf(uint64_t Address) const;

  uint64_t Base_;
  uint64_t Size_;
  std::unique_ptr<Slot[]> Slots_;
};

}  // namespace emu
