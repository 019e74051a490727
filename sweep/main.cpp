// dpd-sweep: every service call the driver makes, failed with each answer
// the firmware may give it, and each clean-up call that follows a failure
// failed with it, in each scenario (FaultSweep.h). It prints the verdict
// first, one narrow row per boot, the details of each that failed with how
// to reproduce it alone in dpd-sim (SweepReport.h), and last "N passed, N
// failed"; it exits 0 when every boot passed, 1 when one did not, and 2 for
// a bad argument or board.
#include "CommandLine.h"
#include "FaultSweep.h"
#include "Guids.h"
#include "Isolated.h"
#include "Sha256.h"
#include "SweepReport.h"
#include "firmware/ServiceStatuses.h"
#include "fv/FileIo.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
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
  size_t First = 0;  // a pair's: the job that failed its first call alone
  dpdsweep::SweepRow::Pair Second = dpdsweep::SweepRow::Pair::CleanUp;
};

std::vector<dpdsweep::Fault> FaultsOf(const Job &Each) {
  std::vector<dpdsweep::Fault> Faults;
  for (size_t Index = 0; Index < Each.Points.size(); Index++) {
    const auto &Point = Each.Points[Index];
    Faults.push_back({Point.Id, Point.Occurrence, Each.Statuses[Index], Point.Image});
  }
  return Faults;
}

// How to run dpd-sim: the one built beside this dpd-sweep, on the image the
// sweep boots when it was given one.
std::string Simulator(const std::string &ImagePath) {
  namespace fs = std::filesystem;
  std::error_code Error;
  const fs::path Beside = fs::read_symlink("/proc/self/exe", Error).parent_path().parent_path() / "sim" / "dpd-sim";
  std::string Command = !Error && fs::exists(Beside, Error) ? Beside.string() : "dpd-sim";
  if (!ImagePath.empty()) {
    Command += " --image " + fs::absolute(ImagePath, Error).string();
  }
  return Command;
}

// A boot's request to the child that runs it: the scenario's number, then
// each fault as service, occurrence, status and image.
std::string RequestOf(const Job &Each) {
  std::string Text = std::to_string(Each.Scenario);
  for (const auto &Fault : FaultsOf(Each)) {
    Text += ' ' + std::to_string(static_cast<int>(Fault.Id)) + ',' + std::to_string(Fault.Occurrence) + ',' +
            std::to_string(Fault.Status) + ',' + std::to_string(Fault.Image);
  }
  return Text;
}

std::pair<size_t, std::vector<dpdsweep::Fault>> ParseRequest(const std::string &Text) {
  std::istringstream In(Text);
  size_t Scenario = 0;
  In >> Scenario;
  std::vector<dpdsweep::Fault> Faults;
  int Id = 0;
  char Comma = 0;
  dpdsweep::Fault Each;
  while (In >> Id >> Comma >> Each.Occurrence >> Comma >> Each.Status >> Comma >> Each.Image) {
    Each.Id = static_cast<emu::Service>(Id);
    Faults.push_back(Each);
  }
  return {Scenario, Faults};
}

}  // namespace

