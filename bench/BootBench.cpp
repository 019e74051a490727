// Simulated boots per second: a fresh load of the driver on a new platform,
// its entry (the first image of a boot calibrates the TSC: about a thousand
// PM timer reads), and the end of the platform.
#include "Guid/TscFrequencyTable.h"
#include "Platform.h"

#include <benchmark/benchmark.h>

namespace {

void SimulatedBoot(benchmark::State &State) {
  emu::DriverHostImage();  // the file is read once per process, not per boot
  for (auto _ : State) {
    emu::Platform Platform;
    emu::LoadedImage &Image = Platform.LoadImage();
    benchmark::DoNotOptimize(Platform.StartImage(Image));
  }
  State.SetItemsProcessed(State.iterations());
  State.counters["boots_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SimulatedBoot);

// The boot of a later image: the frequency is published already, so the
// entry skips the millisecond of calibration.
void SimulatedBootTablePublished(benchmark::State &State) {
  static uint64_t Frequency = 2'400'000'000;
  for (auto _ : State) {
    emu::Platform Platform;
    Platform.Firmware().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Frequency);
    emu::LoadedImage &Image = Platform.LoadImage();
    benchmark::DoNotOptimize(Platform.StartImage(Image));
  }
  State.counters["boots_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SimulatedBootTablePublished);

}  // namespace
