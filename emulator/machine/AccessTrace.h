// Every access the driver's instruction layer makes to the emulated machine,
// with the interrupt flag as it stood at the access.
#pragma once

#include "Timeline.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class AccessKind : uint8_t { PortRead, PortWrite, MemoryRead, ReadFlags, DisableInterrupts, EnableInterrupts, ReadTsc, Pause };

struct Access {
  AccessKind Kind;
  uint8_t Width = 0;     // bytes, for port and memory accesses
  uint64_t Address = 0;  // port or physical address
  uint64_t Value = 0;    // read or written
  bool InterruptsEnabled = false;
  uint64_t Stamp = 0;  // position among everything the driver did
};

class AccessTrace {
 public:
  void Record(const Access &Entry) {
    if (Enabled_) {
      Accesses_.push_back(Entry);
      Accesses_.back().Stamp = NextStamp();
    }
  }
  const std::vector<Access> &Accesses() const { return Accesses_; }
  void Clear() { Accesses_.clear(); }
  // Long measurements can turn recording off.
  void Enable(bool On) { Enabled_ = On; }

  static std::string Format(const Access &Entry);

 private:
  std::vector<Access> Accesses_;
  bool Enabled_ = true;
};

}  // namespace emu
