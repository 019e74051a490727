// The hardware the driver touches: only what its work names, each register
// at its own width and offset, and the interrupt flag only as it found it.
//
//   the LPC bridge's device ID (0:31.0 register 0x02, 16 bits), read through
//   the PCI Express window;
//   the video strap pad's configuration register (32 bits), read through the
//   sideband window;
//   the PMC (0:31.2) through PCI configuration mechanism #1: the address port
//   0xCF8 (32 bits) read, then written with register 0x40 or 0x44 of 0:31.2
//   and put back as it was read; the data port at the register's own offset,
//   16 bits for the ACPI base (0x40) and 8 for the ACPI control (0x44);
//   the PM timer (32 bits, at the ACPI base the PMC has, + 8), read;
//   the embedded controller's status port 0x66 (8 bits), read;
//   STI only where a CLI of the driver's own turned the interrupts off, and
//   after each such CLI before the boot goes on.
//
// Nothing is ever written through a register window. TSC reads, pauses and
// reads of the flags are the processor's own and always allowed.
#include "Rules.h"

#include "machine/PciBus.h"
#include "machine/SidebandWindow.h"

namespace judge::rules {
namespace {

constexpr uint16_t AddressPort = 0xCF8;
constexpr uint16_t DataPort = 0xCFC;
constexpr uint16_t EmbeddedControllerStatus = 0x66;
constexpr uint32_t PmTimerOffset = 8;

// Configuration address of 0:31.2 register Reg, with the enable bit.
constexpr uint32_t PmcAddress(uint8_t Reg) { return 0x80000000u | (31u << 11) | (2u << 8) | Reg; }

// The register width the driver reads and writes each PMC register at.
uint8_t PmcWidth(uint32_t Address) {
  return Address == PmcAddress(0x40) ? 2 : Address == PmcAddress(0x44) ? 1 : 0;
}

std::string Describe(const emu::Access &Each) {
  const char *Kind = Each.Kind == emu::AccessKind::PortRead     ? "in"
                     : Each.Kind == emu::AccessKind::PortWrite  ? "out"
                     : Each.Kind == emu::AccessKind::MemoryRead ? "load"
                                                                : "store";
  return std::string(Kind) + std::to_string(Each.Width * 8) + " " + Hex(Each.Address) + " = " + Hex(Each.Value);
}

}  // namespace

void JudgeHardware(const Context &Boot) {
  const auto &Accesses = Boot.Platform.Machine().Trace().Accesses();
  const uint64_t LpcDeviceId = emu::PciBus::ExpressWindowBase + (31u << 15) + 0x02;
  const uint64_t StrapRegister = emu::SidebandWindow::Base | (uint64_t{emu::VideoStrapPad.PortId} << 16) |
                                 emu::VideoStrapPad.Offset;
  // The PM timer where the PMC decodes its block, before the boot or after
  // the driver programmed it.
  const uint32_t TimerBefore = (Boot.Seen.PmcBefore.AcpiBase & 0xFFFCu) + PmTimerOffset;
  const uint32_t TimerAfter = (Boot.Seen.PmcAfter.AcpiBase & 0xFFFCu) + PmTimerOffset;
  std::optional<uint64_t> Latched;  // what the driver last read from 0xCF8, to put back
  uint32_t Selected = 0;            // what it last wrote there
  bool OwnCli = false;              // interrupts are off by the driver's CLI
  bool IfBefore = Boot.Board.InterruptsEnabled;
  size_t Reported = 0;
  auto Wrong = [&](const std::string &What) {
    // The first few: a loop that goes wrong goes wrong at every turn.
    if (++Reported <= 3) {
      Boot.Break(Rule::Hardware, What);
    }
  };
  for (const emu::Access &Each : Accesses) {
    const bool If = IfBefore;
    IfBefore = Each.InterruptsEnabled;
    switch (Each.Kind) {
      case emu::AccessKind::ReadFlags:
      case emu::AccessKind::ReadTsc:
      case emu::AccessKind::Pause:
        continue;
      case emu::AccessKind::DisableInterrupts:
        OwnCli = OwnCli || If;
        continue;
      case emu::AccessKind::EnableInterrupts:
        if (!OwnCli) {
          Wrong(std::string("the driver ran STI with interrupts ") + (If ? "on" : "off") +
                ", where no CLI of its own had turned them off: it enables only what it disabled");
        }
        OwnCli = false;
        continue;
      case emu::AccessKind::MemoryWrite:
        Wrong("the driver wrote " + Describe(Each) + " through a register window, where it only reads");
        continue;
      case emu::AccessKind::MemoryRead:
        if (!((Each.Address == LpcDeviceId && Each.Width == 2) || (Each.Address == StrapRegister && Each.Width == 4))) {
          Wrong("the driver read " + Describe(Each) + ", where it reads only the LPC bridge's device ID (16 bits at " +
                Hex(LpcDeviceId) + ") and the video strap pad's register (32 bits at " + Hex(StrapRegister) + ")");
        }
        continue;
      case emu::AccessKind::PortRead:
      case emu::AccessKind::PortWrite:
        break;
    }
    const bool Write = Each.Kind == emu::AccessKind::PortWrite;
    if (Each.Address == AddressPort && Each.Width == 4) {
      if (!Write) {
        Latched = Each.Value;
        Selected = static_cast<uint32_t>(Each.Value);
      } else if (PmcWidth(static_cast<uint32_t>(Each.Value)) != 0 || (Latched && Each.Value == *Latched)) {
        Selected = static_cast<uint32_t>(Each.Value);
      } else {
        Wrong("the driver wrote " + Hex(Each.Value) + " to the PCI configuration address, where it selects only "
              "register 0x40 or 0x44 of the PMC (0:31.2) and puts back what it read there");
      }
      continue;
    }
    if (Each.Address >= DataPort && Each.Address < DataPort + 4) {
      const uint8_t Width = PmcWidth(Selected);
      if (Width == 0 || Each.Width != Width || Each.Address != DataPort + (Selected & 3u)) {
        Wrong("the driver " + std::string(Write ? "wrote " : "read ") + Describe(Each) + " with " + Hex(Selected) +
              " selected, where it reads and writes the PMC's ACPI base (0x40) as 16 bits and its ACPI control "
              "(0x44) as 8, each at its own offset of the data port");
      }
      continue;
    }
    const bool Timer = !Write && Each.Width == 4 && (Each.Address == TimerBefore || Each.Address == TimerAfter);
    const bool Controller = !Write && Each.Width == 1 && Each.Address == EmbeddedControllerStatus;
    if (!Timer && !Controller) {
      Wrong("the driver " + std::string(Write ? "wrote " : "read ") + "port " + Describe(Each) +
            ", where it reads only the PM timer (32 bits at " + Hex(TimerAfter) +
            ") and the embedded controller's status (8 bits at 0x66) beside the PCI configuration ports");
    }
  }
  if (Reported > 3) {
    Boot.Break(Rule::Hardware, "and " + std::to_string(Reported - 3) + " more such accesses");
  }
  // The firmware's timer and every later driver run with what it left.
  if (OwnCli) {
    Boot.Break(Rule::Hardware, "the driver left the interrupts off: no STI followed the CLI of its own that "
                               "turned them off");
  }
}

}  // namespace judge::rules
