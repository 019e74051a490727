#include "machine/PciBus.h"

#include <algorithm>

namespace emu {
namespace {

uint32_t AllOnes(uint8_t Width) { return Width == 4 ? 0xFFFFFFFFU : (1U << (Width * 8)) - 1; }

}  // namespace

PciFunction::PciFunction(uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode) {
  Preset(0x00, 2, VendorId);
  Preset(0x02, 2, DeviceId);
  Preset(0x08, 4, ClassCode << 8);  // revision in the low byte stays 0
  MakeReadOnly(0x00, 0x03);
  MakeReadOnly(0x08, 0x0B);
  MakeReadOnly(0x0E, 0x0E);
}

uint32_t PciFunction::Read(uint16_t Register, uint8_t Width) const {
  uint32_t Value = 0;
  for (uint8_t Byte = 0; Byte < Width; Byte++) {
    const uint32_t At = Register + Byte;
    Value |= uint32_t{At < Space_.size() ? Space_[At] : uint8_t{0xFF}} << (Byte * 8);
  }
  return Value;
}

void PciFunction::Write(uint16_t Register, uint8_t Width, uint32_t Value) {
  for (uint8_t Byte = 0; Byte < Width; Byte++) {
    const uint32_t At = Register + Byte;
    if (At < Space_.size() && !ReadOnly_.test(At)) {
      Space_[At] = static_cast<uint8_t>(Value >> (Byte * 8));
    }
  }
  if (OnWrite) {
    OnWrite(Register, Width);
  }
}

void PciFunction::MakeReadOnly(uint16_t First, uint16_t Last) {
  for (uint32_t At = First; At <= Last && At < Space_.size(); At++) {
    ReadOnly_.set(At);
  }
}

void PciFunction::Preset(uint16_t Register, uint8_t Width, uint32_t Value) {
  for (uint8_t Byte = 0; Byte < Width && Register + Byte < Space_.size(); Byte++) {
    Space_[Register + Byte] = static_cast<uint8_t>(Value >> (Byte * 8));
  }
}

PciBus::PciBus(Machine &Board) {
  Functions_.reserve(4);
  Board.Ports().Claim({"PCI configuration mechanism #1", 0xCF8, 0xCFF,
                       [this](uint16_t Port, uint8_t Width) { return ReadPort(Port, Width); },
                       [this](uint16_t Port, uint8_t Width, uint32_t Value) { WritePort(Port, Width, Value); }});
  Board.MapMemory({"PCI Express window", ExpressWindowBase, ExpressWindowSize,
                   [this](uint64_t Offset, uint8_t Width) -> uint64_t {
                     const PciLocation Where{static_cast<uint8_t>(Offset >> 20), static_cast<uint8_t>((Offset >> 15) & 0x1F),
                                             static_cast<uint8_t>((Offset >> 12) & 0x7)};
                     return Read(Where, static_cast<uint16_t>(Offset & 0xFFF), Width);
                   }});
}

PciFunction &PciBus::Add(PciLocation Where, PciFunction &Function) {
  for (auto &[Location, Present] : Functions_) {
    if (Location == Where) {
      Present = &Function;
      return Function;
    }
  }
  Functions_.emplace_back(Where, &Function);
  return Function;
}

PciFunction *PciBus::Find(PciLocation Where) const {
  for (const auto &[Location, Present] : Functions_) {
    if (Location == Where) {
      return Present;
    }
  }
  return nullptr;
}

uint32_t PciBus::Read(PciLocation Where, uint16_t Register, uint8_t Width) const {
  const PciFunction *Function = Find(Where);
  return Function == nullptr ? AllOnes(Width) : Function->Read(Register, Width);
}

void PciBus::Write(PciLocation Where, uint16_t Register, uint8_t Width, uint32_t Value) {
  if (PciFunction *Function = Find(Where)) {
    Function->Write(Register, Width, Value);
  }
}

uint32_t PciBus::ReadPort(uint16_t Port, uint8_t Width) const {
  if (Port == 0xCF8) {
    // Only a doubleword access reaches the address latch.
    return Width == 4 ? Latch_ : AllOnes(Width);
  }
  if (Port < 0xCFC || (Latch_ & 0x80000000U) == 0) {
    return AllOnes(Width);
  }
  const PciLocation Where{static_cast<uint8_t>(Latch_ >> 16), static_cast<uint8_t>((Latch_ >> 11) & 0x1F),
                          static_cast<uint8_t>((Latch_ >> 8) & 0x7)};
  const uint8_t Lane = static_cast<uint8_t>(Port - 0xCFC);
  // Byte lanes past the doubleword belong to no configuration register.
  const uint8_t Inside = static_cast<uint8_t>(std::min<int>(Width, 4 - Lane));
  uint32_t Value = Read(Where, static_cast<uint16_t>((Latch_ & 0xFC) + Lane), Inside);
  if (Inside < Width) {
    Value |= AllOnes(Width) & ~AllOnes(Inside);
  }
  return Value;
}

void PciBus::WritePort(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Port == 0xCF8) {
    if (Width == 4) {
      Latch_ = Value & LatchBits;
    }
    return;
  }
  if (Port < 0xCFC || (Latch_ & 0x80000000U) == 0) {
    return;
  }
  const PciLocation Where{static_cast<uint8_t>(Latch_ >> 16), static_cast<uint8_t>((Latch_ >> 11) & 0x1F),
                          static_cast<uint8_t>((Latch_ >> 8) & 0x7)};
  const uint8_t Lane = static_cast<uint8_t>(Port - 0xCFC);
  const uint8_t Inside = static_cast<uint8_t>(std::min<int>(Width, 4 - Lane));
  Write(Where, static_cast<uint16_t>((Latch_ & 0xFC) + Lane), Inside, Value);
}

}  // namespace emu
