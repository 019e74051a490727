// How well the driver measures a real TSC: the emulated board in real-time
// mode (the PM timer follows the host's monotonic clock, the TSC is the
// host's), against the host's TSC frequency measured independently over a
// long baseline. Also the simulated time of the first entry on the default
// board, whose floor is the 3580 timer ticks of the wait (1.00013 ms).
#include "Guid/TscFrequencyTable.h"
#include "EmulatedBoot.h"
#include "StartupRoutines.h"
#include "TscFrequency.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

double HostSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &Now);
  return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) * 1e-9;
}

// TSC ticks over at least a second of the host's monotonic clock.
double HostTscHz() {
  static const double Hz = [] {
    const double Start = HostSeconds();
    const uint64_t StartTsc = __rdtsc();
    double Now = Start;
    while (Now - Start < 1.5) {
      Now = HostSeconds();
    }
    return static_cast<double>(__rdtsc() - StartTsc) / (Now - Start);
  }();
  return Hz;
}

void TscFrequencyRealTime(benchmark::State &State) {
  const double Baseline = HostTscHz();
  emu::BoardConfig Board;
  Board.Clock.RealTime = true;
  std::vector<double> Errors;
  for (auto _ : State) {
    // As a real-time board boots in dpd-sim, every access recorded: without
    // the trace a read of the timer takes a few nanoseconds, and the
    // driver's bound on reads, meant for reads of hundreds, ends the wait
    // before its millisecond and publishes nothing.
    emu::EmulatedBoot Platform(Board);
    emu::LoadedImage &Image = Platform.LoadImage();
    DRIVER_ROUTINE(Image, SaveBootServicesTables)(Image.Handle(), Platform.SystemTable());
    const double Measured = static_cast<double>(DRIVER_ROUTINE(Image, MeasureTscFrequency)());
    Errors.push_back(std::fabs(Measured - Baseline) / Baseline);
  }
  std::sort(Errors.begin(), Errors.end());
  State.counters["host_tsc_mhz"] = Baseline / 1e6;
  State.counters["median_error_percent"] = Errors[Errors.size() / 2] * 100.0;
  State.counters["worst_error_percent"] = Errors.back() * 100.0;
}
BENCHMARK(TscFrequencyRealTime)->Iterations(101)->Unit(benchmark::kMillisecond);

void FirstEntrySimulatedTime(benchmark::State &State) {
  double Milliseconds = 0;
  for (auto _ : State) {
    emu::EmulatedBoot Platform;
    emu::LoadedImage &Image = Platform.LoadImage();
    Platform.StartImage(Image);
    Milliseconds = static_cast<double>(Platform.Machine().Clock().Now()) / 1e12;
  }
  State.counters["simulated_entry_ms"] = Milliseconds;
  State.counters["floor_ms"] = 3580.0 / 3579545.0 * 1e3;
}
BENCHMARK(FirstEntrySimulatedTime)->Iterations(10);

}  // namespace
