// One ordering of everything the driver does on a platform: service calls and
// hardware accesses take their stamp from the same counter, so a test can ask
// whether a port was read before a service was called.
#pragma once

#include <cstdint>

namespace emu {

inline uint64_t NextStamp() {
  static thread_local uint64_t Stamp = 0;
  return ++Stamp;
}

}  // namespace emu
