// dpd-mutants: the firmware image with one bit of its code flipped, or one
// byte replaced, booted natively on every example board; each mutant's
// boots compared with the unmutated image's and judged by the rules every
// tool judges by. It reports the mutants whose boots changed and that every
// board still passes: what the judge lets through (MutantReport.h).
#include "BoardFile.h"
#include "ChildProcess.h"
#include "CommandLine.h"
#include "MutantBoot.h"
#include "MutantReport.h"
#include "Sha256.h"
#include "fv/FileIo.h"

#include <CLI/CLI.hpp>

#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using dpdmutants::Json;

// The firmware image this build made, beside the tool's own folder.
std::string BuiltImage() {
  std::error_code Error;
  const fs::path Beside =
      fs::read_symlink("/proc/self/exe", Error).parent_path().parent_path() / "firmware" / "DisplayPolicyDxe.efi";
  return Error ? std::string("DisplayPolicyDxe.efi") : Beside.string();
}

int Refuse(const std::string &Message) {
  std::cerr << "dpd-mutants: " << Message << "\n";
  return 2;
}

// The last text a child sent under Key, empty when none.
std::string SentText(const dpdsim::ChildEnd &End, const char *Key) {
  const auto Found = End.Sent.find(Key);
  return Found == End.Sent.end() ? std::string() : Found->second;
}

// A finished child's answer, or what stopped it with the part it was in.
Json Collected(const dpdsim::ChildEnd &End) {
  const std::string Doing = SentText(End, "doing");
  if (!End.Finished) {
    return {{"stopped", End.Stopped}, {"doing", Doing}};
  }
  if (End.ExitStatus != 0) {
    std::string Said = End.Errors;
    while (!Said.empty() && Said.back() == '\n') {
      Said.pop_back();
    }
    return {{"error", Said.substr(Said.rfind('\n') == std::string::npos ? 0 : Said.rfind('\n') + 1)},
            {"doing", Doing}};
  }
  try {
    return Json::parse(SentText(End, "answer"));
  } catch (const std::exception &Error) {
    return {{"error", std::string("the answer does not read back: ") + Error.what()}, {"doing", Doing}};
  }
}

// Work in a child: its answer sent to the parent.
int Answer(dpdsim::ChildChannel &Channel, const std::function<Json()> &Work) {
  Json Said;
  try {
    Said = Work();
  } catch (const std::exception &Error) {
    // The platform refuses what it cannot model.
    std::cerr << Error.what() << '\n';
    return 4;
  }
  return Channel.Send("answer", dpdmutants::JsonText(Said)) ? 0 : 3;
}

}  // namespace

