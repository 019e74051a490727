#include "SweepReport.h"

#include "Guids.h"
#include "TextReport.h"
#include "firmware/Services.h"
#include "fv/TerminalText.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace dpdsweep {
namespace {

constexpr size_t LabelWidth = 13;

void Emit(std::ostream &Out, const std::vector<std::string> &Lines) {
  for (const auto &Line : Lines) {
    Out << Line << '\n';
  }
}

std::string Padded(const std::string &Text, size_t Width) {
  return Text + std::string(Width > Text.size() ? Width - Text.size() : 0, ' ');
}

void Item(std::ostream &Out, const std::string &Label, const std::string &Text) {
  Emit(Out, dpdsim::WrapText(Padded(Label, LabelWidth), Text, LabelWidth + 2));
}

// The table's cells of one row; its scenario heads the rows of each.
std::vector<std::string> Cells(size_t Number, const SweepRow &Row) {
  const bool Faulted = Row.Point.has_value();
  return {std::to_string(Number),
          Row.Judged.Passed ? "pass" : "FAIL",
          Faulted ? std::to_string(Row.Point->ImageIndex) : "-",
          !Faulted      ? "(none)"
          : Row.Second ? "#" + std::to_string(Row.After) + " then " + std::string(emu::NameOf(Row.Second->Id)) + " #" +
                             std::to_string(Row.Second->Occurrence)
                        : std::string(emu::NameOf(Row.Point->Id)) + " #" + std::to_string(Row.Point->Occurrence),
          !Faulted ? "-" : emu::StatusName(Row.Second ? Row.SecondStatus : Row.Status)};
}

// "AllocatePool call 2 of DisplayPolicyDxe#1 (entry:1, record pool) answered EFI_OUT_OF_RESOURCES"
std::string Described(const SweepRow &Row, const SweepScenario &Scenario) {
  if (!Row.Point) {
    return Scenario.Name + ": the boot without faults";
  }
  const CallPoint &Point = *Row.Point;
  std::string Said = Scenario.Name + ": " + std::string(emu::NameOf(Point.Id)) + " call " +
                     std::to_string(Point.Occurrence) + " of " + Point.ImageName + " (" + Point.Phase + ", " +
                     RoleName(Point.Role) + ") answered " + emu::StatusName(Row.Status);
  if (Row.Second) {
    Said += ", then " + std::string(emu::NameOf(Row.Second->Id)) + " call " + std::to_string(Row.Second->Occurrence) +
            " of " + Row.Second->ImageName +
            (Row.SecondIs == SweepRow::Pair::CleanUp ? " (the clean-up that follows)"
                                                     : " (" + RoleName(Row.Second->Role) + ": the entry tears down)") +
            " answered " + emu::StatusName(Row.SecondStatus);
  }
  return Said;
}

// The shell lines that boot the scenario's board with the fault alone: a
// copy of the board with the entry added (beside the board when its paths
// are its folder's), then dpd-sim on it.
void PrintReproduction(std::ostream &Out, size_t Number, const SweepRow &Row, const SweepScenario &Scenario,
                       const SweepHeader &Header) {
  namespace fs = std::filesystem;
  const std::string Name = fs::path(Scenario.BoardPath).stem().string() + "-fault-" + std::to_string(Number) + ".toml";
  const std::string Copy = Scenario.NamesFiles ? (fs::path(Scenario.BoardPath).parent_path() / Name).string() : Name;
  Out << "# #" << Number << " alone in dpd-sim: the board with "
      << (Row.Second ? "the faults as [[faults]] entries" : "the fault as a [[faults]] entry") << '\n';
  if (!Row.Point) {
    Out << Header.Simulator << ' ' << Scenario.BoardPath << '\n';
    return;
  }
  // The comment line first: a board file that ends without a newline ends
  // its last line with it, which TOML takes.
  Out << "cat " << Scenario.BoardPath << " - > " << Copy << " <<'EOF'\n# the call"
      << (Row.Second ? "s" : "") << " dpd-sweep failed\n"
      << FaultEntries(Row) << "EOF\n"
      << Header.Simulator << ' ' << Copy << '\n';
}

}  // namespace

std::string FaultEntry(const CallPoint &Point, EFI_STATUS Status) {
  return "[[faults]]\nservice = \"" + std::string(emu::NameOf(Point.Id)) + "\"\noccurrence = " +
         std::to_string(Point.BootOccurrence) + "\nstatus = \"" + emu::StatusName(Status) + "\"\n";
}

