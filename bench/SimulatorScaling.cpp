// What a board costs the simulator, against what it holds: the time of one
// dpd-sim boot (the board file read, the platform set up, every phase run,
// the report built with every call and access, its addresses named as
// --stable names them) for boards of more and more images, faults and phases,
// each up to the bound a board may have. Beside each time, "us_each" is what
// each image after the first (which alone measures the TSC), each fault or
// each phase after the entry adds to the boot of the board without them:
// the same figure at every size is a cost linear in the size.
#include "BoardFile.h"
#include "Report.h"
#include "Session.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

double BootSeconds(const std::string &Text) {
  const auto Start = std::chrono::steady_clock::now();
  dpdsim::Session Boot(dpdsim::ParseBoardText(Text, "/bench/board.toml"));
  Boot.Run();
  benchmark::DoNotOptimize(dpdsim::BuildReport(Boot, {.Detail = true, .Stable = true}));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// A boot of the board without them, as the figures below: a mean of many.
double BaseSeconds(const std::string &Text) {
  double Total = 0;
  constexpr int Runs = 500;
  for (int Run = 0; Run < Runs; Run++) {
    Total += BootSeconds(Text);
  }
  return Total / Runs;
}

// Added: how many images, faults or phases the board has beyond Base.
void BootBoard(benchmark::State &State, const std::string &Text, const std::string &Base, int64_t Added) {
  const double Without = BaseSeconds(Base);
  double Total = 0;
  for (auto _ : State) {
    Total += BootSeconds(Text);
  }
  const double Mean = Total / static_cast<double>(State.iterations());
  if (Added > 0) {
    State.counters["us_each"] = (Mean - Without) / static_cast<double>(Added) * 1e6;
  }
}

// N loads of the driver, each with its entry.
void BoardImages(benchmark::State &State) {
  std::string Text;
  for (int64_t Image = 0; Image < State.range(0); Image++) {
    Text += "[[images]]\n";
  }
  BootBoard(State, Text, "[[images]]\n", State.range(0) - 1);
}
BENCHMARK(BoardImages)->RangeMultiplier(2)->Range(2, dpdsim::BoardLimits::Images)->Unit(benchmark::kMillisecond);

// N faults, on calls a boot of the default board makes and on ones it never does.
void BoardFaults(benchmark::State &State) {
  std::string Text;
  for (int64_t Fault = 1; Fault <= State.range(0); Fault++) {
    Text += "[[faults]]\nservice = \"" + std::string(Fault % 2 == 0 ? "LocateProtocol" : "FvReadFile") +
            "\"\noccurrence = " + std::to_string(Fault) + "\nstatus = \"EFI_NOT_FOUND\"\n";
  }
  BootBoard(State, Text, "", State.range(0));
}
BENCHMARK(BoardFaults)->RangeMultiplier(4)->Range(4, dpdsim::BoardLimits::Faults)->Unit(benchmark::kMillisecond);

// N phases: the entry, then the graphics output driver asking for the table
// again and again.
void BoardPhases(benchmark::State &State) {
  std::string Text = "phases = [\"load\", \"entry\", \"locate-policy\"";
  for (int64_t Phase = 3; Phase < State.range(0); Phase++) {
    Text += ", \"get-video-table\"";
  }
  BootBoard(State, Text + "]\n", "phases = [\"load\", \"entry\", \"locate-policy\"]\n", State.range(0) - 3);
}
BENCHMARK(BoardPhases)->RangeMultiplier(4)->Range(16, dpdsim::BoardLimits::Phases)->Unit(benchmark::kMillisecond);

}  // namespace
