// The simulator for integrators: boots a board described in a board file
// (or one of the example boards by name) with the driver and reports what
// the driver left the platform with, the verdict first. With --calls it
// prints instead the driver's own boot service calls and what its entry
// left, in the lines the real-firmware runs write (DriverCalls.h).
#include "BoardFile.h"
#include "ChildProcess.h"
#include "CommandLine.h"
#include "DriverCalls.h"
#include "Names.h"
#include "Report.h"
#include "Session.h"
#include "Summary.h"
#include "TextReport.h"
#include "TimeLimit.h"
#include "TraceEvents.h"
#include "fv/FileIo.h"
#include "fv/TerminalText.h"
#include "loader/ImageSlot.h"

#include <CLI/CLI.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string Board;
  std::string BoardOption;
  std::string BootMode;
  std::vector<std::string> Volumes;
  std::string Timeline;
  std::string Image;
  bool ListBoards = false;
  bool Quiet = false;
  bool Detail = false;
  bool Trace = false;
  bool Json = false;
  bool Calls = false;
  bool Stable = false;
  bool HostImage = false;
  unsigned Seconds = 120;
};

constexpr const char *Footer = R"(A BOARD is a board file (*.toml, docs/boards.md), - for one on standard
input, or the name of one in the boards folder (--list-boards). Its phases
run in order: each image is loaded and started, then the simulator plays the
graphics output driver; calls the report labels "platform" are the
simulator's own, in the part it plays. Inputs are regular files of at most
1 MiB (a board file) or 64 MiB (an image).

Exit status: 0 when the emulator recorded no driver defect, 1 when it did
(a firmware rule broken, memory left behind that no refusal explains) or the
driver's code crashed, tripped a sanitizer or hung ("DRIVER CRASHED in phase
X", with the report of the phases before it), 2 for a bad argument, an
unreadable or malformed file (the message names it), or a board beyond the
simulator's limits (one it refuses, or whose boot ran out of time in the
simulator's own code rather than the driver's), 3 when dpd-sim's own judge
or report failed on what the boot left ("JUDGE CRASHED after phase X": a
fault of dpd-sim, no verdict on the driver), 130 or 143 when SIGINT or
SIGTERM ended the boot (the phase it was in is said; no verdict).

The boot runs in a child process of its own, so that nothing the driver or
the board's answers do can end dpd-sim without a report.

A board whose volumes hold the driver's own file (83119911-FE2D-49EB-82BB-
92B6A6F13A83, as --fv of a flash image made with fwimage insert) boots the
image that file holds, run natively with its privileged instructions and
register accesses carried out on the emulated machine; the report's Driver
line says which image ran and why. Elsewhere, or with --host-image, this
build's host image runs. --image FILE boots FILE instead of either: a
DisplayPolicyDxe.efi (either form) built from these sources, or another host
build of the driver. The environment variable DPD_HOST_IMAGE names another
host build as well.)";

// A bad command line: the message, and where the options are explained.
int Fail(const std::string &Message) {
  std::cerr << "dpd-sim: " << fv::PrintableLines(Message) << "\nRun dpd-sim --help for the options.\n";
  return 2;
}

// A file or board that cannot be used: the message alone, which names it.
int Refuse(const std::string &Message) {
  std::cerr << "dpd-sim: " << fv::PrintableLines(Message) << '\n';
  return 2;
}

// One board a line: its name in a column as wide as the longest, its
// description wrapped beside it.
int ListBoards() {
  const auto Names = dpdsim::BuiltinBoardNames();
  std::cout << fv::Printable("Boards in " + dpdsim::BoardsDirectory() + ":") << '\n';
  size_t Width = 0;
  for (const auto &Name : Names) {
    Width = std::max(Width, dpdsim::Columns(fv::Printable(Name)));
  }
  for (const auto &Name : Names) {
    std::string About;
    try {
      About = dpdsim::ResolveBoard(Name).Description;
    } catch (const dpdsim::InputError &Error) {
      About = std::string("(unreadable: ") + Error.what() + ")";
    }
    const std::string Shown = fv::Printable(Name);
    const std::string Lead = "  " + Shown + std::string(Width - dpdsim::Columns(Shown) + 2, ' ');
    for (const auto &Line : dpdsim::WrapText(Lead, About, Width + 4)) {
      std::cout << Line << '\n';
    }
  }
  return 0;
}

