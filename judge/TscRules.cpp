// The TSC frequency table: one published before the driver stays the only
// one; otherwise the driver publishes the board clock's frequency as the PM
// timer measures it, on a chip it knows, unless the firmware refused what
// the calibration needs.
#include "Guid/TscFrequencyTable.h"
#include "TscFrequency.h"
#include "Guids.h"
#include "Rules.h"

namespace judge::rules {
namespace {

bool PublishesTsc(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::InstallConfigurationTable && NamesGuid(Call, TSC_FREQUENCY_TABLE_GUID);
}

bool IsTscBuffer(const emu::ServiceCall &Call) {
  return Call.Id == emu::Service::AllocatePool && Call.Arguments[0] == EfiBootServicesData &&
         Call.Arguments[1] == sizeof(uint64_t);
}

// The frequency the wait measures: at least 3579 ticks of the timer, at most
// 3580 and one loop of the wait, each TSC read a tick off at most. A timer
// that jumps ends the wait anywhere up to the driver's read bound.
bool Plausible(const emu::BoardConfig &Board, uint64_t Published) {
  const double Hz = static_cast<double>(Board.Clock.TscHz);
  const double TimerHz = static_cast<double>(emu::PmTimerConfig::Hz);
  const double Loop = static_cast<double>(Board.Clock.PortReadCost + Board.Clock.PauseCost) / 1e15;
  const bool Jumps = Board.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump;
  const double Highest = (Hz * (3580.0 / TimerHz + (Jumps ? PmTimerReadLimit : 1) * Loop) + 1.0) * 1000.0;
  const double Lowest = Jumps ? 1.0 : (Hz * 3579.0 / TimerHz - 1.0) * 1000.0;
  const double Value = static_cast<double>(Published);
  return Value >= Lowest && Value <= Highest;
}

}  // namespace

void JudgeTsc(const Context &Boot) {
  const auto *Table = static_cast<const uint64_t *>(Boot.Platform.Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
  bool Published = false;
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) { Published |= PublishesTsc(Call) && Done(Call); });
  if (Boot.Seen.EarlierTscTable != nullptr) {
    if (Table != Boot.Seen.EarlierTscTable || Published) {
      Boot.Break(Rule::Tsc, "a TSC table was published over the one published before the driver");
    }
    return;
  }
  const emu::BoardConfig &Board = Boot.Board;
  const bool Known = KnownChip(Board.Chipset.LpcDeviceId);
  if (Table != nullptr) {
    if (!Known) {
      Boot.Break(Rule::Tsc, "a TSC table was published on a chip the driver does not know (LPC device ID " +
                                Hex(Board.Chipset.LpcDeviceId) + ")");
    } else if (!Board.Clock.RealTime && !Plausible(Board, *Table)) {
      Boot.Break(Rule::Tsc, "a TSC frequency of " + std::to_string(*Table) + " Hz was published for a " +
                                std::to_string(Board.Clock.TscHz) + " Hz clock");
    }
    return;
  }
  // None: due where the timer counts and an image's calibration went
  // through without a refusal of its buffer or its table.
  if (!Known || !Board.Chipset.PowerManagementController ||
      Board.PmTimer.Injected != emu::PmTimerConfig::Fault::None) {
    return;
  }
  for (const auto &Entry : Boot.Seen.Entries) {
    bool Stopped = false;
    Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
      if (Call.Caller == Entry.Image && ((IsTscBuffer(Call) && !Gave(Call)) || (PublishesTsc(Call) && Refused(Call)))) {
        Stopped = true;
      }
    });
    if (!Stopped) {
      Boot.Break(Rule::Tsc, "no TSC table, though " + Boot.Platform.Describe(Entry.Image) +
                                " measured on a chip the driver knows and nothing refused its buffer or its table");
      return;
    }
  }
}

}  // namespace judge::rules