static int Main(int Argc, char **Argv) {
  CLI::App App{"Fails every service call the driver makes, one at a time, with each status that the "
               "UEFI or PI specification lists for the service, and judges each boot"};
  App.footer("Exit status: 0 when every boot passed, 1 when one failed (a FAIL row), 2 for a bad argument, a board\n"
             "that cannot be read, a board given to --board with [[faults]] of its own (refused: the sweep injects\n"
             "each fault itself), or a boot without faults that could not be run (a host image that will not load); 130 or 143 when SIGINT\n"
             "or SIGTERM ended the sweep (every boot under way ended, the table of those that had ended printed).");
  std::vector<std::string> Chosen;
  std::vector<std::string> Boards;
  // Half the machine: the sweep shares it with the builds and tests of others.
  unsigned Jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  unsigned Seconds = 60;
  bool List = false;
  bool FailuresOnly = false;
  std::string ImagePath;
  App.add_option("--scenario", Chosen, "A scenario to sweep (--list names them); every one when none is given");
  App.add_option("--board", Boards,
                 "A board file (or an example board's name) to sweep as a scenario of its own; a board with "
                 "[[faults]] of its own is refused");
  App.add_option("--jobs", Jobs, "Boots at a time, each in a process of its own (default: half the processors, at least 1)")
      ->check(dpdsim::WholeNumber(1, 256));
  App.add_option("--time-limit", Seconds, "Seconds a boot may take before it counts as hung (default: 60)")
      ->check(dpdsim::WholeNumber(1, 3600));
  App.add_option("--image", ImagePath,
                 "The driver image to sweep: a DisplayPolicyDxe.efi, run natively, or a host image (default: this "
                 "build's host image)")
      ->type_name("FILE");
  App.add_flag("--list", List, "List the scenarios and exit");
  App.add_flag("--failures-only", FailuresOnly, "Print only the rows that failed, and the last line");
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    const int Status = App.exit(Error);
    return Status == 0 ? 0 : 2;
  }
  for (const auto &Name : Chosen) {
    const auto &All = dpdsweep::Scenarios();
    if (std::none_of(All.begin(), All.end(), [&Name](const auto &Each) { return Each.Name == Name; })) {
      std::cerr << "dpd-sweep: --scenario " << Name << ": no such scenario (--list names them)\n";
      return 2;
    }
  }
  if (List) {
    for (const auto &Each : dpdsweep::Scenarios()) {
      std::cout << Each.Name << "  (board " << Each.Board << "): " << Each.What << "\n";
    }
    return 0;
  }

  std::vector<Planned> Plan;
  emu::DriverImage *Driver = nullptr;
  try {
    // Read in this process, before any boot is forked, so that each child
    // has it and a bad file stops the sweep at once.
    Driver = ImagePath.empty() ? &emu::SelectedDriverImage() : &emu::OpenDriverImage(ImagePath);
    for (const auto &Each : dpdsweep::Scenarios()) {
      if (Chosen.empty() && !Boards.empty()) {
        break;
      }
      if (Chosen.empty() || std::find(Chosen.begin(), Chosen.end(), Each.Name) != Chosen.end()) {
        Plan.push_back({Each, dpdsweep::ScenarioBoard(Each.Board)});
      }
    }
    for (const auto &Board : Boards) {
      dpdsim::BoardFile File = dpdsim::ResolveBoard(Board);
      // The sweep fails one call at a time against a boot without faults:
      // a board's own faults would be in every boot, the baseline's too.
      if (!File.Faults.empty()) {
        std::cerr << "dpd-sweep: --board " << Board << ": the board has " << File.Faults.size()
                  << " fault(s) of its own ([[faults]]); the sweep fails each call itself: give a board without "
                     "[[faults]]\n";
        return 2;
      }
      Plan.push_back({{File.Name, Board, File.Description}, std::move(File)});
    }
  } catch (const emu::ImageFileError &Error) {
    std::cerr << "dpd-sweep: --image " << Error.what() << "\n";
    return 2;
  } catch (const std::exception &Error) {
    std::cerr << "dpd-sweep: " << Error.what() << "\n";
    return 2;
  }
  dpdsweep::SweepHeader Header;
  Header.Driver = Driver->Name() + " (" + (Driver->Native() ? "firmware image, run natively" : "host image") +
                  "), SHA-256 " + emu::Sha256Hex(Driver->FileBytes());
  Header.Simulator = Simulator(ImagePath);
  Header.FailuresOnly = FailuresOnly;

  // The boots without faults list the calls; the boots with one failed call
  // the clean-up calls that follow it.
  std::vector<Job> Planned;
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    Planned.push_back({Each, {}, {}, 0});
  }
  size_t MostImages = 1;
  for (const auto &Each : Plan) {
    MostImages = std::max(MostImages, Each.Board.Images.size());
  }
  std::optional<dpdsweep::IsolatedBoots> Boots;
  try {
    Boots.emplace([&Plan, Driver](const std::string &Request) {
      const auto [Scenario, Faults] = ParseRequest(Request);
      return dpdsweep::RunBoard(Plan.at(Scenario).Board, Faults, *Driver);
    }, Jobs, Seconds, Driver, static_cast<unsigned>(MostImages));
  } catch (const std::exception &Error) {
    std::cerr << "dpd-sweep: " << Error.what() << "\n";
    return 2;
  }
  std::vector<dpdsweep::Outcome> Runs;
  std::vector<bool> Ran;
  // The jobs from From on; false when an interruption ended them.
  auto RunFrom = [&](size_t From) {
    Runs.resize(Planned.size());
    Ran.resize(Planned.size());
    std::vector<std::string> Requests;
    for (size_t Index = From; Index < Planned.size(); Index++) {
      Requests.push_back(RequestOf(Planned[Index]));
    }
    return Boots->Run(Requests, [&](size_t Index, dpdsweep::Outcome Run) {
      Runs[From + Index] = std::move(Run);
      Ran[From + Index] = true;
    });
  };
  bool Whole = RunFrom(0);

  // A boot without faults that could not be run (a host image that will
  // not load, say) is the input's fault, not the driver's.
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    if (Runs[Each].Stopped.starts_with("error: ")) {
      std::cerr << "dpd-sweep: " << Plan[Each].Scenario.Name << " (board " << Plan[Each].Scenario.Board
                << "): " << Runs[Each].Stopped << "\n";
      return 2;
    }
  }

  std::vector<dpdsweep::SweepScenario> Scenarios;
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    const auto Calls = Runs[Each].Summary ? dpdsweep::CallsOf(*Runs[Each].Summary) : std::vector<dpdsweep::CallPoint>{};
    size_t Failable = 0;
    for (const auto &Point : Calls) {
      if (Plan[Each].Scenario.SmmCallsOnly && !Plan[Each].Board.Images.at(Point.ImageIndex - 1).Smm) {
        continue;
      }
      const auto Statuses = dpdsweep::Answers(Point.Id);
      Failable += Statuses.empty() ? 0 : 1;
      for (EFI_STATUS Status : Statuses) {
        Planned.push_back({Each, {Point}, {Status}, 0});
      }
    }
    const dpdsim::BoardFile &Board = Plan[Each].Board;
    const bool NamesFiles = std::any_of(Board.Volumes.begin(), Board.Volumes.end(), [](const dpdsim::VolumeSpec &Volume) {
      return !Volume.Path.empty() || !Volume.Files.empty();
    });
    Scenarios.push_back({Plan[Each].Scenario.Name, Plan[Each].Scenario.Board, Board.Path, Plan[Each].Scenario.What,
                         NamesFiles, Calls.size(), Failable});
  }
  const size_t Singles = Plan.size();
  Whole = Whole && RunFrom(Singles);
  const size_t Pairs = Planned.size();
  // Each failure with each clean-up that follows it, and each refusal or lie
  // in a start-up routine with each call after it whose failure sends the
  // entry to its tear-down: the first changes the path the tear-down takes.
  for (size_t Index = Singles; Whole && Index < Pairs; Index++) {
    if (!Runs[Index].Summary) {
      continue;
    }
    const Job First = Planned[Index];
    for (const auto &Second : dpdsweep::SecondFaults(First.Points[0], *Runs[Index].Summary)) {
      Planned.push_back({First.Scenario, {First.Points[0], Second.Point}, {First.Statuses[0], Second.Status}, Index,
                         Second.TearDown ? dpdsweep::SweepRow::Pair::TearDown : dpdsweep::SweepRow::Pair::CleanUp});
    }
  }
  Whole = Whole && RunFrom(Pairs);
  Runs.resize(Planned.size());
  Ran.resize(Planned.size());

  // Each scenario's boot without faults, its single faults, then its pairs,
  // each pair naming the row of its first fault; after an interruption, the
  // boots that ended.
  std::vector<dpdsweep::SweepRow> Rows;
  std::vector<size_t> RowOf(Planned.size(), 0);
  for (size_t Each = 0; Each < Plan.size(); Each++) {
    for (size_t Index = 0; Index < Planned.size(); Index++) {
      const Job &Run = Planned[Index];
      if (Run.Scenario != Each || !Ran[Index]) {
        continue;
      }
      dpdsweep::SweepRow Row;
      Row.Scenario = Each;
      if (!Run.Points.empty()) {
        Row.Point = Run.Points[0];
        Row.Status = Run.Statuses[0];
      }
      if (Run.Points.size() > 1) {
        Row.After = RowOf[Run.First];
        Row.Second = Run.Points[1];
        Row.SecondStatus = Run.Statuses[1];
        Row.SecondIs = Run.Second;
      }
      Row.Outcome = dpdsweep::DescribeOutcome(Runs[Index]);
      Row.Judged = dpdsweep::VerdictOf(Runs[Index]);
      Rows.push_back(std::move(Row));
      RowOf[Index] = Rows.size();
    }
  }
  const int Signal = Boots->Interruption();
  if (!Whole) {
    Header.Interrupted = Signal == SIGTERM ? "SIGTERM" : "SIGINT";
    Header.InterruptedStatus = dpdsim::InterruptedStatus(Signal);
    Header.Planned = Planned.size();
  }
  dpdsweep::PrintSweep(std::cout, Header, Scenarios, Rows);
  if (!Whole) {
    return dpdsim::InterruptedStatus(Signal);
  }
  const bool AllPassed =
      std::all_of(Rows.begin(), Rows.end(), [](const dpdsweep::SweepRow &Row) { return Row.Judged.Passed; });
  return AllPassed ? 0 : 1;
}

int main(int Argc, char **Argv) {
  fv::StandardOutput Output;
  return Output.Finish("dpd-sweep", Main(Argc, Argv));
}
