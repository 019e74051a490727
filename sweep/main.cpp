// dpd-sweep: every service call the driver makes, failed with each answer
// the firmware may give it, and each clean-up call that follows a failure
// failed with it, in each scenario (FaultSweep.h). It prints one row per
// boot (scenario, service, occurrence, status, result, verdict) and last "N
// passed, N failed"; it exits 0 when every boot passed, 1 when one did not,
// and 2 for a bad argument or board.
#include "FaultSweep.h"
#include "Guids.h"
#include "Isolated.h"
#include "firmware/ServiceStatuses.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <thread>

namespace {

using dpdsweep::Json;

struct Planned {
  dpdsweep::Scenario Scenario;
  dpdsim::BoardFile Board;
};

// One boot of the sweep: a scenario's boot without faults, with one failed
// call, or with a failed call and a clean-up call that follows it.
struct Job {
  size_t Scenario = 0;
  std::vector<dpdsweep::CallPoint> Points;
  std::vector<EFI_STATUS> Statuses;
};

std::vector<dpdsweep::Fault> FaultsOf(const Job &Each) {
  std::vector<dpdsweep::Fault> Faults;
  for (size_t Index = 0; Index < Each.Points.size(); Index++) {
    const auto &Point = Each.Points[Index];
    Faults.push_back({Point.Id, Point.Occurrence, Each.Statuses[Index], Point.Image});
  }
  return Faults;
}

std::string Ordinal(uint32_t Number) {
  const char *Suffix = (Number % 100 >= 11 && Number % 100 <= 13) ? "th"
                       : Number % 10 == 1                         ? "st"
                       : Number % 10 == 2                         ? "nd"
                       : Number % 10 == 3                         ? "rd"
                                                                  : "th";
  return std::to_string(Number) + Suffix;
}

struct Row {
  std::string Scenario, Service, Occurrence, Status, Result, Verdict;
  bool Passed = true;
};

void Print(const std::vector<Row> &Rows, bool FailuresOnly) {
  size_t Width[4] = {8, 7, 10, 6};
  for (const auto &Each : Rows) {
    Width[0] = std::max(Width[0], Each.Scenario.size());
    Width[1] = std::max(Width[1], Each.Service.size());
    Width[2] = std::max(Width[2], Each.Occurrence.size());
    Width[3] = std::max(Width[3], Each.Status.size());
  }
  auto Cell = [](const std::string &Text, size_t Size) { return Text + std::string(Size - Text.size() + 2, ' '); };
  std::cout << Cell("scenario", Width[0]) << Cell("service", Width[1]) << Cell("occurrence", Width[2])
            << Cell("status", Width[3]) << "result  |  verdict\n";
  for (const auto &Each : Rows) {
    if (FailuresOnly && Each.Passed) {
      continue;
    }
    std::cout << Cell(Each.Scenario, Width[0]) << Cell(Each.Service, Width[1]) << Cell(Each.Occurrence, Width[2])
              << Cell(Each.Status, Width[3]) << Each.Result << "  |  " << Each.Verdict << "\n";
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  CLI::App App{"Fails every service call the driver makes, one at a time, with each status that the "
               "UEFI or PI specification lists for the service, and judges each boot"};
  std::vector<std::string> Chosen;
  std::vector<std::string> Boards;
  unsigned Jobs = std::max(1u, std::thread::hardware_concurrency());
  unsigned Seconds = 60;
  bool List = false;
  bool FailuresOnly = false;
  App.add_option("--scenario", Chosen, "A scenario to sweep (--list names them); every one when none is given");
  App.add_option("--board", Boards, "A board file (or an example board's name) to sweep as a scenario of its own");
  App.add_option("--jobs", Jobs, "Boots at a time, each in a process of its own")->check(CLI::Range(1u, 256u));
  App.add_option("--time-limit", Seconds, "Seconds a boot may take before it counts as hung")
      ->check(CLI::Range(1u, 3600u));
  App.add_flag("--list", List, "List the scenarios and exit");
  App.add_flag("--failures-only", FailuresOnly, "Print only the rows that failed, and the last line");
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    const int Status = App.exit(Error);
    return Status == 0 ? 0 : 2;
  }
  if (List) {
    for (const auto &Each : dpdsweep::Scenarios()) {
      std::cout << Each.Name << "  (board " << Each.Board << "): " << Each.What << "\n";
    }
    return 0;
  }

  std::vector<Planned> Plan;
  try {
    for (const auto &Each : dpdsweep::Scenarios()) {
      if (Chosen.empty() && !Boards.empty()) {
        break;
      }
      if (Chosen.empty() || std::find(Chosen.begin(), Chosen.end(), Each.Name) != Chosen.end()) {
        Plan.push_back({Each, dpdsim::ResolveBoard(Each.Board)});
      }
    }
    for (const auto &Name : Chosen) {
      const auto &All = dpdsweep::Scenarios();
      if (std::none_of(All.begin(), All.end(), [&Name](const auto &Each) { return Each.Name == Name; })) {
        std::cerr << "dpd-sweep: --scenario " << Name << ": no such scenario (--list names them)\n";
        return 2;
      }
    }
    for (const auto &Board : Boards) {
      dpdsim::BoardFile File = dpdsim::ResolveBoard(Board);
      Plan.push_back({{File.Name, Board, File.Description}, std::move(File)});
    }
  } catch (const std::exception &Error) {
    std::cerr << "dpd-sweep: " << Error.what() << "\n";
    return 2;
  }

  // The boots without faults list the calls; the boots with one failed call
  // list the clean-up calls that follow it.
  std::vector<Job> Planned;
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    Planned.push_back({Each, {}, {}});
  }
  std::vector<dpdsweep::Outcome> Runs;
  auto RunAll = [&](size_t From) {
    Runs.resize(Planned.size());
    dpdsweep::RunIsolated(
        Planned.size() - From,
        [&](size_t Index) {
          const Job &Each = Planned[From + Index];
          return dpdsweep::RunBoard(Plan[Each.Scenario].Board, FaultsOf(Each));
        },
        Jobs, Seconds, [&](size_t Index, dpdsweep::Outcome Run) { Runs[From + Index] = std::move(Run); });
  };
  RunAll(0);
  const size_t Singles = Planned.size();
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    const auto Calls = Runs[Each].Summary ? dpdsweep::CallsOf(*Runs[Each].Summary) : std::vector<dpdsweep::CallPoint>{};
    size_t Failable = 0;
    for (const auto &Point : Calls) {
      const auto Statuses = dpdsweep::Answers(Point.Id);
      Failable += Statuses.empty() ? 0 : 1;
      for (EFI_STATUS Status : Statuses) {
        Planned.push_back({Each, {Point}, {Status}});
      }
    }
    std::cout << "# " << Plan[Each].Scenario.Name << " (board " << Plan[Each].Scenario.Board
              << "): " << Plan[Each].Scenario.What << "; " << Calls.size() << " driver calls, " << Failable
              << " of services that answer a status\n";
  }
  RunAll(Singles);
  const size_t Pairs = Planned.size();
  for (size_t Index = Singles; Index < Pairs; Index++) {
    if (!Runs[Index].Summary) {
      continue;
    }
    const Job First = Planned[Index];
    for (const auto &CleanUp : dpdsweep::CallsOf(*Runs[Index].Summary)) {
      for (EFI_STATUS Status : dpdsweep::Answers(CleanUp.Id)) {
        Planned.push_back({First.Scenario, {First.Points[0], CleanUp}, {First.Statuses[0], Status}});
      }
    }
  }
  RunAll(Pairs);

  std::vector<Row> Rows;
  size_t Passed = 0;
  size_t Failed = 0;
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    for (size_t Index = 0; Index < Planned.size(); Index++) {
      const Job &Run = Planned[Index];
      if (Run.Scenario != Each) {
        continue;
      }
      const dpdsweep::Outcome &Outcome = Runs[Index];
      Row Made{Plan[Each].Scenario.Name, "(none)", "-", "-", "", "", true};
      for (size_t Fault = 0; Fault < Run.Points.size(); Fault++) {
        const auto &Point = Run.Points[Fault];
        const std::string Then = Fault == 0 ? "" : " then ";
        Made.Service = (Fault == 0 ? "" : Made.Service + Then) + std::string(emu::NameOf(Point.Id));
        Made.Occurrence = (Fault == 0 ? "" : Made.Occurrence + Then) + Ordinal(Point.Occurrence) + " of " +
                          Point.ImageName + ", " + Point.Phase + (Fault == 0 ? ", " + dpdsweep::RoleName(Point.Role) : "");
        Made.Status = (Fault == 0 ? "" : Made.Status + Then) + emu::StatusName(Run.Statuses[Fault]);
      }
      if (!Outcome.Summary) {
        Made.Passed = false;
        Made.Result = Outcome.Stopped.empty() ? "no outcome" : Outcome.Stopped;
        Made.Verdict = "FAIL: " + Made.Result;
      } else {
        const Json &Boot = *Outcome.Summary;
        Made.Passed = Boot["passed"].get<bool>();
        Made.Result = Boot["result"].get<std::string>();
        Made.Verdict = Made.Passed ? "pass" : "FAIL";
        for (size_t Why = 0; Why < Boot["why"].size(); Why++) {
          Made.Verdict += (Why == 0 ? ": " : "; ") + Boot["why"][Why].get<std::string>();
        }
      }
      (Made.Passed ? Passed : Failed)++;
      Rows.push_back(std::move(Made));
    }
  }
  Print(Rows, FailuresOnly);
  std::cout << Passed << " passed, " << Failed << " failed\n";
  return Failed == 0 ? 0 : 1;
}
