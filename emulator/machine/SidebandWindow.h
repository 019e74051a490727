// The PCH's sideband register window at 0xFD000000: each sideband port's
// 64 KiB register block at 0xFD000000 | PortId << 16. Ports with no block
// read all ones.
#pragma once

#include "machine/Machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace emu {

// A GPIO community's register block. Each pad has two 32-bit configuration
// registers; bit 1 of the first is the pad's input state as the receiver
// sees it (RX state), bit 0 the value it drives.
class GpioCommunity {
 public:
  static constexpr uint32_t InputState = 0x2;
  // A pad's first register out of reset: GPIO mode, receiver enabled,
  // transmitter disabled.
  static constexpr uint32_t PadReset = 0x44000100;

  uint32_t Read(uint16_t Offset) const;
  void SetRegister(uint16_t Offset, uint32_t Value);
  // Drives a pad's input high or low: the RX state bit of its first register.
  void SetPadInput(uint16_t PadConfigOffset, bool High);

 private:
  const uint32_t *Find(uint16_t Offset) const;  // none for a register never set, which reads 0
  // (offset, value) of the few registers a board sets.
  std::vector<std::pair<uint16_t, uint32_t>> Registers_;
};

class SidebandWindow {
 public:
  static constexpr uint64_t Base = 0xFD000000;
  static constexpr uint64_t Size = 16ull << 20;

  explicit SidebandWindow(Machine &Board);
  GpioCommunity &AddCommunity(uint8_t PortId) {
    return Communities_[PortId] ? *Communities_[PortId] : Communities_[PortId].emplace();
  }
  GpioCommunity *Community(uint8_t PortId) { return Communities_[PortId] ? &*Communities_[PortId] : nullptr; }

 private:
  std::array<std::optional<GpioCommunity>, 256> Communities_;  // by sideband port ID
};

}  // namespace emu
