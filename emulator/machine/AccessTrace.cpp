#include "machine/AccessTrace.h"

#include <cstdio>

namespace emu {

void AccessTrace::Append(AccessKind Kind, uint8_t Width, uint64_t Address, uint64_t Value, bool InterruptsEnabled,
                         const Clock &Time) {
  // Filled in place: a temporary copied in would stall on its own narrow
  // stores, thousands of times per wait loop.
  Access &Entry = Accesses_.emplace_back();
  Entry.Kind = Kind;
  Entry.Width = Width;
  Entry.Address = Address;
  Entry.Value = Value;
  Entry.InterruptsEnabled = InterruptsEnabled;
  Entry.Stamp = NextStamp();
  Entry.Time = Time.Now();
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
