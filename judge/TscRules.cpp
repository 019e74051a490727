// The TSC frequency table: one published before the driver stays the only
// one; otherwise the driver publishes the board clock's frequency as the PM
// timer measures it, on a chip it knows whose PM timer counts, unless the
// firmware refused what the calibration needs; and none anywhere else.
#include "Guid/TscFrequencyTable.h"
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
// that jumps ends the wait anywhere: at most after every read the timer saw.
bool Plausible(const emu::BoardConfig &Board, uint64_t Published, uint32_t TimerReads) {
  const double Hz = static_cast<double>(Board.Clock.TscHz);
  const double TimerHz = static_cast<double>(emu::PmTimerConfig::Hz);
  const double Loop = static_cast<double>(Board.Clock.PortReadCost + Board.Clock.PauseCost) / 1e15;
  const bool Jumps = Board.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump;
  const double Highest = (Hz * (3580.0 / TimerHz + (Jumps ? TimerReads : 1) * Loop) + 1.0) * 1000.0;
  const double Lowest = Jumps ? 1.0 : (Hz * 3579.0 / TimerHz - 1.0) * 1000.0;
  const double Value = static_cast<double>(Published);
  return Value >= Lowest && Value <= Highest;
}

// Why the board gives no frequency to measure, if it gives none.
std::optional<std::string> NothingToMeasure(const emu::BoardConfig &Board) {
  if (!KnownChip(Board.Chipset.LpcDeviceId)) {
    return "a chip the driver does not know (LPC device ID " + Hex(Board.Chipset.LpcDeviceId) + ")";
  }
  if (!Board.Chipset.PowerManagementController) {
    return std::string("no PMC at 0:31.2, so no PM timer");
  }
  switch (Board.PmTimer.Injected) {
    case emu::PmTimerConfig::Fault::Stuck: return std::string("a PM timer that does not count");
    case emu::PmTimerConfig::Fault::Absent: return std::string("a PM timer that does not answer");
    default: return std::nullopt;
  }
}

}  // namespace

void JudgeTsc(const Context &Boot) {
  const auto *Table = static_cast<const uint64_t *>(Boot.Platform.Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
  bool Published = false;
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) { Published |= PublishesTsc(Call) && Done(Call); });
  if (Boot.Seen.EarlierTscTable != nullptr) {
    if (Table != Boot.Seen.EarlierTscTable || Published) {
      Boot.Break(Rule::Tsc, "a TSC table was published over the one the board published before the driver");
    }
    return;
  }
  const emu::BoardConfig &Board = Boot.Board;
  const auto Nothing = NothingToMeasure(Board);
  if (Table != nullptr) {
    if (Nothing) {
      Boot.Break(Rule::Tsc, "a TSC table was published on a board with " + *Nothing + ", where none was due");
      return;
    }
    // The table's buffer is the driver's: 8 bytes of boot-services pool,
    // and nothing else is read.
    const emu::Allocation *Block = Boot.Platform.Firmware().Memory().Find(reinterpret_cast<uint64_t>(Table));
    if (Block == nullptr || Block->Kind != emu::AllocationKind::Pool || Block->Size != sizeof(uint64_t) ||
        Block->Type != EfiBootServicesData) {
      Boot.Break(Rule::Tsc, "the TSC table published at " + Hex(reinterpret_cast<uint64_t>(Table)) +
                                " is not 8 bytes of EfiBootServicesData pool, where its one UINT64 was due");
    } else if (!Board.Clock.RealTime && !Plausible(Board, *Table, Boot.Platform.PmTimer().Reads())) {
      Boot.Break(Rule::Tsc, "a TSC frequency of " + std::to_string(*Table) + " Hz was published, where the board's " +
                                std::to_string(Board.Clock.TscHz) + " Hz clock, measured against its PM timer, was due");
    }
    return;
  }
  // None: due where the timer counts and an image's calibration went
  // through without a refusal of its buffer or its table.
  if (Board.PmTimer.Injected == emu::PmTimerConfig::Fault::Stuck && KnownChip(Board.Chipset.LpcDeviceId) &&
      Board.Chipset.PowerManagementController) {
    // Each load measures once where no table was published (the load in
    // SMRAM too, as its entry still has boot services), and gives up at its
    // bound.
    const uint64_t Allowed = uint64_t{StuckTimerReads} * Boot.Seen.Entries.size();
    const uint32_t Reads = Boot.Platform.PmTimer().Reads();
    // A refused call may have ended an entry before its calibration.
    bool Refusal = false;
    for (const auto &Entry : Boot.Seen.Entries) {
      Refusal |= FirstRefusal(Boot, Entry.FirstCall, Entry.EndCall, Entry.Image,
                              [](const emu::ServiceCall &) { return true; }) != nullptr;
    }
    if (Reads > Allowed || (Reads < Allowed && !Refusal)) {
      Boot.Break(Rule::Tsc, "the PM timer was read " + std::to_string(Reads) + " times, where a timer that does not "
                            "count is given up after " + std::to_string(StuckTimerReads) + " reads per calibration, "
                            "and each load calibrates: " + std::to_string(Allowed) + " were due");
    }
  }
  if (Nothing || Board.PmTimer.Injected != emu::PmTimerConfig::Fault::None) {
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
      Boot.Break(Rule::Tsc, "no TSC table, where " + Boot.Platform.Describe(Entry.Image) +
                                " was due to publish one: the board's chip is one the driver knows, its PM timer "
                                "counts, and nothing refused the table's buffer or its installation");
      return;
    }
  }
}

}  // namespace judge::rules