// The board the options name, with the options that replace parts of it.
// Read in the parent, so that a board on standard input is read once and
// every child boots the same board.
dpdsim::BoardFile ChosenBoard(const Options &Given) {
  const std::string Name = !Given.BoardOption.empty() ? Given.BoardOption : !Given.Board.empty() ? Given.Board : "default";
  dpdsim::BoardFile Board = dpdsim::ResolveBoard(Name);
  if (!Given.BootMode.empty()) {
    Board.Config.BootMode = *dpdsim::ParseBootMode(Given.BootMode);
  }
  if (!Given.Volumes.empty()) {
    Board.Volumes.clear();
    for (const auto &Path : Given.Volumes) {
      dpdsim::VolumeSpec Volume;
      Volume.From = dpdsim::VolumeSpec::Source::Image;
      Volume.Path = Path;
      Volume.Label = fv::InputName(Path, fv::ImageInput);
      Volume.Origin = "--fv";
      Board.Volumes.push_back(Volume);
    }
  }
  return Board;
}

// Where the child is, for the parent to tell if the boot never ends: "N
// NAME" while phase N (from 0) runs, or "set-up", or "report". Kept in
// memory the parent shares with its children: a file written before each
// phase made the phases cost a disk write each.
class PhaseMark {
 public:
  PhaseMark() {
    void *Shared = ::mmap(nullptr, sizeof(Mark), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (Shared == MAP_FAILED) {
      throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    }
    Mark_ = static_cast<Mark *>(Shared);
  }
  ~PhaseMark() { ::munmap(Mark_, sizeof(Mark)); }
  PhaseMark(const PhaseMark &) = delete;
  PhaseMark &operator=(const PhaseMark &) = delete;

  void Set(std::string_view Text) {
    Mark_->Length.store(0);
    const size_t Length = std::min(Text.size(), sizeof(Mark_->Text));
    std::memcpy(Mark_->Text, Text.data(), Length);
    Mark_->Length.store(Length);
  }
  std::string Get() const { return std::string(Mark_->Text, Mark_->Length.load()); }

 private:
  struct Mark {
    std::atomic<size_t> Length;
    char Text[248];
  };
  Mark *Mark_ = nullptr;
};

PhaseMark *Marks = nullptr;  // the parent's, made before the first child

void MarkPhase(std::string_view Mark) { Marks->Set(Mark); }

// The boot, in the child. Phases: how many of the board's to run (all, or
// those before the one a first run stopped in); with fewer than all, the
// JSON report of them is the output.
int Run(const Options &Given, dpdsim::BoardFile Board, size_t Phases,
        dpdsim::TimeLimit &Limit) {
  const bool Rerun = Phases < Board.Phases.size();
  MarkPhase("set-up");
  const bool SmmLoad = std::any_of(Board.Images.begin(), Board.Images.end(), [](const auto &Image) { return Image.Smm; });
  dpdsim::DriverChoice Choice;
  if (!Given.Image.empty()) {
    Choice = {&emu::OpenDriverImage(Given.Image), "given with --image"};
  } else if (Given.HostImage) {
    Choice = {&emu::DriverHostImage(), "this build's host image, asked for with --host-image"};
  }
  dpdsim::Session Boot(std::move(Board), Choice);
  Limit.Watch(&Boot.Platform().Firmware());
  struct Unwatch {
    dpdsim::TimeLimit &Limit;
    ~Unwatch() { Limit.Watch(nullptr); }
  } Unwatching{Limit};
  if (Given.Calls) {
    MarkPhase("load:1");
  }
  if (Given.Calls && SmmLoad) {
    return dpdsim::RunSmmLoads(Boot);
  }
  if (Given.Calls) {
    emu::LoadedImage &Image = Boot.LoadImage(1);
    const dpdsim::ImageRun &Run = Boot.Images[0];
    return dpdsim::RunDriverCalls(Boot.Platform(), Image,
                                  Run.SourceVolume != 0 ? Boot.Volumes[Run.SourceVolume - 1].Protocol : nullptr);
  }
  for (size_t Index = 0; Index < Phases; Index++) {
    const dpdsim::PhaseStep &Step = Boot.Board().Phases[Index];
    MarkPhase(std::to_string(Index) + " " + Step.Name());
    Boot.RunPhase(Step);
  }
  MarkPhase("report");
  const dpdsim::Json Report = dpdsim::BuildReport(Boot, {.Detail = Given.Detail, .Stable = Given.Stable});
  if (Rerun) {
    std::cout << dpdsim::JsonText(Report) << '\n';
    return 0;
  }
  if (!Given.Timeline.empty()) {
    dpdsim::WriteTimeline(Given.Timeline, Boot, Given.Stable);
  }
  if (Given.Json) {
    std::cout << dpdsim::JsonText(Report, 2) << '\n';
  } else {
    dpdsim::PrintReport(std::cout, Report, Given.Quiet || Given.Trace);
    if (Given.Trace) {
      dpdsim::PrintTrace(std::cout, Boot, Given.Stable);
    }
  }
  return dpdsim::ExitStatus(Report);
}

// The boot, in the child: its exit status, with a refused input's message.
int Guarded(const Options &Given, const dpdsim::BoardFile &Board, dpdsim::ChildChannel &Channel, size_t Phases) {
  dpdsim::TimeLimit Limit(Given.Seconds, Channel);
  try {
    return Run(Given, Board, Phases, Limit);
  } catch (const dpdsim::InputError &Error) {
    return Refuse(Error.what());
  } catch (const emu::ImageFileError &Error) {
    // The image asked for, DPD_DRIVER_IMAGE's or the host image (DPD_HOST_IMAGE's).
    return Refuse((!Given.Image.empty() ? std::string("--image ") : std::string("driver image ")) + Error.what());
  } catch (const std::exception &Error) {
    // The platform refuses what it cannot model (a host image that will not
    // load, say); that is the input's fault, never a reason to abort.
    std::cerr << "dpd-sim: " << fv::PrintableLines(Error.what()) << '\n';
    return 2;
  }
}

// The report of the phases before the one a boot stopped in, from a boot of
// those alone (the simulation is the same each time); none if that boot
// does not end either.
std::optional<dpdsim::Json> ReportBefore(dpdsim::IsolatedRunner &Runner, size_t Phases) {
  std::optional<dpdsim::Json> Report;
  Runner.Run({std::to_string(Phases)}, [&](size_t, const dpdsim::ChildEnd &End) {
    if (End.Finished && End.ExitStatus == 0) {
      try {
        Report = dpdsim::Json::parse(End.Output);
      } catch (const std::exception &) {
      }
    }
  });
  return Report;
}

// A boot that crashed, tripped a sanitizer or hung: the report of the phases
// that ran, the one that did not end last, and the verdict saying so. A
// boot stopped while the simulator's own code ran is the simulator's: its
// message, exit status 2.
int ReportStopped(const Options &Given, const dpdsim::BoardFile &Board, dpdsim::IsolatedRunner &Runner,
                  const dpdsim::ChildEnd &End) {
  std::cerr << fv::PrintableLines(End.Errors);
  const std::string Mark = Marks->Get();
  const bool Hung = !End.Stopped.empty() && End.Stopped.starts_with("hung");
  const bool DriverRan = dpdsim::DriverHung(End);
  const size_t Space = Mark.find(' ');
  const bool InPhase = Space != std::string::npos || Mark.starts_with("load:");
  const std::string Phase = Space != std::string::npos ? Mark.substr(Space + 1) : Mark.empty() ? "set-up" : Mark;
  // A crash while the report is built is dpd-sim's judge (or report) failing
  // on what the boot left: its own fault, never the driver's, and no verdict
  // on the driver.
  if (Mark == "report" && !Hung) {
    const std::string Last = Board.Phases.empty() ? std::string("set-up") : Board.Phases.back().Name();
    const dpdsim::Json Verdict = dpdsim::BuildVerdict(dpdsim::Json(), {Last, "judge " + End.Stopped});
    std::cout << "Verdict      " << Verdict["line"].get<std::string>() << '\n';
    return Verdict["exit_status"].get<int>();
  }
  if (!InPhase || (Hung && !DriverRan)) {
    std::cerr << "dpd-sim: the boot stopped (" << End.Stopped << ") in "
              << (InPhase ? "phase " + Phase : Phase == "report" ? std::string("the report") : std::string("the set-up"))
              << " while the simulator's own code ran, not the driver's: the board (its images, faults, phases or "
                 "volumes) is more than the simulator can boot within "
              << (Hung ? "--time-limit " + std::to_string(Given.Seconds) + " s" : std::string("its means")) << '\n';
    return 2;
  }
  const dpdsim::Crash Crashed{Phase, End.Stopped};
  std::optional<dpdsim::Json> Before;
  if (Space != std::string::npos) {
    Before = ReportBefore(Runner, std::stoul(Mark.substr(0, Space)));
  }
  if (!Before) {
    // --calls, or a boot of the phases before that did not end either: the verdict alone.
    std::cout << "Verdict      " << dpdsim::BuildVerdict(dpdsim::Json(), Crashed)["line"].get<std::string>() << '\n';
    return 1;
  }
  dpdsim::Json &Report = *Before;
  const dpdsim::PhaseKind *Kind = dpdsim::FindPhaseKind(Phase.substr(0, Phase.find(':')));
  const dpdsim::Json Now = Report["totals"]["simulated_fs"];
  if (Kind != nullptr) {
    const auto Colon = Phase.find(':');
    Report["phases"].push_back({{"name", Phase},
                                {"kind", std::string(Kind->Name)},
                                {"image", Colon != std::string::npos ? dpdsim::Json(std::stoul(Phase.substr(Colon + 1)))
                                                                     : dpdsim::Json(nullptr)},
                                {"meaning", std::string(Kind->Meaning)},
                                {"platform_plays", std::string(Kind->Role)},
                                {"start_fs", Now},
                                {"end_fs", Now},
                                {"calls", 0},
                                {"accesses", 0},
                                {"status", nullptr},
                                {"outcome", "the boot stopped in this phase (" + End.Stopped +
                                                "); its calls and accesses are not in the report"}});
  }
  // A fault of the phase that stopped may have fired in it.
  for (auto &Line : Report["board"]["lines"]) {
    std::string Text = Line.get<std::string>();
    const auto At = Text.find("NEVER FIRED: the boot made");
    if (At != std::string::npos) {
      Text.replace(At, std::string("NEVER FIRED: the boot made").size(), "not fired before the boot stopped: it had made");
      Line = Text;
    }
  }
  Report["verdict"] = dpdsim::BuildVerdict(Report["summary"], Crashed);
  if (Given.Json) {
    std::cout << dpdsim::JsonText(Report, 2) << '\n';
  } else {
    dpdsim::PrintReport(std::cout, Report, Given.Quiet || Given.Trace);
  }
  if (Given.Trace || !Given.Timeline.empty()) {
    std::cerr << "dpd-sim: the boot stopped in phase " << fv::Printable(Phase) << ": "
              << (Given.Trace ? "the trace" : "the timeline " + fv::Printable(Given.Timeline)) << " was not written\n";
  }
  return 1;
}

// SIGINT or SIGTERM ended the boot: the phase it was in and those that had
// ended before it.
int ReportInterrupted(const dpdsim::BoardFile &Board, int Signal) {
  const std::string Mark = Marks->Get();
  const size_t Space = Mark.find(' ');
  const std::string Phase = Space != std::string::npos ? Mark.substr(Space + 1) : Mark.empty() ? "set-up" : Mark;
  std::string Ended;
  const size_t Before = Space != std::string::npos ? std::stoul(Mark.substr(0, Space)) : 0;
  for (size_t Index = 0; Index < Before && Index < Board.Phases.size(); Index++) {
    Ended += (Ended.empty() ? "" : ", ") + Board.Phases[Index].Name();
  }
  const bool InPhase = Space != std::string::npos || Mark.starts_with("load:");
  std::cerr << "dpd-sim: interrupted by " << (Signal == SIGTERM ? "SIGTERM" : "SIGINT") << " in "
            << (InPhase ? "phase " + fv::Printable(Phase) : "the " + Phase) << " ("
            << (Ended.empty() ? std::string("no phase had ended") : "phases ended: " + fv::Printable(Ended))
            << "); the boot was ended, no verdict\n";
  return dpdsim::InterruptedStatus(Signal);
}

}  // namespace