static int Main(int Argc, char **Argv) {
  CLI::App App{"Flips bits and replaces bytes in the code of a firmware image of the driver, boots each mutant "
               "natively on every example board, and reports the mutants whose boots changed but that every board "
               "still passes"};
  App.footer("Each mutant's boots run in a process of their own, so a mutant that crashes or hangs is one outcome.\n"
             "Exit status: 0 when no mutant survived but those the harmless list explains and the judge never\n"
             "crashed, 1 when one did, 2 for a bad argument or file, or an unmutated image that fails a board.");
  std::string ImagePath = BuiltImage();
  uint64_t Seed = 1;
  size_t Count = 0;
  std::string Kind = "all";
  std::vector<std::string> BoardNames;
  std::vector<std::string> Chosen;
  unsigned Jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  double Seconds = 0.5;
  std::string HarmlessPath = dpdmutants::HarmlessListPath();
  std::string ResultsPath;
  App.add_option("--image", ImagePath, "The firmware image (default: this build's DisplayPolicyDxe.efi)")
      ->type_name("FILE");
  App.add_option("--seed", Seed, "Draws the sample and the replaced bytes' values (default: 1)");
  App.add_option("--count", Count, "How many mutants to draw (default: every one)")
      ->check(dpdsim::WholeNumber(1, UINT_MAX));
  App.add_option("--kind", Kind, "bits, bytes or all (default: all)")
      ->check(CLI::IsMember({"bits", "bytes", "all"}));
  App.add_option("--board", BoardNames, "A board (file or example name) to boot; every example board when none");
  App.add_option("--mutant", Chosen, "One mutant by its name (\"bit 3 of 0x1456\", \"byte 0x1456 = 0x9C\"), in "
                                     "place of a sample");
  App.add_option("--jobs", Jobs, "Mutants at a time, each in a process of its own (default: half the processors)")
      ->check(dpdsim::WholeNumber(1, 256));
  App.add_option("--time-limit", Seconds,
                 "The least processor time, in seconds, a board's boot may take before the mutant counts as hung; "
                 "each board allows 50 times what the unmutated image's boot took, if that is more (default: 0.5)")
      ->check(CLI::Range(0.01, 3600.0));
  App.add_option("--harmless", HarmlessPath, "The list of survivors known to be harmless, with why (default: "
                                             "mutants/harmless.txt)")
      ->type_name("FILE");
  App.add_option("--results", ResultsPath, "Also write every mutant's outcome to FILE as JSON")->type_name("FILE");
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &Error) {
    const int Status = App.exit(Error);
    return Status == 0 ? 0 : 2;
  }

  emu::NativeImageFile *Image = nullptr;
  std::vector<dpdsim::BoardFile> Boards;
  dpdmutants::HarmlessList Harmless;
  try {
    // Read before any child is forked, so that each has them.
    emu::DriverImage &Opened = emu::OpenDriverImage(ImagePath);
    Image = dynamic_cast<emu::NativeImageFile *>(&Opened);
    if (Image == nullptr) {
      return Refuse("--image " + ImagePath + ": not a PE32+ firmware image (a host image has no shipped bytes)");
    }
    if (BoardNames.empty()) {
      BoardNames = dpdsim::BuiltinBoardNames();
    }
    for (const auto &Name : BoardNames) {
      Boards.push_back(dpdsim::ResolveBoard(Name));
    }
    Harmless = dpdmutants::ReadHarmlessList(HarmlessPath);
  } catch (const emu::ImageFileError &Error) {
    return Refuse(std::string("--image ") + Error.what());
  } catch (const std::exception &Error) {
    return Refuse(Error.what());
  }

  const auto Code = dpdmutants::CodeBytes(*Image);
  std::vector<dpdmutants::Mutation> All = dpdmutants::AllMutations(Code, Seed);
  std::erase_if(All, [&Kind](const dpdmutants::Mutation &Each) {
    return (Kind == "bits" && Each.Kind != dpdmutants::MutationKind::Bit) ||
           (Kind == "bytes" && Each.Kind != dpdmutants::MutationKind::Byte);
  });
  std::vector<dpdmutants::Mutation> Run;
  for (const auto &Text : Chosen) {
    const auto Parsed = dpdmutants::ParseMutation(Text);
    const bool InCode = Parsed && std::any_of(Code.begin(), Code.end(),
                                              [&](const dpdmutants::CodeByte &Byte) { return Byte.Rva == Parsed->Rva; });
    if (!InCode) {
      return Refuse("--mutant \"" + Text + "\": " +
                    (Parsed ? "the RVA holds no code of " + ImagePath
                            : "not a mutant's name (\"bit 3 of 0x1456\", \"byte 0x1456 = 0x9C\")"));
    }
    Run.push_back(*Parsed);
  }
  if (Chosen.empty()) {
    Run = dpdmutants::Sample(All, Count == 0 ? All.size() : Count, Seed);
  }

  // The unmutated image's boots, in a child too: what every mutant is
  // compared with. It must pass every board.
  std::vector<std::string> Baseline;
  std::vector<double> Limits;
  std::string BaselineFailure;
  bool Whole = false;
  int Signal = 0;
  {
    dpdsim::IsolatedRunner Runner(
      [&](const std::string &, dpdsim::ChildChannel &Channel) {
        return Answer(Channel, [&] {
          Json Boots = Json::array();
          for (const auto &Board : Boards) {
            const auto Boot = dpdmutants::BootBoard(Board, *Image, &Channel);
            Boots.push_back({{"board", Boot.Board},
                             {"passed", Boot.Passed},
                             {"why", Boot.Why},
                             {"shown", Boot.Shown},
                             {"processor", Boot.Processor}});
          }
          return Json{{"boards", Boots}};
        });
      },
      1, 600);
    Whole = Runner.Run({""}, [&](size_t, const dpdsim::ChildEnd &End) {
        const Json Said = Collected(End);
        if (!Said.contains("boards")) {
          BaselineFailure = Said.value("stopped", Said.value("error", std::string("no answer"))) + " (" +
                            Said.value("doing", std::string()) + ")";
          return;
        }
        for (const auto &Boot : Said["boards"]) {
          if (!Boot["passed"].get<bool>()) {
            BaselineFailure = "board " + Boot["board"].get<std::string>() + " fails: " + Boot["why"].dump();
          }
          Baseline.push_back(Boot["shown"].get<std::string>());
          // A mutant that loops is told apart from a slow one by processor
          // time, whatever else the machine runs.
          Limits.push_back(std::max(Seconds, 50 * Boot["processor"].get<double>()));
        }
      });
    Signal = Runner.Interruption();
  }
  if (!Whole) {
    std::cerr << "dpd-mutants: interrupted by " << (Signal == SIGTERM ? "SIGTERM" : "SIGINT")
              << " while the unmutated image booted; no mutant was run\n";
    return dpdsim::InterruptedStatus(Signal);
  }
  if (!BaselineFailure.empty()) {
    return Refuse(ImagePath + " unmutated: " + BaselineFailure +
                  "; mutants are measured against an image that passes every board");
  }

  // A mutant blocked without using the processor: the wall clock's backstop.
  double Allowed = 0;
  for (double Each : Limits) {
    Allowed += Each;
  }
  const unsigned Backstop = static_cast<unsigned>(std::ceil(60 + 4 * Allowed));
  std::vector<dpdmutants::MutantOutcome> Outcomes(Run.size());
  const bool Progress = isatty(STDERR_FILENO) != 0;
  size_t Finished = 0;
  // Each mutant by its number in Run.
  std::vector<std::string> Requests;
  for (size_t Index = 0; Index < Run.size(); Index++) {
    Requests.push_back(std::to_string(Index));
  }
  dpdsim::IsolatedRunner Runner(
      [&](const std::string &Request, dpdsim::ChildChannel &Channel) {
        return Answer(Channel, [&] {
          return dpdmutants::BootMutant(*Image, Run[std::stoul(Request)], Boards, Baseline, &Channel, Limits);
        });
      },
      Jobs, Backstop);
  Whole = Runner.Run(Requests, [&](size_t Index, const dpdsim::ChildEnd &End) {
        if (End.Interrupted) {
          return;
        }
        Outcomes[Index] = dpdmutants::Classify(Run[Index], Collected(End));
        ++Finished;
        if (Progress && (Finished % 100 == 0 || Finished == Run.size())) {
          std::cerr << "\r" << Finished << " of " << Run.size() << " mutants" << std::flush;
        }
      });
  if (Progress) {
    std::cerr << "\n";
  }
  if (!Whole) {
    std::cerr << "dpd-mutants: interrupted by " << (Runner.Interruption() == SIGTERM ? "SIGTERM" : "SIGINT")
              << " after " << Finished << " of " << Run.size() << " mutants; no outcome is printed\n";
    return dpdsim::InterruptedStatus(Runner.Interruption());
  }

  dpdmutants::RunHeader Header;
  Header.Image = ImagePath + ", SHA-256 " + emu::Sha256Hex(Image->FileBytes());
  Header.Seed = Seed;
  Header.Kind = Kind;
  Header.Drawn = Run.size();
  Header.Of = All.size();
  Header.CodeBytes = Code.size();
  Header.Boards = Boards.size();
  Header.Chosen = !Chosen.empty();
  Header.Seconds = Seconds;
  for (auto &Each : Outcomes) {
    Each.Change = dpdmutants::DescribeChange(*Image, Code, Each.Mutant);
    Each.Harmless = Harmless.Why(Each.Change);
  }
  const dpdmutants::Tally Counted = dpdmutants::Count(Outcomes);
  dpdmutants::PrintRun(std::cout, Header, Outcomes, Counted);
  if (!ResultsPath.empty()) {
    try {
      const std::string Text = dpdmutants::JsonText(dpdmutants::OutcomesJson(Header, Outcomes, Counted), 1) + "\n";
      fv::WriteFileAtomically(ResultsPath, Text);
    } catch (const std::exception &Error) {
      return Refuse(Error.what());
    }
  }
  return Counted.Unexplained() == 0 ? 0 : 1;
}

int main(int Argc, char **Argv) {
  // A mutant may compute with whatever a register held: a host address. The
  // same addresses on every run keep a seed's outcomes the same, so the tool
  // runs itself again without address-space randomisation (setarch -R).
  const int Persona = personality(0xFFFFFFFF);
  if (Persona != -1 && (Persona & ADDR_NO_RANDOMIZE) == 0 && personality(Persona | ADDR_NO_RANDOMIZE) != -1) {
    execv("/proc/self/exe", Argv);
    // Where it cannot run again, it runs on as it is.
  }
  fv::StandardOutput Output;
  return Output.Finish("dpd-mutants", Main(Argc, Argv));
}
