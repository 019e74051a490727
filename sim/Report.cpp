#include "Report.h"

#include "AccessFolding.h"
#include "AccessMeaning.h"
#include "BoardSchema.h"
#include "Guids.h"
#include "Names.h"
#include "Sha256.h"
#include "StableNames.h"
#include "Summary.h"

#include <algorithm>
#include <array>

namespace dpdsim {
namespace {

// The board: its settings as the schema tells them, then its volumes,
// warnings and fault plan.
Json BoardReport(Session &Boot) {
  const BoardFile &Board = Boot.Board();
  Json Section;
  Section["name"] = Board.Name;
  Section["file"] = Board.Path;
  Section["description"] = Board.Description;
  for (const BoardSetting *Setting : ReportedSettings()) {
    if (Setting->ReportKey.empty()) {
      continue;
    }
    const uint64_t Value = Setting->Get(Board);
    const bool Refused = Setting->Refuses != nullptr && !Setting->Refuses(Board, Value).empty();
    Section[std::string(Setting->ReportKey)] =
        Refused ? Json(nullptr) : Setting->Type == SettingType::Boolean ? Json(Value != 0) : Json(Value);
  }
  Section["volumes"] = Json::array();
  for (size_t Index = 0; Index < Boot.Volumes.size(); Index++) {
    Section["volumes"].push_back({{"number", Index + 1}, {"label", Boot.Volumes[Index].Spec.Label}});
  }
  Section["faults"] = Json::array();
  std::vector<std::string> Faults;
  // A fault fires when the boot makes that many calls of its service.
  std::array<uint64_t, emu::ServiceCount> Made{};
  for (const auto &Call : Boot.Platform().Trace().Calls()) {
    Made[static_cast<size_t>(Call.Id)]++;
  }
  for (const auto &Fault : Board.Faults) {
    const uint64_t Calls = Made[static_cast<size_t>(Fault.Id)];
    const bool Fired = Calls >= Fault.Occurrence;
    Section["faults"].push_back({{"service", std::string(emu::NameOf(Fault.Id))},
                                 {"occurrence", Fault.Occurrence},
                                 {"status", emu::StatusName(Fault.Status)},
                                 {"fired", Fired}});
    Faults.push_back(std::string(emu::NameOf(Fault.Id)) + " call " + std::to_string(Fault.Occurrence) + " answers " +
                     emu::StatusName(Fault.Status) +
                     (Fired ? "" : " (NEVER FIRED: the boot made " + std::to_string(Calls) + " such call(s))"));
  }
  Json Lines = Json::array();
  for (const ReportLine Line : {ReportLine::Chip, ReportLine::Firmware, ReportLine::Clock}) {
    Lines.push_back(BoardLine(Board, Line));
  }
  std::string Volumes;
  for (size_t Index = 0; Index < Boot.Volumes.size(); Index++) {
    const VolumeSpec &Spec = Boot.Volumes[Index].Spec;
    Volumes += (Index == 0 ? "" : "; ") + std::to_string(Index + 1) + ": " + Spec.Label;
    if (Spec.From == VolumeSpec::Source::Sample) {
      Volumes += ", video table files A (256 bytes) and B (192 bytes)";
    }
    if (Spec.Protocol.ReadFileStatus) {
      Volumes += ", its ReadFile answering " + emu::StatusName(*Spec.Protocol.ReadFileStatus);
    }
  }
  Lines.push_back("firmware volumes: " + (Volumes.empty() ? std::string("none") : Volumes));
  Section["warnings"] = Boot.Warnings;
  for (const auto &Warning : Boot.Warnings) {
    Lines.push_back("warning: " + Warning);
  }
  if (const std::string Published = BoardLine(Board, ReportLine::Published); !Published.empty()) {
    Lines.push_back(Published);
  }
  if (!Faults.empty()) {
    std::string Plan;
    for (const auto &Fault : Faults) {
      Plan += (Plan.empty() ? "" : "; ") + Fault;
    }
    Lines.push_back("fault plan: " + Plan);
  }
  Section["lines"] = Lines;
  return Section;
}

Json PhasesSection(const Session &Boot) {
  Json Phases = Json::array();
  for (const PhaseRecord &Record : Boot.Phases) {
    Phases.push_back({{"name", Record.Step.Name()},
                      {"kind", Record.Step.Kind},
                      {"image", Record.Step.Image != 0 ? Json(Record.Step.Image) : Json(nullptr)},
                      {"meaning", std::string(Record.Kind->Meaning)},
                      {"platform_plays", std::string(Record.Kind->Role)},
                      {"start_fs", Record.Start},
                      {"end_fs", Record.End},
                      {"calls", Record.EndCall - Record.FirstCall},
                      {"accesses", Record.EndAccess - Record.FirstAccess},
                      {"status", Record.Status ? Json(emu::StatusName(*Record.Status)) : Json(nullptr)},
                      {"outcome", Record.Outcome}});
  }
  return Phases;
}

Json CallsSection(Session &Boot, const emu::AddressNames *Names) {
  Json Calls = Json::array();
  const auto &Trace = Boot.Platform().Trace();
  for (size_t Index = 0; Index < Trace.Calls().size(); Index++) {
    const emu::ServiceCall &Call = Trace.Calls()[Index];
    const size_t Phase = PhaseOfCall(Boot, Index);
    Calls.push_back({{"number", Index + 1},
                     {"phase", Boot.Phases[Phase].Step.Name()},
                     {"caller", CallerName(Boot, Call, Phase)},
                     {"service", std::string(emu::NameOf(Call.Id))},
                     {"status", emu::StatusName(Call.Status)},
                     {"injected", Call.Injected},
                     {"depth", Call.Depth},
                     {"time_fs", Call.Time},
                     {"text", Names != nullptr ? StableText(Names->Call(Call, false), *Names) : Trace.Format(Call)}});
  }
  return Calls;
}

}  // namespace

const char *Version() { return DPD_VERSION; }

// The phases' ends only grow: the first phase that ends after the call or
// access is found by halving.
size_t PhaseOfCall(const Session &Boot, size_t Call) {
  const auto Found = std::upper_bound(Boot.Phases.begin(), Boot.Phases.end(), Call,
                                      [](size_t Index, const PhaseRecord &Phase) { return Index < Phase.EndCall; });
  return Found != Boot.Phases.end() ? static_cast<size_t>(Found - Boot.Phases.begin())
                                    : Boot.Phases.empty() ? 0 : Boot.Phases.size() - 1;
}

size_t PhaseOfAccess(const Session &Boot, size_t Access) {
  const auto Found = std::upper_bound(Boot.Phases.begin(), Boot.Phases.end(), Access,
                                      [](size_t Index, const PhaseRecord &Phase) { return Index < Phase.EndAccess; });
  return Found != Boot.Phases.end() ? static_cast<size_t>(Found - Boot.Phases.begin())
                                    : Boot.Phases.empty() ? 0 : Boot.Phases.size() - 1;
}

std::string CallerName(Session &Boot, const emu::ServiceCall &Call, size_t Phase) {
  if (Call.Caller != emu::OutsideImages) {
    return Boot.Platform().Describe(Call.Caller);
  }
  const std::string_view Role = Phase < Boot.Phases.size() ? Boot.Phases[Phase].Kind->Role : "the platform";
  return "platform (" + std::string(Role) + ")";
}

Json FoldedAccesses(Session &Boot, size_t First, size_t End) {
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  AccessMeaning Meaning(Boot.Platform());
  // The configuration address latch carries from earlier accesses.
  for (size_t Index = 0; Index < First; Index++) {
    Meaning.Target(Accesses[Index]);
  }
  const std::span<const emu::Access> Span(Accesses.data() + First, End - First);
  Json Runs = Json::array();
  for (const AccessRun &Run : FoldAccesses(Span)) {
    Json Members = Json::array();
    std::string Text;
    for (size_t Offset = 0; Offset < Run.Period; Offset++) {
      const emu::Access &Head = Span[Run.First + Offset];
      const emu::Access &Last = Span[Run.First + Offset + (Run.Repeats - 1) * Run.Period];
      const std::string What = Meaning.Describe(Head);
      const auto FirstValue = AccessValue(Head);
      const auto LastValue = AccessValue(Last);
      std::string Member = Operation(Head);
      if (FirstValue) {
        Member += " = " + Hex(*FirstValue);
        if (*LastValue != *FirstValue) {
          Member += " ... " + Hex(*LastValue);
        } else if (Run.Repeats > 1) {
          Member += " each time";
        }
      }
      if (!Head.InterruptsEnabled && Head.Kind != emu::AccessKind::DisableInterrupts) {
        Member += " (IF=0)";
      }
      Member += "  " + What;
      Members.push_back({{"operation", Operation(Head)},
                         {"first_value", FirstValue ? Json(*FirstValue) : Json(nullptr)},
                         {"last_value", LastValue ? Json(*LastValue) : Json(nullptr)},
                         {"interrupts_enabled", Head.InterruptsEnabled},
                         {"meaning", What}});
      Text += (Offset == 0 ? "" : "; ") + Member;
    }
    // The later repeats keep the configuration address latch right.
    for (size_t Index = Run.First + Run.Period; Index < Run.End(); Index++) {
      Meaning.Target(Span[Index]);
    }
    if (Run.Repeats > 1) {
      Text = "\u00D7" + Thousands(Run.Repeats) + " " + (Run.Period > 1 ? "{ " + Text + " }" : Text);
    }
    Runs.push_back({{"phase", Boot.Phases[PhaseOfAccess(Boot, First + Run.First)].Step.Name()},
                    {"first", First + Run.First},
                    {"period", Run.Period},
                    {"repeats", Run.Repeats},
                    {"time_fs", Span[Run.First].Time},
                    {"end_time_fs", Span[Run.End() - 1].Time},
                    {"members", Members},
                    {"text", Text}});
  }
  return Runs;
}

Json ImageSection(const Session &Boot) {
  const emu::DriverImage &Driver = Boot.Driver();
  const std::string Digest = emu::Sha256Hex(Driver.FileBytes());
  const std::string Kind = Driver.Native() ? "firmware image, run natively" : "host image";
  static constexpr const char *Sources[] = {"volume", "asked", "environment", "host"};
  return {{"file", Driver.Name()},
          {"kind", Driver.Native() ? "native" : "host"},
          {"sha256", Digest},
          {"size", Driver.FileBytes().size()},
          {"source", Sources[static_cast<size_t>(Boot.Source())]},
          {"why", Boot.DriverWhy()},
          {"line", "Driver: " + Driver.Name() + " (" + Kind + ", " + std::to_string(Driver.FileBytes().size()) +
                       " bytes, SHA-256 " + Digest + "): " + Boot.DriverWhy()}};
}

Json BuildReport(Session &Boot, const ReportOptions &Options) {
  Json Report;
  Report["tool"] = {{"name", "dpd-sim"}, {"version", Version()}};
  Report["board"] = BoardReport(Boot);
  Report["image"] = ImageSection(Boot);
  Json Summary = BuildSummary(Boot);
  Report["verdict"] = BuildVerdict(Boot);
  Report["summary"] = std::move(Summary);
  Report["phases"] = PhasesSection(Boot);
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  Report["totals"] = {{"calls", Boot.Platform().Trace().Calls().size()},
                      {"accesses", Accesses.size()},
                      {"simulated_fs", Boot.Platform().Machine().Clock().Now()}};
  const std::optional<emu::AddressNames> Names =
      Options.Stable ? std::optional(emu::AddressNames::OfBoot(Boot.Platform())) : std::nullopt;
  if (Options.Detail) {
    Report["calls"] = CallsSection(Boot, Names ? &*Names : nullptr);
    Report["accesses"] = FoldedAccesses(Boot, 0, Accesses.size());
  }
  if (Names) {
    MakeStable(Report, *Names);
  }
  return Report;
}

int ExitStatus(const Json &Report) { return Report["verdict"]["exit_status"].get<int>(); }

}  // namespace dpdsim
