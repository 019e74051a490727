#include "TextReport.h"

#include "AccessMeaning.h"
#include "Names.h"
#include "Summary.h"

#include <iomanip>

namespace dpdsim {
namespace {

constexpr int LabelWidth = 13;

void Item(std::ostream &Out, std::string_view Label, const Json &Lines) {
  bool First = true;
  for (const auto &Line : Lines) {
    Out << std::left << std::setw(LabelWidth) << (First ? std::string(Label) : std::string()) << Line.get<std::string>()
        << '\n';
    First = false;
  }
}

std::string Milliseconds(const Json &Femtoseconds) { return FormatMilliseconds(Femtoseconds.get<uint64_t>()); }

}  // namespace

void PrintReport(std::ostream &Out, const Json &Report, bool Quiet) {
  const Json &Board = Report["board"];
  Out << "dpd-sim " << Report["tool"]["version"].get<std::string>() << ": board " << Board["name"].get<std::string>()
      << " (" << Board["file"].get<std::string>() << ")\n";
  if (!Board["description"].get<std::string>().empty()) {
    Out << "  " << Board["description"].get<std::string>() << '\n';
  }
  for (const auto &Line : Board["lines"]) {
    Out << "  " << Line.get<std::string>() << '\n';
  }
  Out << '\n';
  Json Verdict = Json::array({Report["verdict"]["line"]});
  for (const auto &Broken : Report["verdict"]["broken"]) {
    Verdict.push_back(Broken["rule"].get<std::string>() + ": " + Broken["what"].get<std::string>());
  }
  Item(Out, "Verdict", Verdict);
  for (const auto &Entry : SummaryItems()) {
    Item(Out, Entry.Label, Report["summary"][std::string(Entry.Key)]["lines"]);
  }
  if (Quiet) {
    return;
  }

  Out << "\nPhases (simulated time; calls labelled \"platform\" are the simulator playing the part named)\n";
  for (const auto &Phase : Report["phases"]) {
    Out << "  " << std::left << std::setw(20) << Phase["name"].get<std::string>() << Milliseconds(Phase["start_fs"])
        << " to " << Milliseconds(Phase["end_fs"]) << ", " << Phase["calls"].get<uint64_t>() << " call(s), "
        << Thousands(Phase["accesses"].get<uint64_t>()) << " access(es); platform: "
        << Phase["platform_plays"].get<std::string>() << '\n'
        << "  " << std::setw(20) << "" << Phase["outcome"].get<std::string>() << '\n';
  }

  if (Report.contains("calls")) {
    Out << "\nService calls (" << Report["calls"].size() << ")\n";
    std::string Phase;
    for (const auto &Call : Report["calls"]) {
      if (Call["phase"] != Phase) {
        Phase = Call["phase"].get<std::string>();
        Out << "  " << Phase << '\n';
      }
      Out << "    " << std::right << std::setw(5) << Call["number"].get<uint64_t>() << "  " << Milliseconds(Call["time_fs"])
          << "  " << Call["caller"].get<std::string>() << "  " << Call["text"].get<std::string>() << '\n';
    }
    Out << "\nHardware accesses (" << Thousands(Report["totals"]["accesses"].get<uint64_t>())
        << ", repeated groups folded: \u00D7N { ... } is a group that came N times, with the first and last values)\n";
    Phase.clear();
    for (const auto &Run : Report["accesses"]) {
      if (Run["phase"] != Phase) {
        Phase = Run["phase"].get<std::string>();
        Out << "  " << Phase << '\n';
      }
      Out << "    " << Milliseconds(Run["time_fs"]) << "  " << Run["text"].get<std::string>() << '\n';
    }
  } else {
    Out << "\n--detail adds every service call and the hardware accesses (folded), --trace every call and access "
           "one a line, --json the report as JSON.\n";
  }
}

void PrintTrace(std::ostream &Out, Session &Boot) {
  const auto &Calls = Boot.Platform().Trace().Calls();
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  AccessMeaning Meaning(Boot.Platform());
  Out << "\nTrace (" << Thousands(Calls.size()) << " service calls and " << Thousands(Accesses.size())
      << " hardware accesses, in the order they happened)\n";
  size_t Call = 0;
  size_t Access = 0;
  while (Call < Calls.size() || Access < Accesses.size()) {
    const bool TakeCall =
        Access >= Accesses.size() || (Call < Calls.size() && Calls[Call].Stamp < Accesses[Access].Stamp);
    if (TakeCall) {
      const size_t Phase = PhaseOfCall(Boot, Call);
      Out << Boot.Phases[Phase].Step.Name() << "  " << FormatMilliseconds(Calls[Call].Time) << "  call "
          << CallerName(Boot, Calls[Call], Phase) << "  " << Boot.Platform().Trace().Format(Calls[Call]) << '\n';
      Call++;
    } else {
      const emu::Access &Entry = Accesses[Access];
      Out << Boot.Phases[PhaseOfAccess(Boot, Access)].Step.Name() << "  " << FormatMilliseconds(Entry.Time) << "  "
          << emu::AccessTrace::Format(Entry) << "  " << Meaning.Describe(Entry) << '\n';
      Access++;
    }
  }
}

}  // namespace dpdsim
