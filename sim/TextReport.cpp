#include "TextReport.h"

#include "AccessMeaning.h"
#include "Names.h"
#include "StableNames.h"
#include "Summary.h"
#include "fv/TerminalText.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace dpdsim {
namespace {

constexpr size_t LabelWidth = 13;
// The later lines of a wrapped sentence, a little further in than the next
// sentence of the same item.
constexpr size_t Continued = LabelWidth + 2;

void Emit(std::ostream &Out, const std::vector<std::string> &Lines) {
  for (const auto &Line : Lines) {
    Out << Line << '\n';
  }
}

std::string Padded(std::string_view Text, size_t Width) {
  std::string Line(Text);
  Line.append(Width > Columns(Text) ? Width - Columns(Text) : 1, ' ');
  return Line;
}

void Item(std::ostream &Out, std::string_view Label, const std::vector<std::string> &Lines) {
  bool First = true;
  for (const auto &Line : Lines) {
    Emit(Out, WrapText(Padded(First ? Label : "", LabelWidth), Line, Continued));
    First = false;
  }
}

std::vector<std::string> Strings(const Json &Lines) {
  std::vector<std::string> Text;
  for (const auto &Line : Lines) {
    Text.push_back(Line.get<std::string>());
  }
  return Text;
}

std::string Milliseconds(const Json &Femtoseconds) { return FormatMilliseconds(Femtoseconds.get<uint64_t>()); }

constexpr std::string_view FaultPlan = "fault plan: ";
constexpr std::string_view Warning = "warning: ";

// The fault plan line of the board section, one fault a line.
std::vector<std::string> Faults(const Json &Board) {
  std::vector<std::string> Lines;
  for (const auto &Line : Strings(Board["lines"])) {
    if (!Line.starts_with(FaultPlan)) {
      continue;
    }
    std::string_view Rest = std::string_view(Line).substr(FaultPlan.size());
    while (!Rest.empty()) {
      const size_t End = Rest.find("; ");
      Lines.emplace_back(Rest.substr(0, End));
      Rest = End == std::string_view::npos ? std::string_view() : Rest.substr(End + 2);
    }
  }
  return Lines;
}

void PrintPhases(std::ostream &Out, const Json &Phases) {
  size_t Width = 20;
  for (const auto &Phase : Phases) {
    Width = std::max(Width, Columns(Phase["name"].get<std::string>()) + 1);
  }
  const std::string Indent(2 + Width, ' ');
  Out << "\nPhases (simulated time; calls labelled \"platform\" are the simulator playing the part named)\n";
  for (const auto &Phase : Phases) {
    const uint64_t Calls = Phase["calls"].get<uint64_t>();
    const uint64_t Accesses = Phase["accesses"].get<uint64_t>();
    std::string Start = Milliseconds(Phase["start_fs"]);
    Start.resize(Start.size() - 3);  // one unit for both
    const std::string Span = Start + " to " + Milliseconds(Phase["end_fs"]) + ", " + Thousands(Calls) +
                             (Calls == 1 ? " call, " : " calls, ") + Thousands(Accesses) +
                             (Accesses == 1 ? " access" : " accesses") +
                             "; platform: " + Phase["platform_plays"].get<std::string>();
    Emit(Out, WrapText("  " + Padded(Phase["name"].get<std::string>(), Width), Span, Indent.size() + 2));
    Emit(Out, WrapText(Indent, Phase["outcome"].get<std::string>(), Indent.size()));
  }
}

}  // namespace

size_t Columns(std::string_view Text) {
  // Every byte but a UTF-8 continuation byte starts a character.
  return static_cast<size_t>(
      std::count_if(Text.begin(), Text.end(), [](char Byte) { return (static_cast<uint8_t>(Byte) & 0xC0) != 0x80; }));
}

std::vector<std::string> WrapText(std::string_view GivenLead, std::string_view GivenText, size_t Indent,
                                  size_t Width) {
  const std::string Lead = fv::Printable(GivenLead);
  const std::string Shown = fv::Printable(GivenText);
  const std::string_view Text = Shown;
  std::vector<std::string> Lines;
  std::string Line(Lead);
  size_t Used = Columns(Lead);
  bool Empty = true;  // no word on this line yet
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find(' ', At);
    if (End == std::string_view::npos) {
      End = Text.size();
    }
    const std::string_view Word = Text.substr(At, End - At);
    At = End + 1;
    if (Word.empty()) {
      continue;
    }
    const size_t Needed = Columns(Word) + (Empty ? 0 : 1);
    if (!Empty && Used + Needed > Width) {
      Lines.push_back(Line);
      Line.assign(Indent, ' ');
      Used = Indent;
      Empty = true;
    }
    if (!Empty) {
      Line += ' ';
      Used++;
    }
    Line += Word;
    Used += Columns(Word);
    Empty = false;
  }
  Lines.push_back(Line);
  return Lines;
}