std::string FaultEntries(const SweepRow &Row) {
  return FaultEntry(*Row.Point, Row.Status) + (Row.Second ? FaultEntry(*Row.Second, Row.SecondStatus) : "");
}

void PrintSweep(std::ostream &Out, const SweepHeader &Header, const std::vector<SweepScenario> &Scenarios,
                const std::vector<SweepRow> &Rows) {
  std::vector<size_t> Failing;
  for (size_t Index = 0; Index < Rows.size(); Index++) {
    if (!Rows[Index].Judged.Passed) {
      Failing.push_back(Index + 1);
    }
  }
  std::string Verdict;
  if (!Header.Interrupted.empty()) {
    Verdict = "interrupted by " + Header.Interrupted + " (exit status " + std::to_string(Header.InterruptedStatus) + "): " +
              std::to_string(Rows.size()) + " of " + std::to_string(Header.Planned) +
              " boots planned so far ended, " + std::to_string(Failing.size()) + " of them FAILED";
  } else if (Failing.empty()) {
    Verdict = "all " + std::to_string(Rows.size()) + " boots passed (exit status 0)";
  } else {
    Verdict = std::to_string(Failing.size()) + " of " + std::to_string(Rows.size()) + " boots FAILED (exit status 1):";
    for (size_t Each = 0; Each < Failing.size() && Each < 12; Each++) {
      Verdict += (Each == 0 ? " #" : ", #") + std::to_string(Failing[Each]);
    }
    Verdict += Failing.size() > 12 ? ", ... (details below the table)" : " (details below the table)";
  }
  Item(Out, "Verdict", Verdict);
  Item(Out, "Driver", Header.Driver);
  for (const auto &Scenario : Scenarios) {
    Item(Out, "Scenario", Scenario.Name + " (board " + Scenario.Board + "): " + Scenario.What + "; " +
                              std::to_string(Scenario.Calls) + " driver calls, " + std::to_string(Scenario.Failable) +
                              " of services that answer a status");
  }

  // The scenario is a line of its own above its rows, not a column: the
  // widest rows (a clean-up's failure after the call it follows, in a
  // scenario of a long name) then keep within the report's 100 columns.
  const std::vector<std::string> Heads = {"#", "result", "image", "call", "status"};
  std::vector<size_t> Width(Heads.size());
  std::transform(Heads.begin(), Heads.end(), Width.begin(), [](const std::string &Head) { return Head.size(); });
  for (size_t Index = 0; Index < Rows.size(); Index++) {
    const auto Row = Cells(Index + 1, Rows[Index]);
    for (size_t Column = 0; Column < Row.size(); Column++) {
      Width[Column] = std::max(Width[Column], Row[Column].size());
    }
  }
  auto Line = [&](const std::vector<std::string> &Row) {
    std::string Text = std::string(Width[0] - Row[0].size(), ' ') + Row[0];  // numbers to the right
    for (size_t Column = 1; Column < Row.size(); Column++) {
      Text += "  " + (Column + 1 == Row.size() ? Row[Column] : Padded(Row[Column], Width[Column]));
    }
    return Text;
  };
  Out << '\n' << Line(Heads) << '\n';
  std::optional<size_t> Shown;  // the scenario of the rows printed last
  for (size_t Index = 0; Index < Rows.size(); Index++) {
    if (!Header.FailuresOnly || !Rows[Index].Judged.Passed) {
      if (Shown != Rows[Index].Scenario) {
        Shown = Rows[Index].Scenario;
        Out << "scenario " << fv::Printable(Scenarios[*Shown].Name) << '\n';
      }
      Out << Line(Cells(Index + 1, Rows[Index])) << '\n';
    }
  }

  for (size_t Number : Failing) {
    const SweepRow &Row = Rows[Number - 1];
    const SweepScenario &Scenario = Scenarios[Row.Scenario];
    Out << '\n';
    Item(Out, "FAIL #" + std::to_string(Number), Described(Row, Scenario));
    Item(Out, "came to", Row.Outcome);
    for (size_t Each = 0; Each < Row.Judged.Why.size(); Each++) {
      Item(Out, Each == 0 ? "broke" : "", Row.Judged.Why[Each]);
    }
    PrintReproduction(Out, Number, Row, Scenario, Header);
  }
  const size_t Passed = Rows.size() - Failing.size();
  Out << (Failing.empty() ? "" : "\n") << Passed << " passed, " << Failing.size() << " failed"
      << (Header.Interrupted.empty() ? "" : ", interrupted by " + Header.Interrupted) << '\n';
}

}  // namespace dpdsweep
