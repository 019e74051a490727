// Every access the driver's instruction layer makes to the emulated machine,
// with the interrupt flag as it stood at the access.
#pragma once

#include "RecycledVector.h"
#include "Timeline.h"
#include "machine/Clock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class AccessKind : uint8_t { PortRead, PortWrite, MemoryRead, ReadFlags, DisableInterrupts, EnableInterrupts, ReadTsc, Pause, MemoryWrite };

struct Access {
  AccessKind Kind = AccessKind::PortRead;
  uint8_t Width = 0;     // bytes, for port and memory accesses
  uint64_t Address = 0;  // port or physical address
  uint64_t Value = 0;    // read or written
  bool InterruptsEnabled = false;
  uint64_t Stamp = 0;  // position among everything the driver did
  Femtoseconds Time = 0;  // simulated time of the access (a port read: when the device answered)
};

class AccessTrace {
 public:
  // Inlined at every access, so that a wait loop with recording off pays one
  // test per access.
  [[gnu::always_inline]] void Record(AccessKind Kind, uint8_t Width, uint64_t Address, uint64_t Value,
                                     bool InterruptsEnabled, const Clock &Time) {
    if (Enabled_) {
      Append(Kind, Width, Address, Value, InterruptsEnabled, Time);
    }
  }
  const std::vector<Access> &Accesses() const { return Accesses_; }
  void Clear() { Accesses_.clear(); }
  // Long measurements can turn recording off.
  void Enable(bool On) { Enabled_ = On; }

  static std::string Format(const Access &Entry);

 private:
  void Append(AccessKind Kind, uint8_t Width, uint64_t Address, uint64_t Value, bool InterruptsEnabled,
              const Clock &Time);

  // The thousands of entries of a wait loop, not reallocated at every boot.
  RecycledVector<Access> Accesses_;
  bool Enabled_ = true;
};

}  // namespace emu
