#include "machine/SidebandWindow.h"

namespace emu {

const uint32_t *GpioCommunity::Find(uint16_t Offset) const {
  for (const auto &[At, Value] : Registers_) {
    if (At == Offset) {
      return &Value;
    }
  }
  return nullptr;
}

uint32_t GpioCommunity::Read(uint16_t Offset) const {
  const uint32_t *Value = Find(Offset);
  return Value == nullptr ? 0 : *Value;
}

void GpioCommunity::SetRegister(uint16_t Offset, uint32_t Value) {
  for (auto &[At, Held] : Registers_) {
    if (At == Offset) {
      Held = Value;
      return;
    }
  }
  Registers_.emplace_back(Offset, Value);
}

void GpioCommunity::SetPadInput(uint16_t PadConfigOffset, bool High) {
  const uint32_t *Set = Find(PadConfigOffset);
  const uint32_t Value = Set == nullptr ? PadReset : *Set;
  SetRegister(PadConfigOffset, High ? (Value | InputState) : (Value & ~InputState));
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
