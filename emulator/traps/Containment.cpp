#include "traps/Containment.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace emu::traps {
namespace {

constexpr uint64_t PageSize = 4096;
constexpr uint64_t StretchSize = uint64_t{16} << 30;
// The filter outlives an exec (a fuzzer's jobs, a death test's child): the
// stretch lies where a new process's mappings never fall (executables,
// libraries and the heap at the kernel's randomised bases, the address
// sanitizer's shadow below and its heap at 0x600000000000 to 0x640000000000),
// lest a system call of theirs trap.
constexpr uint64_t StretchBase = 0x6A0000000000;

std::mutex Lock;
uint8_t *Stretch = nullptr;
std::map<uint64_t, uint64_t> Free;  // offset in the stretch -> size

// SECCOMP_RET_TRAP for a system call whose instruction pointer (the address
// after the instruction) lies in [Start, End], and for every call not made
// through the 64-bit entry; SECCOMP_RET_ALLOW for the rest.
void Filter(uint64_t Start, uint64_t End) {
  const auto Low = [](uint64_t Value) { return static_cast<uint32_t>(Value); };
  const auto High = [](uint64_t Value) { return static_cast<uint32_t>(Value >> 32); };
  constexpr uint32_t Arch = offsetof(seccomp_data, arch);
  constexpr uint32_t IpLow = offsetof(seccomp_data, instruction_pointer);
  constexpr uint32_t IpHigh = IpLow + 4;
  // The pointer is compared as (high, low) against both bounds.
  sock_filter Program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      // Below Start: allow.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IpHigh),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, High(Start), 4, 0),       // high > start's: check the end
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, High(Start), 0, 9),       // high < start's: allow
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IpLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, Low(Start), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // Above End: allow.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IpHigh),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, High(End), 4, 0),         // high > end's: allow
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, High(End), 0, 2),         // high < end's: trap
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IpLow),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, Low(End), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog Fprog{static_cast<unsigned short>(sizeof(Program) / sizeof(Program[0])), Program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &Fprog) != 0) {
    throw std::runtime_error(std::string("cannot keep native images' system calls from the kernel: seccomp: ") +
                             std::strerror(errno));
  }
}

void Reserve() {
  if (Stretch != nullptr) {
    return;
  }
  void *Space = mmap(reinterpret_cast<void *>(StretchBase), StretchSize, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Space != MAP_FAILED && reinterpret_cast<uint64_t>(Space) != StretchBase) {
    munmap(Space, StretchSize);
    Space = MAP_FAILED;
  }
  if (Space == MAP_FAILED) {
    throw std::runtime_error("cannot reserve the address space of native images' copies at 0x6A0000000000");
  }
  Stretch = static_cast<uint8_t *>(Space);
  Free[0] = StretchSize;
  Filter(reinterpret_cast<uint64_t>(Stretch), reinterpret_cast<uint64_t>(Stretch) + StretchSize);
}

uint64_t Pages(uint64_t Size) { return (Size + PageSize - 1) & ~(PageSize - 1); }

}  // namespace

uint8_t *MapCopySpace(uint64_t Size) {
  std::lock_guard Guard(Lock);
  Reserve();
  Size = Pages(Size);
  for (auto Each = Free.begin(); Each != Free.end(); ++Each) {
    if (Each->second < Size) {
      continue;
    }
    const uint64_t Offset = Each->first;
    const uint64_t Left = Each->second - Size;
    Free.erase(Each);
    if (Left != 0) {
      Free[Offset + Size] = Left;
    }
    uint8_t *Start = Stretch + Offset;
    if (mmap(Start, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      throw std::runtime_error("cannot map " + std::to_string(Size) + " bytes for a native image's copy");
    }
    return Start;
  }
  throw std::runtime_error("the address space of native images' copies is full");
}

uint8_t *MapCopySpaceAt(uint64_t Base, uint64_t Size) {
  std::lock_guard Guard(Lock);
  Reserve();
  Size = Pages(Size);
  void *Start = mmap(reinterpret_cast<void *>(Base), Size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Start == MAP_FAILED) {
    return nullptr;
  }
  if (reinterpret_cast<uint64_t>(Start) != Base) {
    munmap(Start, Size);  // a kernel without MAP_FIXED_NOREPLACE takes it as a hint
    return nullptr;
  }
  Filter(Base, Base + Size);
  return static_cast<uint8_t *>(Start);
}

void UnmapCopySpace(uint8_t *Start, uint64_t Size) {
  std::lock_guard Guard(Lock);
  Size = Pages(Size);
  if (Stretch == nullptr || Start < Stretch || Start >= Stretch + StretchSize) {
    munmap(Start, Size);
    return;
  }
  // Back to reserved pages without access; the range is free again, joined
  // with its free neighbours (or, should that fail, never used again).
  if (mmap(Start, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
    return;
  }
  uint64_t Offset = static_cast<uint64_t>(Start - Stretch);
  auto Next = Free.lower_bound(Offset);
  if (Next != Free.end() && Offset + Size == Next->first) {
    Size += Next->second;
    Next = Free.erase(Next);
  }
  if (Next != Free.begin()) {
    auto Before = std::prev(Next);
    if (Before->first + Before->second == Offset) {
      Offset = Before->first;
      Size += Before->second;
      Free.erase(Before);
    }
  }
  Free[Offset] = Size;
}

}  // namespace emu::traps
