// The PMC's ACPI base and decode, before and after the driver.
#include "summary/SummaryItems.h"

#include "AccessMeaning.h"
#include "Names.h"
#include "summary/SummaryParts.h"

#include <cstdio>

namespace dpdsim {

// Works from two sources: the access trace tells which port writes reached the PMC and who made
// them, and PCI configuration space tells what the base and control registers hold now. The
// starting values come from the board's chipset configuration, not from the trace. Each result
// goes out twice, as JSON fields and as sentences under "lines".
Json PmcSummary(Session &Boot) {
  Json Item;
  auto &Platform = Boot.Platform();
  const emu::PchConfig &Chipset = Boot.Board().Config.Chipset;
  const bool Present = Platform.Pch().PowerManagement() != nullptr;
  Item["present"] = Present;
  Json Writes = Json::array();
  std::vector<std::string> Said;
  AccessMeaning Meaning(Platform);
  // Trace indexes rather than the accesses themselves, because WhoAccessed needs the index to find
  // the phase an access belongs to.
  std::vector<size_t> Written;
  const auto &All = Platform.Machine().Trace().Accesses();
  for (size_t Index = 0; Index < All.size(); Index++) {
    const emu::Access &Access = All[Index];
    const auto Target = Meaning.Target(Access);
    if (Access.Kind == emu::AccessKind::PortWrite && Target && Target->Where == emu::Pch::Pmc) {
      Written.push_back(Index);
      Writes.push_back({{"register", Target->Register}, {"width", Access.Width}, {"value", Access.Value}});
      Said.push_back("register " + Hex(Target->Register) + " <- " + Hex(Access.Value) + " (" +
                     std::to_string(Access.Width * 8) + "-bit)");
    }
  }
  Item["writes"] = Writes;
  // Read whether or not a PMC is present, since both branches below report these values under
  // "after".
  const uint32_t BaseAfter = Platform.Pci().Read(emu::Pch::Pmc, emu::Pch::AcpiBaseRegister, 2);
  const uint32_t ControlAfter = Platform.Pci().Read(emu::Pch::Pmc, emu::Pch::AcpiControlRegister, 1);
  Json Text = Json::array();
  // The empty case has to be settled first: WhoAccessed answers "the driver" for an empty list,
  // which would name a writer where there was none.
  const std::string Wrote =
      Said.empty() ? "no image wrote to it" : WhoAccessed(Boot, Written) + " wrote " + Join(Said, ", ");
  if (Present) {
    // An I/O base register carries bit 0 set, so the configured base gets it too and can be
    // compared with the value read back: 0x1800 is shown as 0x1801.
    const uint16_t BaseBefore = Chipset.AcpiBase | 1;
    auto Word = [](uint32_t Value) {
      // A 16-bit value such as 0x1801 takes six characters and the terminator, so seven of the
      // eight bytes are used.
      char Text[8];
      (void)std::snprintf(Text, sizeof(Text), "0x%04X", Value);
      return std::string(Text);
    };
    auto Byte = [](uint32_t Value) {
      char Text[8];
      (void)std::snprintf(Text, sizeof(Text), "0x%02X", Value);
      return std::string(Text);
    };
    Item["before"] = {{"acpi_base", BaseBefore}, {"acpi_control", Chipset.AcpiControl}};
    Item["after"] = {{"acpi_base", BaseAfter}, {"acpi_control", ControlAfter}};
    const auto Decoded = Platform.Pch().DecodedAcpiBase();
    // An empty optional becomes JSON null, so the key is there whether or not a block is decoded.
    // When it is, the text below puts the PM timer 8 above the base: 0x1800 gives 0x1808.
    Item["decoded_base"] = Decoded ? Json(*Decoded) : Json(nullptr);
    const bool WasOn = (Chipset.AcpiControl & emu::Pch::AcpiDecodeEnable) != 0;
    Text.push_back(std::string("ACPI decode was ") + (WasOn ? "on" : "off") + " (register 0x44 = " +
                   Byte(Chipset.AcpiControl) + ", 0x40 = " + Word(BaseBefore) + "): " + Wrote);
    Text.push_back("now 0x40 = " + Word(BaseAfter) + ", 0x44 = " + Byte(ControlAfter) + ": " +
                   (Decoded ? "the ACPI block is decoded at " + Hex(*Decoded) + ", its PM timer at " + Hex(*Decoded + 8)
                            : std::string("no ACPI block is decoded")));
  } else {
    Item["before"] = nullptr;
    Item["after"] = {{"acpi_base", BaseAfter}, {"acpi_control", ControlAfter}};
    Item["decoded_base"] = nullptr;
    Text.push_back("0:31.2 is a SATA controller on this board, not a PMC (as on a Q35 machine): " +
                   (Said.empty() ? std::string("nothing was written to it") : Wrote + " as if to a PCH's PMC") +
                   "; no ACPI block is decoded");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
