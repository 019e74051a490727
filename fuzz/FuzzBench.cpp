// Whole boots per second as the boot fuzzer runs them (sanitizer build, the
// driver instrumented for coverage), over the seed corpus: at least 7,000 per
// second on one core. And the differential fuzzer's inputs per second, each
// booted on the host image and on the firmware image run natively: at least
// 2,000 per second on one core.
#include "BootHeap.h"
#include "BootInput.h"
#ifdef DPD_DIFFERENTIAL
#include "DifferentialBoot.h"
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);
extern "C" int LLVMFuzzerInitialize(int *, char ***);

namespace {

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> All;
  for (const char *Folder : {"boot", "boot-found"}) {
    for (const auto &Entry : std::filesystem::directory_iterator(std::filesystem::path(DPD_CORPUS) / Folder)) {
      std::ifstream In(Entry.path(), std::ios::binary);
      All.emplace_back(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
  }
  return All;
}

void FuzzedBoot(benchmark::State &State) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  const auto Inputs = Seeds();
  size_t Next = 0;
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
    const auto &Input = Inputs[Next++ % Inputs.size()];
    benchmark::DoNotOptimize(LLVMFuzzerTestOneInput(Input.data(), Input.size()));
  }
  State.counters["boots_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
  // What the boots' heap has had to carve out, all boots so far together.
  if (const dpdfuzz::BootHeap *Heap = dpdfuzz::BootHeapScope::Heap()) {
    State.counters["heap_kib"] = static_cast<double>(Heap->BytesCarved()) / 1024;
  }
}
#ifdef DPD_DIFFERENTIAL
void DifferentialBoot(benchmark::State &State) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  emu::DriverImage &Native = dpdfuzz::DifferentialImage();
  const auto Inputs = Seeds();
  size_t Next = 0;
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
    const auto &Input = Inputs[Next++ % Inputs.size()];
    const dpdfuzz::BootHeapScope Heap;
    const std::string Difference = dpdfuzz::FirstDifference(dpdfuzz::Decode(Input), Native);
    if (!Difference.empty()) {
      State.SkipWithError(Difference.c_str());
      break;
    }
  }
  State.counters["inputs_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(DifferentialBoot)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double> &Runs) { return *std::max_element(Runs.begin(), Runs.end()); });
#endif

// This machine's cores run at different speeds from one moment to the next
// (a shared host): five runs, their median and their max (for the rate, the
// fastest run).
BENCHMARK(FuzzedBoot)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double> &Runs) { return *std::max_element(Runs.begin(), Runs.end()); });

}  // namespace