void PrintReport(std::ostream &Out, const Json &Report, bool Quiet) {
  const Json &Board = Report["board"];
  const Json &Summary = Report["summary"];
  Emit(Out, WrapText("", "dpd-sim " + Report["tool"]["version"].get<std::string>() + ": board " +
                             Board["name"].get<std::string>(),
                     2));
  std::vector<std::string> Verdict = {Report["verdict"]["line"].get<std::string>()};
  if (Report["verdict"].contains("broken")) {
    for (const auto &Broken : Report["verdict"]["broken"]) {
      Verdict.push_back(Broken["rule"].get<std::string>() + ": " + Broken["what"].get<std::string>());
    }
  }
  Item(Out, "Verdict", Verdict);
  Item(Out, "Findings", Strings(Summary["findings"]["lines"]));
  Item(Out, "Warnings", Strings(Board["warnings"]));
  Item(Out, "Faults", Faults(Board));
  std::vector<std::string> Excused;
  if (Report["verdict"].contains("excused")) {
    for (const auto &Each : Report["verdict"]["excused"]) {
      Excused.push_back(Each["rule"].get<std::string>() + ": " + Each["what"].get<std::string>() + "; excused: " +
                        Each["because"].get<std::string>());
    }
  }
  Item(Out, "Excused", Excused);
  Out << '\n';
  for (const auto &Entry : SummaryItems()) {
    if (Entry.Key != "findings") {
      Item(Out, Entry.Label, Strings(Summary[std::string(Entry.Key)]["lines"]));
    }
  }
  std::vector<std::string> About = {Board["file"].get<std::string>()};
  if (!Board["description"].get<std::string>().empty()) {
    About.push_back(Board["description"].get<std::string>());
  }
  for (const auto &Line : Strings(Board["lines"])) {
    if (!Line.starts_with(FaultPlan) && !Line.starts_with(Warning)) {
      About.push_back(Line);
    }
  }
  Out << '\n';
  Item(Out, "Board", About);
  const Json &Image = Report["image"];
  Item(Out, "Driver",
       {Image["file"].get<std::string>() + " (" +
            (Image["kind"] == "native" ? "firmware image, run natively" : "host image") + ", " +
            Thousands(Image["size"].get<uint64_t>()) + " bytes)",
        "SHA-256 " + Image["sha256"].get<std::string>(), "why this one: " + Image["why"].get<std::string>()});
  if (Report["verdict"].contains("covers")) {
    Item(Out, "Judged by", {Report["verdict"]["covers"]["line"].get<std::string>()});
  }
  if (Quiet) {
    return;
  }
  PrintPhases(Out, Report["phases"]);

  if (Report.contains("calls")) {
    Out << "\nService calls (" << Report["calls"].size() << ")\n";
    std::string Phase;
    for (const auto &Call : Report["calls"]) {
      if (Call["phase"] != Phase) {
        Phase = Call["phase"].get<std::string>();
        Out << "  " << Phase << '\n';
      }
      std::ostringstream Number;
      Number << "    " << std::right << std::setw(5) << Call["number"].get<uint64_t>() << "  ";
      const std::string Lead = Number.str() + Milliseconds(Call["time_fs"]) + "  ";
      const std::string Given = Call["text"].get<std::string>();
      // A nested call's text is indented by its depth.
      const size_t Depth = std::min(Given.find_first_not_of(' '), Given.size());
      const std::string Nesting(Depth, ' ');
      const std::string Text = Given.substr(Depth);
      const std::string Caller = Lead + Call["caller"].get<std::string>() + "  " + Nesting;
      // A call whose first word does not fit beside its caller starts on the next line.
      if (Columns(fv::Printable(Caller + Text.substr(0, Text.find(' ')))) > ReportColumns) {
        Out << fv::Printable(Lead + Call["caller"].get<std::string>()) << '\n';
        Emit(Out, WrapText(std::string(Lead.size() + 2, ' ') + Nesting, Text, Lead.size() + 2 + Depth));
      } else {
        Emit(Out, WrapText(Caller, Text, Lead.size() + 2 + Depth));
      }
    }
    Out << '\n';
    Emit(Out, WrapText("", "Hardware accesses (" + Thousands(Report["totals"]["accesses"].get<uint64_t>()) +
                               ", repeated groups folded: \u00D7N { ... } is a group that came N times, with the "
                               "first and last values)",
                       2));
    Phase.clear();
    for (const auto &Run : Report["accesses"]) {
      if (Run["phase"] != Phase) {
        Phase = Run["phase"].get<std::string>();
        Out << "  " << Phase << '\n';
      }
      const std::string Lead = "    " + Milliseconds(Run["time_fs"]) + "  ";
      Emit(Out, WrapText(Lead, Run["text"].get<std::string>(), Lead.size() + 2));
    }
  } else {
    Out << '\n';
    Emit(Out, WrapText("", "--detail adds every service call and the hardware accesses (folded), --trace every call "
                           "and access one a line, --json the report as JSON.",
                       0));
  }
}
void PrintTrace(std::ostream &Out, Session &Boot, bool Stable) {
  const std::optional<emu::AddressNames> Names =
      Stable ? std::optional(emu::AddressNames::OfBoot(Boot.Platform())) : std::nullopt;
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
      Out << fv::Printable(
                 Boot.Phases[Phase].Step.Name() + "  " + FormatMilliseconds(Calls[Call].Time) + "  call " +
                 CallerName(Boot, Calls[Call], Phase) + "  " +
                 (Names ? StableText(Names->Call(Calls[Call], false), *Names)
                        : Boot.Platform().Trace().Format(Calls[Call])))
          << '\n';
      Call++;
    } else {
      const emu::Access &Entry = Accesses[Access];
      Out << fv::Printable(Boot.Phases[PhaseOfAccess(Boot, Access)].Step.Name() + "  " +
                           FormatMilliseconds(Entry.Time) + "  " + emu::AccessTrace::Format(Entry) + "  " +
                           Meaning.Describe(Entry))
          << '\n';
      Access++;
    }
  }
}

}  // namespace dpdsim
