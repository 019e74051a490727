// The PMC (0:31.2): the calibration programs the fallback ACPI base and the
// decode enable where the decode was off, so that the rest of the platform
// finds the ACPI block decoded; it writes nothing where the decode was on,
// where a TSC table was there before, or on a chip the driver does not know,
// whose 0:31.2 is another device.
#include "Rules.h"

namespace judge::rules {
namespace {

// Whether the driver wrote a register of 0:31.2 through PCI configuration
// mechanism #1: a write to the data port with 0:31.2 selected. A write of
// the value a register holds leaves no trace in its value, but on another
// board the same write moves a base the platform set up.
bool WroteThePmc(const Context &Boot) {
  uint32_t Selected = 0;
  for (const emu::Access &Each : Boot.Platform.Machine().Trace().Accesses()) {
    if (Each.Kind != emu::AccessKind::PortWrite) {
      continue;
    }
    if (Each.Address == 0xCF8 && Each.Width == 4) {
      Selected = static_cast<uint32_t>(Each.Value);
    } else if (Each.Address >= 0xCFC && Each.Address < 0xD00 && (Selected & 0x80FFFF00u) == 0x8000FA00u) {
      return true;
    }
  }
  return false;
}

}  // namespace

void JudgePmc(const Context &Boot) {
  const emu::PchConfig &Chipset = Boot.Board.Chipset;
  const PmcRegisters &Before = Boot.Seen.PmcBefore;
  const PmcRegisters &After = Boot.Seen.PmcAfter;
  // A known chip without its PMC has another device at 0:31.2 that the
  // driver cannot tell from one: nothing is due either way.
  const bool Known = KnownChip(Chipset.LpcDeviceId);
  if (Known && !Chipset.PowerManagementController) {
    return;
  }
  const bool DecodeOff = (Before.AcpiControl & AcpiDecodeEnable) == 0;
  const bool Measured = Boot.Seen.EarlierTscTable == nullptr && !Boot.Seen.Entries.empty();
  std::string Why;
  if (!Known) {
    Why = "a chip the driver does not know (LPC device ID " + Hex(Chipset.LpcDeviceId) + "), whose 0:31.2 is no PMC";
  } else if (!DecodeOff) {
    Why = "a PMC that decoded its ACPI block already (register 0x44 = " + Hex(Before.AcpiControl) + ")";
  } else if (!Measured) {
    Why = Boot.Seen.Entries.empty() ? "no image run" : "a TSC table published before the driver, so no measurement";
  }
  const std::string Now = "register 0x40 = " + Hex(After.AcpiBase) + ", 0x44 = " + Hex(After.AcpiControl);
  if (!Why.empty()) {
    if (After.AcpiBase != Before.AcpiBase || After.AcpiControl != Before.AcpiControl || WroteThePmc(Boot)) {
      Boot.Break(Rule::Pmc, "0:31.2 was written (now " + Now + ", was 0x40 = " + Hex(Before.AcpiBase) + ", 0x44 = " +
                                Hex(Before.AcpiControl) + ") on a board with " + Why + ", where nothing was due");
    }
    return;
  }
  const uint8_t DueControl = static_cast<uint8_t>(Before.AcpiControl | AcpiDecodeEnable);
  if ((After.AcpiBase & 0xFFFC) != FallbackAcpiBase || After.AcpiControl != DueControl) {
    Boot.Break(Rule::Pmc, "the PMC reads " + Now + ", where the calibration was due to program base " +
                              Hex(FallbackAcpiBase) + " and the decode enable beside the other bits (0x44 = " +
                              Hex(DueControl) + "): the board's PMC decoded no ACPI block (0x44 = " +
                              Hex(Before.AcpiControl) + ") and the driver measured");
  }
}

}  // namespace judge::rules
