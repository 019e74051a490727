#include "machine/SidebandWindow.h"

#include <algorithm>

namespace emu {

uint32_t GpioCommunity::Read(uint16_t Offset) const {
  for (const auto &[At, Value] : Registers_) {
    if (At == Offset) {
      return Value;
    }
  }
  return 0;
}

uint32_t &GpioCommunity::Register(uint16_t Offset) {
  for (auto &[At, Value] : Registers_) {
    if (At == Offset) {
      return Value;
    }
  }
  return Registers_.emplace_back(Offset, 0).second;
}

void GpioCommunity::SetPadInput(uint16_t PadConfigOffset, bool High) {
  const bool Set = std::any_of(Registers_.begin(), Registers_.end(),
                               [PadConfigOffset](const auto &Entry) { return Entry.first == PadConfigOffset; });
  uint32_t &Value = Register(PadConfigOffset);
  if (!Set) {
    Value = PadReset;
  }
  Value = High ? (Value | InputState) : (Value & ~InputState);
}

SidebandWindow::SidebandWindow(Machine &Board) {
  Board.MapMemory({"sideband register window", Base, Size, [this](uint64_t Offset, uint8_t Width) -> uint64_t {
                     GpioCommunity *Block = Community(static_cast<uint8_t>(Offset >> 16));
                     if (Block == nullptr) {
                       return ~uint64_t{0};
                     }
                     // Registers are 32 bits wide; a narrower read takes its lanes.
                     const uint16_t Register = static_cast<uint16_t>(Offset & 0xFFFC);
                     const unsigned Lane = static_cast<unsigned>(Offset & 0x3);
                     const uint64_t Value = Block->Read(Register) >> (Lane * 8);
                     return Width >= 4 ? Value : Value & ((uint64_t{1} << (Width * 8)) - 1);
                   }});
}

}  // namespace emu
