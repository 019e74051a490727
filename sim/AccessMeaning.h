// What each hardware access of the driver reaches, in words a firmware
// engineer reads: the device behind a port, the PCI function and register
// behind a configuration access, the GPIO register behind a sideband read.
#pragma once

#include "EmulatedBoot.h"

#include <optional>
#include <string>

namespace dpdsim {

struct ConfigTarget {
  emu::PciLocation Where;
  uint16_t Register = 0;
};

class AccessMeaning {
 public:
  explicit AccessMeaning(emu::EmulatedBoot &Platform) : Platform_(Platform) {}

  // Accesses are given in trace order: a data access through 0xCFC-0xCFF
  // reaches what the last address written to 0xCF8 selected.
  std::string Describe(const emu::Access &Entry);
  // The function and register a configuration data access reaches; fed the
  // same way. Empty for every other access.
  std::optional<ConfigTarget> Target(const emu::Access &Entry);

  static std::string FunctionName(emu::EmulatedBoot &Platform, emu::PciLocation Where);
  static std::string RegisterName(emu::EmulatedBoot &Platform, emu::PciLocation Where, uint16_t Register);

 private:
  emu::EmulatedBoot &Platform_;
  uint32_t Latch_ = 0;
};

// "in32 port 0x1808", "load16 [0xE00F8002]", "pause": the access without
// its value.
std::string Operation(const emu::Access &Entry);
// The value the access read or wrote, for the accesses that have one.
std::optional<uint64_t> AccessValue(const emu::Access &Entry);

}  // namespace dpdsim
