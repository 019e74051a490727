#include "machine/Machine.h"

#include <cstdio>
#include <stdexcept>

namespace emu {

namespace detail {
constinit thread_local Machine *CurrentMachine = nullptr;
}  // namespace detail

namespace {

using detail::CurrentMachine;

constexpr uint64_t ReservedFlagsBit = 0x2;  // EFLAGS bit 1 always reads one
constexpr uint64_t InterruptFlagBit = 0x200;

}  // namespace

Machine::Machine(const ClockConfig &Time) : Clock_(Time) {}

Machine::~Machine() {
  if (CurrentMachine == this) {
    CurrentMachine = nullptr;
  }
}

void Machine::NoMachine() { throw std::logic_error("the driver touched hardware with no emulated machine active"); }

Machine *Machine::Active() { return CurrentMachine; }

bool Machine::InWindow(uint64_t Address, uint8_t Width) const {
  for (const auto &Device : Memory_) {
    if (Address >= Device.Base && Address + Width <= Device.Base + Device.Size) {
      return true;
    }
  }
  return false;
}

void Machine::Store(uint64_t Address, uint8_t Width, uint64_t Value) {
  Trace_.Record(AccessKind::MemoryWrite, Width, Address, Value, InterruptFlag_, Clock_);
  for (const auto &Device : Memory_) {
    if (Address >= Device.Base && Address + Width <= Device.Base + Device.Size) {
      if (Device.Write) {
        Device.Write(Address - Device.Base, Width, Value);
      }
      return;
    }
  }
}

Machine *Machine::Activate(Machine *Next) {
  Machine *Previous = CurrentMachine;
  CurrentMachine = Next;
  return Previous;
}

void Machine::MapMemory(MemoryDevice Device) { Memory_.push_back(std::move(Device)); }

void Machine::CheckConfigurationAccess(uint16_t Port, uint8_t Width, bool Write) {
  if (InterruptFlag_ && OnRuleBroken) {
    char Text[96];
    (void)std::snprintf(Text, sizeof(Text), "a %u-byte %s of PCI configuration port 0x%X with interrupts on", Width,
                  Write ? "write" : "read", Port);
    OnRuleBroken(Text);
  }
}

void Machine::Out(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Port >= ConfigurationPortsFirst && Port <= ConfigurationPortsFirst + 7) {
    CheckConfigurationAccess(Port, Width, true);
  }
  Trace_.Record(AccessKind::PortWrite, Width, Port, Value, InterruptFlag_, Clock_);
  Ports_.Write(Port, Width, Value);
}

uint64_t Machine::Load(uint64_t Address, uint8_t Width) {
  const uint64_t AllOnes = Width == 8 ? ~uint64_t{0} : (uint64_t{1} << (Width * 8)) - 1;
  uint64_t Value = AllOnes;
  for (const auto &Device : Memory_) {
    if (Address >= Device.Base && Address + Width <= Device.Base + Device.Size) {
      Value = Device.Read(Address - Device.Base, Width) & AllOnes;
      break;
    }
  }
  Trace_.Record(AccessKind::MemoryRead, Width, Address, Value, InterruptFlag_, Clock_);
  return Value;
}

uint64_t Machine::ReadFlags() {
  const uint64_t Flags = ReservedFlagsBit | HeldFlags_ | (InterruptFlag_ ? InterruptFlagBit : 0);
  Trace_.Record(AccessKind::ReadFlags, 8, 0, Flags, InterruptFlag_, Clock_);
  return Flags;
}

void Machine::WriteFlags(uint64_t Flags, uint64_t Writable) {
  HeldFlags_ = (HeldFlags_ & ~(Writable & HeldFlagsMask)) | (Flags & Writable & HeldFlagsMask);
  if ((Writable & InterruptFlagBit) == 0) {
    return;
  }
  if ((Flags & InterruptFlagBit) != 0) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
}

void Machine::DisableInterrupts() {
  InterruptFlag_ = false;
  Trace_.Record(AccessKind::DisableInterrupts, 0, 0, 0, InterruptFlag_, Clock_);
}

void Machine::EnableInterrupts() {
  InterruptFlag_ = true;
  Trace_.Record(AccessKind::EnableInterrupts, 0, 0, 0, InterruptFlag_, Clock_);
}

uint64_t Machine::ReadTimeStampCounter() {
  const uint64_t Value = Clock_.TimeStampCounter();
  Trace_.Record(AccessKind::ReadTsc, 8, 0, Value, InterruptFlag_, Clock_);
  return Value;
}

}  // namespace emu
