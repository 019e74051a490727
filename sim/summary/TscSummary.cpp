// The TSC frequency table and the PM timer reads behind it.
#include "summary/SummaryItems.h"

#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Names.h"
#include "TscFrequency.h"
#include "summary/SummaryParts.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>

namespace dpdsim {

Json TscSummary(Session &Boot) {
  Json Item;
  const auto &Config = Boot.Board().Config;
  const auto &Calls = Boot.Platform().Trace().Calls();
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  Json Text = Json::array();
  // The table's address is its publisher's word: read only as memory the
  // platform knows.
  const auto *Found = static_cast<const uint64_t *>(Boot.Platform().Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
  const bool Unreadable = Found != nullptr && Found != Boot.Watch().Seen().EarlierTscTable &&
                          !Boot.Platform().Firmware().ToolMayRead(reinterpret_cast<uint64_t>(Found), sizeof(uint64_t));
  const uint64_t *Table = Unreadable ? nullptr : Found;
  uint64_t Hz = 0;  // as it reads, wherever it lies
  if (Table != nullptr) {
    std::memcpy(&Hz, Table, sizeof(Hz));
  }
  if (Unreadable) {
    Text.push_back("TSC_FREQUENCY_TABLE_GUID names " + Hex(reinterpret_cast<uint64_t>(Found)) +
                   ", which holds no memory the platform knows: no frequency to read");
  }
  Item["published_hz"] = Table != nullptr ? Json(Hz) : Json(nullptr);
  Item["board_hz"] = Config.Clock.RealTime ? Json(nullptr) : Json(Config.Clock.TscHz);
  Item["error_ppm"] = nullptr;
  // The driver reads the timer with 32-bit port reads and nothing else so.
  std::map<uint64_t, uint64_t> Reads;
  for (const auto &Access : Accesses) {
    if (Access.Kind == emu::AccessKind::PortRead && Access.Width == 4 && Access.Address != 0xCF8 &&
        Access.Address != 0xCFC) {
      Reads[Access.Address]++;
    }
  }
  std::optional<uint64_t> TimerPort;
  uint64_t TimerReads = 0;
  for (const auto &[Port, Count] : Reads) {
    if (Count > TimerReads) {
      TimerPort = Port;
      TimerReads = Count;
    }
  }
  std::vector<size_t> TimerAccesses;
  for (size_t Index = 0; TimerPort && Index < Accesses.size(); Index++) {
    if (Accesses[Index].Kind == emu::AccessKind::PortRead && Accesses[Index].Width == 4 &&
        Accesses[Index].Address == *TimerPort) {
      TimerAccesses.push_back(Index);
    }
  }
  const std::string Reader = WhoAccessed(Boot, TimerAccesses);
  std::optional<emu::ImageNumber> Publisher;
  for (const auto &Call : Calls) {
    if (Call.Id == emu::Service::InstallConfigurationTable && Call.Guid &&
        emu::SameGuid(*Call.Guid, TSC_FREQUENCY_TABLE_GUID) && !EFI_ERROR(Call.Status) && !Publisher) {
      Publisher = Call.Caller;
    }
  }
  Item["source"] = Table == nullptr ? "none" : Publisher ? "measured" : "board";
  Item["pm_timer_port"] = TimerPort ? Json(*TimerPort) : Json(nullptr);
  Item["pm_timer_reads"] = TimerReads;
  const std::string Fault = Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Stuck    ? "stuck"
                            : Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Absent ? "absent"
                            : Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump   ? "jump"
                                                                                           : "none";
  Item["pm_timer_fault"] = Fault;
  std::string Comparison;
  if (Table != nullptr && !Config.Clock.RealTime) {
    const double Error = (static_cast<double>(Hz) - static_cast<double>(Config.Clock.TscHz)) /
                         static_cast<double>(Config.Clock.TscHz) * 1e6;
    Item["error_ppm"] = std::round(Error * 1000) / 1000;
    char Figure[96];
    (void)std::snprintf(Figure, sizeof(Figure), "%+.4f %% (%+.0f ppm)", Error / 1e4, Error);
    Comparison = ": error " + std::string(Figure) + " against the board's " + Thousands(Config.Clock.TscHz) + " Hz";
  } else if (Table != nullptr) {
    Comparison = "; the board runs in real time, so the TSC is the host's and is not compared";
  }
  if (Table != nullptr && Publisher) {
    Text.push_back(ImageName(Boot, *Publisher) + " measured " + Thousands(Hz) +
                   " Hz and published it as TSC_FREQUENCY_TABLE_GUID" + Comparison);
  } else if (Table != nullptr) {
    Text.push_back(Thousands(Hz) +
                   " Hz, published before the boot (tables.tsc-frequency): the driver found it and measured nothing" +
                   Comparison);
  } else {
    std::string Why;
    if (const ChipView Chip = ChipOf(Boot); TimerReads == 0 && Chip.Generation && *Chip.Generation != 1) {
      Why = ": LPC device ID " + Hex(Boot.Board().Config.Chipset.LpcDeviceId) +
            " is not a chip the driver knows, so it programs no PMC and measures nothing";
    }
    if (TimerReads > PmTimerReadLimit) {
      Why = ": " + Reader + " read the PM timer " + Thousands(TimerReads) + " times at port " + Hex(*TimerPort) +
            " without seeing a millisecond pass, gave up at its bound and published no frequency rather than a wrong "
            "one";
    }
    for (size_t Index = 0; Index < Calls.size(); Index++) {
      const auto &Call = Calls[Index];
      if (Call.Caller == emu::OutsideImages || !EFI_ERROR(Call.Status)) {
        continue;
      }
      if (Call.Id == emu::Service::AllocatePool && Call.Arguments[1] == 8) {
        Why += ": AllocatePool of its 8-byte buffer answered " + emu::StatusName(Call.Status);
      } else if (Call.Id == emu::Service::InstallConfigurationTable && Call.Guid &&
                 emu::SameGuid(*Call.Guid, TSC_FREQUENCY_TABLE_GUID)) {
        Why += ": InstallConfigurationTable answered " + emu::StatusName(Call.Status);
      }
    }
    Text.push_back("not published" + Why);
  }
  if (TimerPort) {
    std::string Timer = Reader + " read the PM timer " + Thousands(TimerReads) + " times at port " + Hex(*TimerPort) + " (" +
                        (Config.PmTimer.Wide32 ? "32" : "24") + "-bit";
    if (Fault != "none") {
      Timer += ", the board's pm-timer.fault = " + Fault +
               (Fault == "stuck"    ? ": the count never moves"
                : Fault == "absent" ? ": nothing answers, the port floats high"
                                    : ": the count leaps forward once");
    }
    if (Boot.Platform().PmTimer().Port() != TimerPort) {
      Timer += Boot.Platform().PmTimer().Port() ? ", though the timer answers at " + Hex(*Boot.Platform().PmTimer().Port())
                                                : ", where no timer answers";
    }
    Text.push_back(Timer + ")");
  } else if (Table == nullptr || Publisher) {
    Text.push_back("the PM timer was not read");
  }
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
