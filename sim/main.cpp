// The simulator for integrators: boots a board described in a board file
// (or one of the example boards by name) with the driver and reports what
// the driver left the platform with, the verdict first. With --calls it
// prints instead the driver's own boot service calls and what its entry
// left, in the lines the real-firmware runs write (DriverCalls.h).
#include "BoardFile.h"
#include "DriverCalls.h"
#include "Names.h"
#include "Report.h"
#include "Session.h"
#include "TextReport.h"
#include "TraceEvents.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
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
};

constexpr const char *Footer = R"(A BOARD is a board file (*.toml, docs/boards.md) or the name of one in the
boards folder (--list-boards). Its phases run in order: each image is loaded
and started, then the simulator plays the graphics output driver; calls the
report labels "platform" are the simulator's own, in the part it plays.

Exit status: 0 when the emulator recorded no driver defect, 1 when it did
(a firmware rule broken, memory left behind that no refusal explains),
2 for a bad argument or an unreadable or malformed file (the message names it).

--image FILE boots the image a board will carry in place of this build's
host image: a DisplayPolicyDxe.efi (either form) built from these sources,
run natively with its privileged instructions and register accesses carried
out on the emulated machine, or another host build of the driver. The
environment variable DPD_HOST_IMAGE names another host build as well.)";

int Fail(const std::string &Message) {
  std::cerr << "dpd-sim: " << Message << "\nRun dpd-sim --help for the options.\n";
  return 2;
}

int ListBoards() {
  const auto Names = dpdsim::BuiltinBoardNames();
  std::cout << "Boards in " << dpdsim::BoardsDirectory() << ":\n";
  for (const auto &Name : Names) {
    try {
      const dpdsim::BoardFile Board = dpdsim::ResolveBoard(Name);
      std::cout << "  " << Name << std::string(Name.size() < 26 ? 26 - Name.size() : 1, ' ') << Board.Description
                << '\n';
    } catch (const dpdsim::InputError &Error) {
      std::cout << "  " << Name << "  (unreadable: " << Error.what() << ")\n";
    }
  }
  return 0;
}

int Run(const Options &Given) {
  if (Given.ListBoards) {
    return ListBoards();
  }
  const std::string Name = !Given.BoardOption.empty() ? Given.BoardOption : !Given.Board.empty() ? Given.Board : "default";
  dpdsim::BoardFile Board = dpdsim::ResolveBoard(Name);
  if (!Given.BootMode.empty()) {
    const auto Mode = dpdsim::ParseBootMode(Given.BootMode);
    if (!Mode) {
      throw dpdsim::InputError("--boot-mode: \"" + Given.BootMode +
                               "\" is not a boot mode: give a number from 0 to 0xFFFFFFFF (decimal or 0x hexadecimal) "
                               "or a PI name such as BOOT_IN_RECOVERY_MODE");
    }
    Board.Config.BootMode = *Mode;
  }
  if (!Given.Volumes.empty()) {
    Board.Volumes.clear();
    for (const auto &Path : Given.Volumes) {
      dpdsim::VolumeSpec Volume;
      Volume.From = dpdsim::VolumeSpec::Source::Image;
      Volume.Path = Path;
      Volume.Label = Path;
      Volume.Origin = "--fv";
      Board.Volumes.push_back(Volume);
    }
  }

  const bool SmmLoad = std::any_of(Board.Images.begin(), Board.Images.end(), [](const auto &Image) { return Image.Smm; });
  emu::DriverImage &Driver = Given.Image.empty() ? emu::SelectedDriverImage() : emu::OpenDriverImage(Given.Image);
  dpdsim::Session Boot(std::move(Board), Driver);
  if (Given.Calls && SmmLoad) {
    return dpdsim::RunSmmLoads(Boot);
  }
  if (Given.Calls) {
    emu::LoadedImage &Image = Boot.LoadImage(1);
    const dpdsim::ImageRun &Run = Boot.Images[0];
    return dpdsim::RunDriverCalls(Boot.Platform(), Image,
                                  Run.SourceVolume != 0 ? Boot.Volumes[Run.SourceVolume - 1].Protocol : nullptr);
  }
  Boot.Run();
  const dpdsim::Json Report = dpdsim::BuildReport(Boot, {.Detail = Given.Detail});
  if (!Given.Timeline.empty()) {
    dpdsim::WriteTimeline(Given.Timeline, Boot);
  }
  if (Given.Json) {
    std::cout << Report.dump(2) << '\n';
  } else {
    dpdsim::PrintReport(std::cout, Report, Given.Quiet || Given.Trace);
    if (Given.Trace) {
      dpdsim::PrintTrace(std::cout, Boot);
    }
  }
  return dpdsim::ExitStatus(Report);
}

}  // namespace

int main(int Argc, char **Argv) {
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
  App.add_option("--boot-mode", Given.BootMode,
                 "The boot mode in the HOB list, in place of the board's: a number (0x20) or a PI name "
                 "(BOOT_IN_RECOVERY_MODE)")
      ->type_name("MODE");
  App.add_option("--fv", Given.Volumes,
                 "A firmware volume image (made with fvbuild) to publish in place of the board's volumes; give it "
                 "once per volume, in the order the DXE core finds them")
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
  auto *Timeline = App.add_option("--timeline", Given.Timeline,
                                  "Also write the boot to FILE as Chrome trace-event JSON, for Perfetto: phases, service "
                                  "calls and hardware accesses on the simulated clock")
                       ->type_name("FILE");
  App.add_option("--image", Given.Image,
                 "The driver image to boot: a DisplayPolicyDxe.efi, run natively, or a host image (default: this "
                 "build's host image)")
      ->type_name("FILE");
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
      {Calls, Quiet, "--calls prints the driver's calls in its own lines"},
      {Calls, Detail, "--calls prints the driver's calls in its own lines"},
      {Calls, Trace, "--calls prints the driver's calls in its own lines"},
      {Calls, Json, "--calls prints the driver's calls in its own lines"},
      {Calls, Timeline, "--calls runs no phases to put on a timeline"},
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
  for (const auto &Pair : Conflicts) {
    if (Pair.First->count() != 0 && Pair.Second->count() != 0) {
      return Fail(Pair.First->get_name() + " and " + Pair.Second->get_name() + " cannot go together: " + Pair.Why);
    }
  }
  try {
    return Run(Given);
  } catch (const dpdsim::InputError &Error) {
    return Fail(Error.what());
  } catch (const emu::ImageFileError &Error) {
    return Fail(std::string("--image ") + Error.what());
  } catch (const std::exception &Error) {
    // The platform refuses what it cannot model (a host image that will not
    // load, say); that is the input's fault, never a reason to abort.
    std::cerr << "dpd-sim: " << Error.what() << '\n';
    return 2;
  }
}
