#include "machine/SidebandWindow.h"

namespace emu {

uint32_t GpioCommunity::Read(uint16_t Offset) const {
  auto Found = Registers_.find(Offset);
  return Found == Registers_.end() ? 0 : Found->second;
}

void GpioCommunity::SetPadInput(uint16_t PadConfigOffset, bool High) {
  auto Found = Registers_.find(PadConfigOffset);
  uint32_t Value = Found == Registers_.end() ? PadReset : Found->second;
  Registers_[PadConfigOffset] = High ? (Value | InputState) : (Value & ~InputState);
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

GpioCommunity *SidebandWindow::Community(uint8_t PortId) {
  auto Found = Communities_.find(PortId);
  return Found == Communities_.end() ? nullptr : &Found->second;
}

}  // namespace emu
