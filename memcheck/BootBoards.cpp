// memcheck-boards: every example board (or those named) booted on the
// driver image in this one process, each judged, for a run under Valgrind's
// memcheck (run_memcheck.py): one process keeps Valgrind's start-up to once.
// It prints a line per board and, last, where each copy of an image was
// mapped, so that the run can name the driver's routines in memcheck's
// report; it exits 1 when a board's verdict fails, 2 for a bad argument.
#include "BoardFile.h"
#include "Judge.h"
#include "Session.h"
#include "fv/FileIo.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <set>
#include <tuple>

static int Main(int Argc, char **Argv) {
  CLI::App App{"Boots the example boards one after another in this process and judges each boot, for a run "
               "under Valgrind's memcheck"};
  std::vector<std::string> Names;
  std::string ImagePath;
  App.add_option("--board", Names, "A board (file or example name); every example board when none is given");
  App.add_option("--image", ImagePath, "The driver image (default: this build's host image)")->type_name("FILE");
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    const int Status = App.exit(Error);
    return Status == 0 ? 0 : 2;
  }
  std::vector<dpdsim::BoardFile> Boards;
  emu::DriverImage *Driver = nullptr;
  try {
    Driver = ImagePath.empty() ? &emu::SelectedDriverImage() : &emu::OpenDriverImage(ImagePath);
    if (Names.empty()) {
      Names = dpdsim::BuiltinBoardNames();
    }
    for (const auto &Name : Names) {
      Boards.push_back(dpdsim::ResolveBoard(Name));
    }
  } catch (const std::exception &Error) {
    std::cerr << "memcheck-boards: " << Error.what() << '\n';
    return 2;
  }
  int Status = 0;
  // Copies are reused from boot to boot: each is named once.
  std::set<std::tuple<uint64_t, uint64_t, std::string>> Copies;
  for (const auto &Board : Boards) {
    dpdsim::Session Boot(Board, *Driver);
    Boot.Run();
    const judge::Verdict Verdict = judge::Judge(Boot.Watch().Finish());
    std::cout << Board.Name << ": " << (Verdict.Passed() ? "passed" : "FAILED") << '\n';
    for (const auto &Broken : Verdict.Broken) {
      std::cout << "  " << judge::RuleName(Broken.Which) << ": " << Broken.What << '\n';
    }
    Status = Verdict.Passed() ? Status : 1;
    for (const auto &Image : Boot.Platform().Images()) {
      Copies.emplace(Image->Base(), Image->Size(), Image->File().Name());
    }
  }
  for (const auto &[Base, Size, File] : Copies) {
    char Range[64];
    (void)std::snprintf(Range, sizeof(Range), "0x%llX 0x%llX", static_cast<unsigned long long>(Base),
                        static_cast<unsigned long long>(Size));
    std::cout << "image copy " << Range << ' ' << File << '\n';
  }
  return Status;
}

int main(int Argc, char **Argv) {
  fv::StandardOutput Output;
  return Output.Finish("memcheck-boards", Main(Argc, Argv));
}