static int Main(int Argc, char **Argv) {
  Options Given;
  CLI::App App("Boots the DisplayPolicyDxe driver on an emulated board and reports what it did, the verdict first.",
               "dpd-sim");
  App.footer(Footer);
  App.set_version_flag("--version", std::string("dpd-sim ") + dpdsim::Version(), "Print the version and exit");
  App.get_formatter()->column_width(28);
  auto *Positional = App.add_option("BOARD", Given.Board, "A board file (*.toml) or a board's name (default: default)")
                         ->type_name("");
  auto *BoardOption =
      App.add_option("--board", Given.BoardOption, "The same as BOARD, as an option")->type_name("FILE|NAME");
  auto *List = App.add_flag("--list-boards", Given.ListBoards, "List the boards of the boards folder and exit");
  auto *BootMode = App.add_option("--boot-mode", Given.BootMode,
                 "The boot mode in the HOB list, in place of the board's: a number (0x20) or a PI name "
                 "(BOOT_IN_RECOVERY_MODE)")
      ->type_name("MODE");
  App.add_option("--fv", Given.Volumes,
                 "A firmware volume image (made with fvbuild) or a whole flash image (as fwimage insert leaves it) "
                 "to publish in place of the board's volumes: every volume in it, nested and compressed ones too; "
                 "give it once per file, in the order the DXE core finds them")
      ->type_name("IMAGE")
      ->allow_extra_args(false);
  auto *Quiet = App.add_flag("--quiet", Given.Quiet, "The verdict and the summary alone");
  auto *Detail = App.add_flag("--detail", Given.Detail,
                              "After the phases, every service call and the hardware accesses, repeated groups folded");
  auto *Trace = App.add_flag("--trace", Given.Trace,
                             "After the summary, every service call and hardware access, one a line, unfolded");
  auto *Json = App.add_flag("--json", Given.Json,
                            "The report as JSON on standard output (docs/report.schema.json); with --detail, the calls "
                            "and accesses too");
  auto *Stable = App.add_flag("--stable,!--no-stable", Given.Stable,
                              "Host addresses by the names the boot gave them (pool#3+0x10, pages#1, smram#1, "
                              "handle#2, image#1, DisplayPolicyDxe#1!GetLidState), so that two runs of one board give "
                              "the same report byte for byte (default: on for --json when standard output is not a "
                              "terminal, off otherwise)");
  auto *Timeline = App.add_option("--timeline", Given.Timeline,
                                  "Also write the boot to FILE as Chrome trace-event JSON, for Perfetto: phases, service "
                                  "calls and hardware accesses on the simulated clock")
                       ->type_name("FILE");
  auto *ImageOption = App.add_option("--image", Given.Image,
                 "The driver image to boot: a DisplayPolicyDxe.efi, run natively, or a host image (default: the "
                 "driver's own file where the volumes hold it, else this build's host image)")
      ->type_name("FILE");
  auto *HostImage = App.add_flag("--host-image", Given.HostImage,
                                 "Boot this build's host image even where the volumes hold the driver's own file "
                                 "(whose image runs otherwise)");
  App.add_option("--time-limit", Given.Seconds, "Seconds the boot may take before it counts as hung (default: 120)")
      ->type_name("SECONDS")
      ->check(dpdsim::WholeNumber(1, 86400));
  auto *Calls = App.add_flag("--calls", Given.Calls,
                             "Only the driver's boot service calls during its entry, one GetVideoTable call and the "
                             "platform's lock (played twice when a boot-script record exists), and what the entry left "
                             "on its handles, in the lines of the real-firmware runs (realfw/); on a board that loads "
                             "the driver into SMRAM too, the board's phases and what each load left");
  // Options that cannot go together, and why.
  struct Conflict {
    CLI::Option *First;
    CLI::Option *Second;
    const char *Why;
  };
  const Conflict Conflicts[] = {
      {Positional, BoardOption, "the board is given twice"},
      {Quiet, Detail, "--quiet prints the summary alone"},
      {Quiet, Trace, "--quiet prints the summary alone"},
      {Trace, Detail, "--trace prints every call and access already"},
      {Trace, Json, "--json reports calls and accesses with --detail"},
      {ImageOption, HostImage, "each names the image to boot"},
      {Calls, Quiet, "--calls prints the driver's calls in its own lines"},
      {Calls, Detail, "--calls prints the driver's calls in its own lines"},
      {Calls, Trace, "--calls prints the driver's calls in its own lines"},
      {Calls, Json, "--calls prints the driver's calls in its own lines"},
      {Calls, Timeline, "--calls runs no phases to put on a timeline"},
      {Calls, Stable, "--calls prints the driver's calls in its own lines"},
      {List, Positional, "--list-boards boots no board"},
      {List, BoardOption, "--list-boards boots no board"},
      {List, Calls, "--list-boards boots no board"},
  };

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << App.help();
    return 0;
  } catch (const CLI::CallForVersion &Version) {
    std::cout << Version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError &Error) {
    return Fail(Error.what());
  }
  // An option given an empty value names nothing: refused, never ignored.
  const std::pair<CLI::Option *, const std::string *> Valued[] = {
      {Positional, &Given.Board}, {BoardOption, &Given.BoardOption}, {BootMode, &Given.BootMode},
      {Timeline, &Given.Timeline}, {ImageOption, &Given.Image}};
  for (const auto &[Option, Value] : Valued) {
    if (Option->count() != 0 && Value->empty()) {
      return Fail(Option->get_name() + ": the value is empty");
    }
  }
  for (const auto &Path : Given.Volumes) {
    if (Path.empty()) {
      return Fail("--fv: the value is empty");
    }
  }
  if (!Given.BootMode.empty() && !dpdsim::ParseBootMode(Given.BootMode)) {
    return Fail("--boot-mode: \"" + Given.BootMode +
                "\" is not a boot mode: give a number from 0 to 0xFFFFFFFF (decimal or 0x hexadecimal) or a PI name "
                "such as BOOT_IN_RECOVERY_MODE");
  }
  for (const auto &Pair : Conflicts) {
    if (Pair.First->count() != 0 && Pair.Second->count() != 0) {
      return Fail(Pair.First->get_name() + " and " + Pair.Second->get_name() + " cannot go together: " + Pair.Why);
    }
  }
  if (Given.ListBoards) {
    return ListBoards();
  }
  // A JSON report read by a program, or kept in a file, is kept the same
  // from run to run unless asked otherwise.
  if (Stable->count() == 0) {
    Given.Stable = Given.Json && isatty(STDOUT_FILENO) == 0;
  }
  dpdsim::BoardFile Board;
  try {
    Board = ChosenBoard(Given);
    // Standard input named as a volume is read here, once, for every child.
    if (std::find(Given.Volumes.begin(), Given.Volumes.end(), "-") != Given.Volumes.end()) {
      (void)fv::ReadInputFile("-", fv::ImageInput);
    }
  } catch (const dpdsim::InputError &Error) {
    return Refuse(Error.what());
  } catch (const fv::FileError &Error) {
    return Refuse(std::string("--fv ") + Error.what());
  }
  int Status = 2;
  try {
    PhaseMark Mark;
    Marks = &Mark;
    // The request: how many of the board's phases to run, all when empty.
    dpdsim::IsolatedRunner Runner(
        [&](const std::string &Request, dpdsim::ChildChannel &Channel) {
          return Guarded(Given, Board, Channel, Request.empty() ? Board.Phases.size() : std::stoul(Request));
        },
        1, Given.Seconds);
    dpdsim::ChildEnd Ended;
    Runner.Run({""}, [&Ended](size_t, dpdsim::ChildEnd End) { Ended = std::move(End); });
    if (Ended.Interrupted) {
      Status = ReportInterrupted(Board, Runner.Interruption());
    } else if (Ended.Finished) {
      std::cout << Ended.Output;
      std::cerr << Ended.Errors;
      Status = Ended.ExitStatus;
    } else if (Ended.FileSizeLimit) {
      std::cerr << "dpd-sim: the file-size limit stopped the boot before its report"
                << (Given.Timeline.empty() ? "" : " and the timeline " + fv::Printable(Given.Timeline))
                << " could be written whole (File too large); nothing was replaced\n";
      Status = 2;
    } else {
      Status = ReportStopped(Given, Board, Runner, Ended);
    }
    // SIGINT or SIGTERM while the phases before a stop were booted again.
    if (!Ended.Interrupted && Runner.Interruption() != 0) {
      Status = ReportInterrupted(Board, Runner.Interruption());
    }
  } catch (const std::exception &Error) {
    std::cerr << "dpd-sim: " << fv::PrintableLines(Error.what()) << '\n';
    return 2;
  }
  return Status;
}

int main(int Argc, char **Argv) {
  fv::StandardOutput Output;
  return Output.Finish("dpd-sim", Main(Argc, Argv));
}
