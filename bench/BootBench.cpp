// Simulated boots per second: a fresh load of the driver on a new platform,
// its entry, and the end of the platform.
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

}  // namespace
