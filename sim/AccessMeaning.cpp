#include "AccessMeaning.h"

#include "Names.h"

#include <cstdio>

namespace dpdsim {
namespace {

constexpr uint16_t ConfigAddressPort = 0xCF8;
constexpr uint16_t ConfigDataPort = 0xCFC;
constexpr uint32_t ConfigEnable = 0x80000000U;

std::string Location(emu::PciLocation Where) {
  char Text[16];
  (void)std::snprintf(Text, sizeof(Text), "%u:%u.%u", Where.Bus, Where.Device, Where.Function);
  return Text;
}

emu::PciLocation LatchLocation(uint32_t Latch) {
  return {static_cast<uint8_t>(Latch >> 16), static_cast<uint8_t>((Latch >> 11) & 0x1F),
          static_cast<uint8_t>((Latch >> 8) & 0x7)};
}

}  // namespace

std::string Operation(const emu::Access &Entry) {
  char Text[48];
  switch (Entry.Kind) {
    case emu::AccessKind::PortRead:
    case emu::AccessKind::PortWrite:
      (void)std::snprintf(Text, sizeof(Text), "%s%u port 0x%04llX", Entry.Kind == emu::AccessKind::PortRead ? "in" : "out",
                    Entry.Width * 8, static_cast<unsigned long long>(Entry.Address));
      return Text;
    case emu::AccessKind::MemoryRead:
    case emu::AccessKind::MemoryWrite:
      (void)std::snprintf(Text, sizeof(Text), "%s%u [0x%08llX]", Entry.Kind == emu::AccessKind::MemoryRead ? "load" : "store",
                    Entry.Width * 8, static_cast<unsigned long long>(Entry.Address));
      return Text;
    case emu::AccessKind::ReadFlags:
      return "pushfq";
    case emu::AccessKind::DisableInterrupts:
      return "cli";
    case emu::AccessKind::EnableInterrupts:
      return "sti";
    case emu::AccessKind::ReadTsc:
      return "rdtsc";
    case emu::AccessKind::Pause:
      return "pause";
  }
  return "access";
}

std::optional<uint64_t> AccessValue(const emu::Access &Entry) {
  switch (Entry.Kind) {
    case emu::AccessKind::PortRead:
    case emu::AccessKind::PortWrite:
    case emu::AccessKind::MemoryRead:
    case emu::AccessKind::MemoryWrite:
    case emu::AccessKind::ReadFlags:
    case emu::AccessKind::ReadTsc:
      return Entry.Value;
    default:
      return std::nullopt;
  }
}

std::string AccessMeaning::FunctionName(emu::EmulatedBoot &Platform, emu::PciLocation Where) {
  if (Where == emu::Pch::Lpc) {
    return "LPC bridge " + Location(Where);
  }
  if (Where == emu::Pch::Pmc) {
    return Platform.Pch().PowerManagement() != nullptr
               ? "PMC " + Location(Where)
               : "SATA controller " + Location(Where) + " (this board has no PMC)";
  }
  return Platform.Pci().Find(Where) != nullptr ? "PCI function " + Location(Where)
                                                : "absent PCI function " + Location(Where) + " (reads all ones)";
}

std::string AccessMeaning::RegisterName(emu::EmulatedBoot &Platform, emu::PciLocation Where, uint16_t Register) {
  std::string Name = FunctionName(Platform, Where) + " register " + Hex(Register, 2);
  const bool IsPmc = Where == emu::Pch::Pmc && Platform.Pch().PowerManagement() != nullptr;
  if (Register == 0x00) {
    Name += " (vendor ID)";
  } else if (Register == 0x02) {
    Name += Where == emu::Pch::Lpc ? " (device ID: names the chip)" : " (device ID)";
  } else if (IsPmc && Register == emu::Pch::AcpiBaseRegister) {
    Name += " (ACPI base: bits 15:2 the I/O base of the ACPI block)";
  } else if (IsPmc && Register == emu::Pch::AcpiControlRegister) {
    Name += " (ACPI control: bit 7 decodes the ACPI block)";
  }
  return Name;
}

std::optional<ConfigTarget> AccessMeaning::Target(const emu::Access &Entry) {
  const bool IsPort = Entry.Kind == emu::AccessKind::PortRead || Entry.Kind == emu::AccessKind::PortWrite;
  if (!IsPort) {
    return std::nullopt;
  }
  if (Entry.Address == ConfigAddressPort && Entry.Width == 4) {
    if (Entry.Kind == emu::AccessKind::PortWrite) {
      Latch_ = static_cast<uint32_t>(Entry.Value);
    }
    return std::nullopt;
  }
  if (Entry.Address >= ConfigDataPort && Entry.Address <= ConfigDataPort + 3 && (Latch_ & ConfigEnable) != 0) {
    return ConfigTarget{LatchLocation(Latch_),
                        static_cast<uint16_t>((Latch_ & 0xFC) + (Entry.Address - ConfigDataPort))};
  }
  return std::nullopt;
}

std::string AccessMeaning::Describe(const emu::Access &Entry) {
  const bool WasAddress = Entry.Address == ConfigAddressPort && Entry.Width == 4 &&
                          (Entry.Kind == emu::AccessKind::PortRead || Entry.Kind == emu::AccessKind::PortWrite);
  const auto Config = Target(Entry);
  switch (Entry.Kind) {
    case emu::AccessKind::PortRead:
    case emu::AccessKind::PortWrite: {
      if (WasAddress) {
        if (Entry.Kind == emu::AccessKind::PortRead) {
          return "PCI configuration address (saved, to be put back)";
        }
        const uint32_t Latch = static_cast<uint32_t>(Entry.Value);
        if ((Latch & ConfigEnable) == 0) {
          return "PCI configuration address: disabled (put back as it was)";
        }
        return "PCI configuration address: selects " +
               RegisterName(Platform_, LatchLocation(Latch), static_cast<uint16_t>(Latch & 0xFC));
      }
      if (Config) {
        return "PCI configuration data: " + RegisterName(Platform_, Config->Where, Config->Register);
      }
      if (Entry.Address >= ConfigDataPort && Entry.Address <= ConfigDataPort + 3) {
        return "PCI configuration data with no function selected (reads all ones)";
      }
      const emu::PortDevice *Device = Platform_.Machine().Ports().Claimant(static_cast<uint16_t>(Entry.Address));
      if (Device == nullptr) {
        return "no device decodes this port: it reads all ones and a write goes nowhere";
      }
      std::string Name(Device->Name);
      if (Device->Name == "embedded controller status" && Entry.Kind == emu::AccessKind::PortRead) {
        Name += Entry.Value == 0xFF ? " (0xFF: no controller answers)" : " (not 0xFF: a controller answers)";
      }
      return Name;
    }
    case emu::AccessKind::MemoryRead:
    case emu::AccessKind::MemoryWrite: {
      if (Entry.Address >= emu::PciBus::ExpressWindowBase &&
          Entry.Address < emu::PciBus::ExpressWindowBase + emu::PciBus::ExpressWindowSize) {
        const uint64_t Offset = Entry.Address - emu::PciBus::ExpressWindowBase;
        const emu::PciLocation Where{static_cast<uint8_t>(Offset >> 20), static_cast<uint8_t>((Offset >> 15) & 0x1F),
                                     static_cast<uint8_t>((Offset >> 12) & 0x7)};
        return "PCI Express window: " + RegisterName(Platform_, Where, static_cast<uint16_t>(Offset & 0xFFF));
      }
      if (Entry.Address >= emu::SidebandWindow::Base &&
          Entry.Address < emu::SidebandWindow::Base + emu::SidebandWindow::Size) {
        const auto Port = static_cast<uint8_t>((Entry.Address >> 16) & 0xFF);
        const auto Offset = static_cast<uint16_t>(Entry.Address & 0xFFFF);
        if (Platform_.Pch().Gpio(Port) == nullptr) {
          return "sideband port " + Hex(Port) + ": no register block (reads all ones)";
        }
        std::string Name = "GPIO community " + Hex(Port) + " register " + Hex(Offset);
        if (Port == emu::VideoStrapPad.PortId && Offset == emu::VideoStrapPad.Offset) {
          Name += " (video strap pad, group 3 pad 14: bit 1, its input, reads " +
                  std::to_string((Entry.Value >> 1) & 1) + ")";
        }
        return Name;
      }
      return "no device maps this address (reads all ones)";
    }
    case emu::AccessKind::ReadFlags:
      return std::string("the processor flags, saved: interrupts ") +
             ((Entry.Value & 0x200) != 0 ? "enabled" : "disabled");
    case emu::AccessKind::DisableInterrupts:
      return "interrupts off";
    case emu::AccessKind::EnableInterrupts:
      return "interrupts on again";
    case emu::AccessKind::ReadTsc:
      return "the time-stamp counter";
    case emu::AccessKind::Pause:
      return "spin-wait hint";
  }
  return "";
}

}  // namespace dpdsim
