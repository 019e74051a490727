#include "TraceEvents.h"

#include "Guids.h"
#include "Names.h"
#include "StableNames.h"

#include "fv/FileIo.h"

namespace dpdsim {
namespace {

constexpr int Process = 1;
constexpr int PhaseTrack = 1;
constexpr int CallTrack = 2;
constexpr int AccessTrack = 3;

// Trace-event times are in microseconds.
double Microseconds(emu::Femtoseconds Time) { return static_cast<double>(Time) / 1e9; }

Json Slice(const std::string &Name, int Track, emu::Femtoseconds Start, emu::Femtoseconds End, Json Arguments) {
  return {{"name", Name},
          {"cat", Track == PhaseTrack ? "phase" : Track == CallTrack ? "service" : "hardware"},
          {"ph", "X"},
          {"ts", Microseconds(Start)},
          {"dur", Microseconds(End >= Start ? End - Start : 0)},
          {"pid", Process},
          {"tid", Track},
          {"args", std::move(Arguments)}};
}

// When an access began and ended on the board's clock: a port read is
// stamped when the device answered, after its cost; a PAUSE when it began.
emu::Femtoseconds AccessStart(const emu::Access &Access, const emu::ClockConfig &Clock) {
  const emu::Femtoseconds Cost = Access.Kind == emu::AccessKind::PortRead && !Clock.RealTime ? Clock.PortReadCost : 0;
  return Access.Time >= Cost ? Access.Time - Cost : 0;
}

emu::Femtoseconds AccessEnd(const emu::Access &Access, const emu::ClockConfig &Clock) {
  return Access.Time + (Access.Kind == emu::AccessKind::Pause && !Clock.RealTime ? Clock.PauseCost : 0);
}

Json TrackName(int Track, const std::string &Name) {
  return {{"name", "thread_name"}, {"ph", "M"}, {"pid", Process}, {"tid", Track}, {"args", {{"name", Name}}}};
}

}  // namespace

Json BuildTimeline(Session &Boot, bool Stable) {
  const std::optional<emu::AddressNames> Names =
      Stable ? std::optional(emu::AddressNames::OfBoot(Boot.Platform())) : std::nullopt;
  Json Events = Json::array();
  Events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", Process},
                    {"args", {{"name", "dpd-sim: board " + Boot.Board().Name}}}});
  Events.push_back(TrackName(PhaseTrack, "phases"));
  Events.push_back(TrackName(CallTrack, "service calls"));
  Events.push_back(TrackName(AccessTrack, "hardware accesses"));
  for (const PhaseRecord &Phase : Boot.Phases) {
    Events.push_back(Slice(Phase.Step.Name(), PhaseTrack, Phase.Start, Phase.End,
                           {{"outcome", Phase.Outcome}, {"platform plays", std::string(Phase.Kind->Role)}}));
  }
  const auto &Calls = Boot.Platform().Trace().Calls();
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    const emu::ServiceCall &Call = Calls[Index];
    Events.push_back(Slice(std::string(emu::NameOf(Call.Id)), CallTrack, Call.Time, Call.EndTime,
                           {{"caller", CallerName(Boot, Call, PhaseOfCall(Boot, Index))},
                            {"status", emu::StatusName(Call.Status)},
                            {"call", Names ? StableText(Names->Call(Call, false), *Names)
                                           : Boot.Platform().Trace().Format(Call)}}));
  }
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  const emu::ClockConfig &Clock = Boot.Board().Config.Clock;
  for (const auto &Run : FoldedAccesses(Boot, 0, Accesses.size())) {
    std::string Name = Run["members"][0]["operation"].get<std::string>();
    if (Run["period"].get<size_t>() > 1) {
      Name += " + " + std::to_string(Run["period"].get<size_t>() - 1) + " more";
    }
    if (Run["repeats"].get<size_t>() > 1) {
      Name += " \u00D7" + Thousands(Run["repeats"].get<size_t>());
    }
    const size_t First = Run["first"].get<size_t>();
    const size_t Last = First + Run["period"].get<size_t>() * Run["repeats"].get<size_t>() - 1;
    Events.push_back(Slice(Name, AccessTrack, AccessStart(Accesses[First], Clock), AccessEnd(Accesses[Last], Clock),
                           {{"accesses", Run["text"]},
                            {"count", Run["period"].get<size_t>() * Run["repeats"].get<size_t>()},
                            {"phase", Run["phase"]}}));
  }
  return {{"traceEvents", std::move(Events)},
          {"displayTimeUnit", "ns"},
          {"otherData", {{"tool", std::string("dpd-sim ") + Version()}, {"board", Boot.Board().Path},
                         {"clock", "simulated time of the emulated board; ts and dur in microseconds"}}}};
}

void WriteTimeline(const std::string &Path, Session &Boot, bool Stable) {
  try {
    fv::WriteFileAtomically(Path, JsonText(BuildTimeline(Boot, Stable)) + "\n");
  } catch (const fv::FileError &Error) {
    throw InputError(std::string("--timeline ") + Error.what());
  }
}

}  // namespace dpdsim
