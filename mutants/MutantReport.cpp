#include "MutantReport.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "fv/FileIo.h"

namespace dpdmutants {
namespace {

constexpr size_t Width = 100;
// A text of a few hundred lines, given as a file.
constexpr fv::InputKind HarmlessListInput{"a list of harmless survivors", fv::MiB, false};

std::string Thousands(size_t Value) {
  std::string Digits = std::to_string(Value);
  for (size_t At = Digits.size(); At > 3; At -= 3) {
    Digits.insert(At - 3, ",");
  }
  return Digits;
}

std::string Share(size_t Part, size_t Whole) {
  if (Whole == 0) {
    return "-";
  }
  char Text[16];
  (void)std::snprintf(Text, sizeof(Text), "%.1f%%", 100.0 * static_cast<double>(Part) / static_cast<double>(Whole));
  return Text;
}

// Text cut to fit after an indent, marked where it was cut.
std::string Fit(const std::string &Text, size_t Indent) {
  const size_t Room = Width - Indent;
  return Text.size() <= Room ? Text : Text.substr(0, Room - 3) + "...";
}

// Words after a label of 13 columns, wrapped within the width.
void Labelled(std::ostream &Out, const std::string &Label, const std::string &Text) {
  std::string Line = Label + std::string(Label.size() < 13 ? 13 - Label.size() : 1, ' ');
  const size_t Indent = 13;
  size_t At = 0;
  bool First = true;
  while (At < Text.size()) {
    size_t End = Text.find(' ', At);
    if (End == std::string::npos) {
      End = Text.size();
    }
    const std::string Word = Text.substr(At, End - At);
    if (!First && Line.size() + 1 + Word.size() > Width) {
      Out << Line << '\n';
      Line = std::string(Indent, ' ') + Word;
    } else {
      Line += (First ? "" : " ") + Word;
    }
    First = false;
    At = End + 1;
  }
  Out << Line << '\n';
}

std::string Seconds(double Value) {
  char Text[24];
  (void)std::snprintf(Text, sizeof(Text), "%.2g s", Value);
  return Text;
}

std::string BoardOf(const std::string &Doing) {
  const size_t Space = Doing.find(' ');
  return Space == std::string::npos ? std::string() : Doing.substr(Space + 1);
}

}  // namespace

const char *FateName(Fate Which) {
  switch (Which) {
    case Fate::Unchanged: return "boots unchanged";
    case Fate::Caught: return "caught by the verdict";
    case Fate::Crashed: return "crashed";
    case Fate::Hung: return "hung";
    case Fate::Stopped: return "stopped the emulator";
    case Fate::Refused: return "refused by the loader";
    case Fate::Undecoded: return "not decoded to the end";
    case Fate::Survived: return "survived";
    case Fate::JudgeCrashed: return "the judge crashed";
  }
  return "?";
}

MutantOutcome Classify(const Mutation &Mutant, const Json &Answer) {
  MutantOutcome Outcome;
  Outcome.Mutant = Mutant;
  const std::string Doing = Answer.value("doing", std::string());
  // A fault while the rules read a boot is theirs, whatever the boot did.
  const bool Judging = Doing.starts_with("judge ");
  if (Answer.contains("refused")) {
    Outcome.Is = Fate::Refused;
    Outcome.Why = Answer["refused"].get<std::string>();
  } else if (Answer.contains("undecoded")) {
    Outcome.Is = Fate::Undecoded;
    Outcome.Why = Answer["undecoded"].get<std::string>();
  } else if (Answer.contains("stopped")) {
    std::string Stopped = Answer["stopped"].get<std::string>();
    // SIGPROF: the board's processor time ran out.
    const bool OutOfTime = Stopped.find(::strsignal(SIGPROF)) != std::string::npos;
    if (OutOfTime) {
      Stopped = "hung: its processor time on the board ran out";
    }
    Outcome.Is = Judging ? Fate::JudgeCrashed
                 : Stopped.starts_with("hung") ? Fate::Hung
                                               : Fate::Crashed;
    Outcome.Board = BoardOf(Doing);
    Outcome.Why = Stopped;
  } else if (Answer.contains("error")) {
    Outcome.Is = Judging ? Fate::JudgeCrashed : Fate::Stopped;
    Outcome.Board = BoardOf(Doing);
    Outcome.Why = Answer["error"].get<std::string>();
  } else {
    for (const auto &Boot : Answer["boards"]) {
      if (!Boot["passed"].get<bool>()) {
        Outcome.Is = Fate::Caught;
        Outcome.Board = Boot["board"].get<std::string>();
        Outcome.Why = Boot["why"].empty() ? std::string() : Boot["why"][0].get<std::string>();
        return Outcome;
      }
      if (!Boot["same"].get<bool>()) {
        if (Outcome.Differing.empty()) {
          Outcome.Board = Boot["board"].get<std::string>();
          Outcome.Line = Boot["line"].get<size_t>();
          Outcome.Was = Boot["was"].get<std::string>();
          Outcome.Now = Boot["now"].get<std::string>();
        }
        Outcome.Differing.push_back(Boot["board"].get<std::string>());
      }
    }
    Outcome.Is = Outcome.Differing.empty() ? Fate::Unchanged : Fate::Survived;
  }
  return Outcome;
}

Tally Count(const std::vector<MutantOutcome> &Outcomes) {
  Tally Counted;
  for (const auto &Each : Outcomes) {
    Counted.Of[static_cast<int>(Each.Is)]++;
    Counted.Harmless += Each.Is == Fate::Survived && Each.Harmless ? 1 : 0;
  }
  return Counted;
}

void PrintRun(std::ostream &Out, const RunHeader &Header, const std::vector<MutantOutcome> &Outcomes,
              const Tally &Counted) {
  const size_t Survivors = Counted[Fate::Survived];
  std::string Verdict;
  if (Counted.Unexplained() == 0) {
    Verdict = "no survivor" + std::string(Counted.Harmless != 0 ? " but " + Thousands(Counted.Harmless) +
                                                                      " the harmless list explains"
                                                                : "") +
              ": the verdict caught " + Thousands(Counted[Fate::Caught]) + " of the " +
              Thousands(Counted.Judged()) + " mutants whose boots ran to the end and changed";
  } else {
    std::vector<std::string> Parts;
    if (Survivors != Counted.Harmless) {
      Parts.push_back(Thousands(Survivors - Counted.Harmless) +
                      " survivor(s): their boots changed and every board passed");
    }
    if (Counted[Fate::JudgeCrashed] != 0) {
      Parts.push_back("the judge crashed on " + Thousands(Counted[Fate::JudgeCrashed]) + " mutant(s)");
    }
    Verdict = Parts[0] + (Parts.size() > 1 ? "; " + Parts[1] : "");
  }
  Labelled(Out, "Verdict", Verdict);
  Labelled(Out, "Image", Header.Image);
  const std::string Kinds = Header.Kind == "bits" ? "bit flips" : Header.Kind == "bytes" ? "byte replacements"
                                                                                        : "bit flips and byte replacements";
  Labelled(Out, "Mutants", (Header.Chosen ? Thousands(Header.Drawn) + " named on the command line, on " +
                                               Thousands(Header.Boards) + " boards"
                                         : Thousands(Header.Drawn) + " of " + Thousands(Header.Of) + " " + Kinds +
                                               " in " + Thousands(Header.CodeBytes) + " bytes of code (seed " +
                                               std::to_string(Header.Seed) + "), each booted on " +
                                               Thousands(Header.Boards) + " boards") +
                          ", each boot within 50 times the processor time the unmutated image's took, at least " +
                          Seconds(Header.Seconds));
  std::string Fates;
  for (Fate Each : {Fate::Caught, Fate::Crashed, Fate::Hung, Fate::Stopped, Fate::Survived, Fate::Unchanged,
                    Fate::Refused, Fate::Undecoded, Fate::JudgeCrashed}) {
    Fates += std::string(Fates.empty() ? "" : ", ") + FateName(Each) + " " + Thousands(Counted[Each]);
  }
  Labelled(Out, "Outcomes", Fates);
  Labelled(Out, "Catch share",
           "of the mutants whose boots ran to the end and changed, the verdict caught " +
               Thousands(Counted[Fate::Caught]) + " of " + Thousands(Counted.Judged()) + " (" +
               Share(Counted[Fate::Caught], Counted.Judged()) + "); with those that crashed, hung or stopped the "
               "emulator, " + Thousands(Counted.Changed() - Survivors) + " of " + Thousands(Counted.Changed()) + " (" +
               Share(Counted.Changed() - Survivors, Counted.Changed()) + ")");
  for (const auto &Each : Outcomes) {
    if (Each.Is != Fate::JudgeCrashed) {
      continue;
    }
    Out << "\nJudge crashed: " << Each.Mutant.Name() << " on board " << Each.Board << "\n  "
        << Fit(Each.Change, 2) << "\n  " << Fit(Each.Why, 2) << '\n';
  }
  if (Survivors != 0) {
    Out << "\nSurvivors (reproduce one with --mutant \"NAME\")\n";
  }
  for (const auto &Each : Outcomes) {
    if (Each.Is != Fate::Survived) {
      continue;
    }
    std::string Boards = Each.Differing.front();
    if (Each.Differing.size() > 1) {
      Boards += " and " + std::to_string(Each.Differing.size() - 1) + " other board(s)";
    }
    Out << "  " << Each.Mutant.Name() << (Each.Harmless ? "  (harmless)" : "") << "\n    " << Fit(Each.Change, 4)
        << "\n    differs on " << Fit(Boards + ", first at line " + std::to_string(Each.Line) + ":", 4)
        << "\n      was " << Fit(Each.Was, 10) << "\n      now " << Fit(Each.Now, 10) << '\n';
    if (Each.Harmless) {
      Out << "    why harmless: " << Fit(*Each.Harmless, 18) << '\n';
    }
  }
  Out << '\n' << Thousands(Survivors) << " survivors, " << Thousands(Counted[Fate::Caught]) << " caught\n";
}

Json OutcomesJson(const RunHeader &Header, const std::vector<MutantOutcome> &Outcomes, const Tally &Counted) {
  Json Mutants = Json::array();
  for (const auto &Each : Outcomes) {
    Json One = {{"mutant", Each.Mutant.Name()}, {"fate", FateName(Each.Is)}, {"change", Each.Change}};
    if (!Each.Board.empty()) {
      One["board"] = Each.Board;
    }
    if (!Each.Why.empty()) {
      One["why"] = Each.Why;
    }
    if (Each.Is == Fate::Survived) {
      One["differing"] = Each.Differing;
      One["line"] = Each.Line;
      One["was"] = Each.Was;
      One["now"] = Each.Now;
      One["harmless"] = Each.Harmless ? Json(*Each.Harmless) : Json(nullptr);
    }
    Mutants.push_back(std::move(One));
  }
  Json Fates = Json::object();
  for (int Each = 0; Each < 9; Each++) {
    Fates[FateName(static_cast<Fate>(Each))] = Counted.Of[Each];
  }
  return {{"image", Header.Image},    {"seed", Header.Seed},     {"kind", Header.Kind},
          {"drawn", Header.Drawn},    {"of", Header.Of},         {"boards", Header.Boards},
          {"fates", Fates},           {"judged", Counted.Judged()}, {"changed", Counted.Changed()},
          {"mutants", Mutants}};
}

void HarmlessList::Add(std::string Change, std::string Why) { Entries_.emplace_back(std::move(Change), std::move(Why)); }

std::optional<std::string> HarmlessList::Why(const std::string &Change) const {
  for (const auto &[Known, Reason] : Entries_) {
    if (Known == Change) {
      return Reason;
    }
  }
  return std::nullopt;
}

HarmlessList ReadHarmlessList(const std::string &Path) {
  HarmlessList List;
  std::vector<uint8_t> Bytes;
  try {
    Bytes = fv::ReadInputFile(Path, HarmlessListInput);
  } catch (const fv::FileError &Error) {
    throw std::runtime_error(std::string("--harmless ") + Error.what());
  }
  std::istringstream In(std::string(Bytes.begin(), Bytes.end()));
  std::string Line, Change;
  size_t Number = 0, ChangeLine = 0;
  while (std::getline(In, Line)) {
    Number++;
    const std::string Where = "--harmless " + Path + ":" + std::to_string(Number) + ": ";
    if (Line.empty() || Line.starts_with("#")) {
      continue;
    }
    if (Line.starts_with("change: ")) {
      if (!Change.empty()) {
        throw std::runtime_error(Where + "a change without its \"why: \" line before it (line " +
                                 std::to_string(ChangeLine) + ")");
      }
      Change = Line.substr(8);
      ChangeLine = Number;
    } else if (Line.starts_with("why: ")) {
      if (Change.empty() || Line.size() == 5) {
        throw std::runtime_error(Where + (Change.empty() ? "a \"why: \" line with no \"change: \" line before it"
                                                          : "an empty reason"));
      }
      List.Add(std::move(Change), Line.substr(5));
      Change.clear();
    } else {
      throw std::runtime_error(Where + "neither \"change: \", \"why: \" nor a \"#\" comment");
    }
  }
  if (!Change.empty()) {
    throw std::runtime_error("--harmless " + Path + ":" + std::to_string(ChangeLine) +
                             ": a change without its \"why: \" line");
  }
  return List;
}

std::string HarmlessListPath() { return DPD_MUTANTS_HARMLESS; }

}  // namespace dpdmutants
