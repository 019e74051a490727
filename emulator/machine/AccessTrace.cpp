#include "machine/AccessTrace.h"

#include <cstdio>

namespace emu {
namespace {

std::vector<Access> &SpareStorage() {
  thread_local std::vector<Access> Spare;
  return Spare;
}

}  // namespace

AccessTrace::AccessTrace() {
  Accesses_.swap(SpareStorage());
  Accesses_.clear();
}

AccessTrace::~AccessTrace() {
  if (Accesses_.capacity() > SpareStorage().capacity()) {
    Accesses_.swap(SpareStorage());
  }
}

std::string AccessTrace::Format(const Access &Entry) {
  static constexpr const char *Names[] = {"in", "out", "load", "pushfq", "cli", "sti", "rdtsc", "pause", "store"};
  char Line[96];
  const char *Flag = Entry.InterruptsEnabled ? "IF=1" : "IF=0";
  switch (Entry.Kind) {
    case AccessKind::PortRead:
    case AccessKind::PortWrite:
      (void)std::snprintf(Line, sizeof(Line), "%s%u port 0x%04llX = 0x%llX (%s)", Names[static_cast<int>(Entry.Kind)],
                    Entry.Width * 8, static_cast<unsigned long long>(Entry.Address),
                    static_cast<unsigned long long>(Entry.Value), Flag);
      break;
    case AccessKind::MemoryRead:
    case AccessKind::MemoryWrite:
      (void)std::snprintf(Line, sizeof(Line), "%s%u [0x%08llX] = 0x%llX (%s)", Names[static_cast<int>(Entry.Kind)],
                    Entry.Width * 8, static_cast<unsigned long long>(Entry.Address),
                    static_cast<unsigned long long>(Entry.Value), Flag);
      break;
    default:
      (void)std::snprintf(Line, sizeof(Line), "%s = 0x%llX (%s)", Names[static_cast<int>(Entry.Kind)],
                    static_cast<unsigned long long>(Entry.Value), Flag);
      break;
  }
  return Line;
}

}  // namespace emu
