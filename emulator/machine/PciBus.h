// PCI functions with 4 KiB configuration spaces, reached through
// configuration mechanism #1 (ports 0xCF8/0xCFC-0xCFF) and through the PCI
// Express window; both paths see the same bytes.
#pragma once

#include "machine/Machine.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace emu {

class PciFunction {
 public:
  PciFunction(uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode);

  uint32_t Read(uint16_t Register, uint8_t Width) const;
  void Write(uint16_t Register, uint8_t Width, uint32_t Value);
  // Bytes software cannot change (identification, class, header type by
  // default); a device may mark more.
  void MakeReadOnly(uint16_t First, uint16_t Last);
  // Sets bytes as the hardware would (reset values, fixed bits).
  void Preset(uint16_t Register, uint8_t Width, uint32_t Value);

  // After software changed bytes of the function.
  std::function<void(uint16_t Register, uint8_t Width)> OnWrite;

 private:
  std::array<uint8_t, 4096> Space_{};
  std::bitset<4096> ReadOnly_;
};

struct PciLocation {
  uint8_t Bus = 0;
  uint8_t Device = 0;
  uint8_t Function = 0;
  auto operator<=>(const PciLocation &) const = default;
};

class PciBus {
 public:
  static constexpr uint64_t ExpressWindowBase = 0xE0000000;
  static constexpr uint64_t ExpressWindowSize = 256ull << 20;  // buses 0-255

  // Claims ports 0xCF8-0xCFF and maps the PCI Express window.
  explicit PciBus(Machine &Board);

  // The function stays its owner's (a device of the board, which outlives
  // the bus's use of it); a second function at a location replaces the first.
  PciFunction &Add(PciLocation Where, PciFunction &Function);
  PciFunction *Find(PciLocation Where) const;
  uint32_t AddressLatch() const { return Latch_; }
  void SetAddressLatch(uint32_t Value) { Latch_ = Value & LatchBits; }

  // An absent function reads all ones and ignores writes.
  uint32_t Read(PciLocation Where, uint16_t Register, uint8_t Width) const;
  void Write(PciLocation Where, uint16_t Register, uint8_t Width, uint32_t Value);

 private:
  // Enable, bus, device, function and register bits 7:2; the rest read zero.
  static constexpr uint32_t LatchBits = 0x80FFFFFC;

  uint32_t ReadPort(uint16_t Port, uint8_t Width) const;
  void WritePort(uint16_t Port, uint8_t Width, uint32_t Value);

  // A board has a handful of functions: a short list, searched in order.
  std::vector<std::pair<PciLocation, PciFunction *>> Functions_;
  uint32_t Latch_ = 0;
};

}  // namespace emu
