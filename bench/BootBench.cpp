// Simulated boots per second: a fresh load of the driver on a new platform,
// its entry (the first image of a boot calibrates the TSC: about a thousand
// PM timer reads), and the end of the platform.
#include "BootScriptBuilder.h"
#include "Guid/TscFrequencyTable.h"
#include "EmulatedBoot.h"
#include "loader/ImageSlot.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void SimulatedBoot(benchmark::State &State) {
  emu::DriverHostImage();  // the file is read once per process, not per boot
  for (auto _ : State) {
    emu::EmulatedBoot Platform;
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
    emu::EmulatedBoot Platform;
    Platform.Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Frequency);
    emu::LoadedImage &Image = Platform.LoadImage();
    benchmark::DoNotOptimize(Platform.StartImage(Image));
  }
  State.counters["boots_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SimulatedBootTablePublished);

// A whole boot with every phase: the driver loaded as runtime code and again
// into SMRAM, the pointer registry arriving after both, a table-building
// image, the lock in its two steps (the five LockBox messages), and
// ExitBootServices.
void OneWholeBoot(emu::DriverImage &Driver, const std::vector<uint8_t> &Contents) {
  emu::EmulatedBoot Platform;
  emu::LoadedImage &Dxe = Platform.LoadImage(Driver, {EfiRuntimeServicesCode, EfiRuntimeServicesData});
  Platform.StartImage(Dxe);
  emu::LoadedImage &Smm = Platform.LoadImage(Driver, {EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true});
  Platform.StartImage(Smm);
  Platform.InstallPointerRegistry();
  emu::BootScriptBuilder(Platform).FillTable(Contents, 1);
  Platform.LockSmm();
  Platform.ExitBootServices();
  benchmark::DoNotOptimize(Platform.Firmware().Models().LockBox()->Entries().size());
}

void WholeBoot(benchmark::State &State) {
  const std::vector<uint8_t> Contents = emu::BootScriptBuilder::SampleContents(0x100);
  for (auto _ : State) {
    OneWholeBoot(emu::DriverHostImage(), Contents);
  }
  State.counters["boots_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(WholeBoot);

// The same whole boot of the firmware image (DisplayPolicyDxe.efi) run
// natively, beside the host image's in the same run: each iteration boots
// each image once, and the counters give both rates and their ratio.
void WholeBootNativeBesideHost(benchmark::State &State) {
  emu::DriverImage &Native = emu::OpenDriverImage(DPD_FIRMWARE_IMAGE_PATH);
  emu::DriverImage &Host = emu::DriverHostImage();
  const std::vector<uint8_t> Contents = emu::BootScriptBuilder::SampleContents(0x100);
  using Clock = std::chrono::steady_clock;
  Clock::duration NativeTime{}, HostTime{};
  for (auto _ : State) {
    const auto Start = Clock::now();
    OneWholeBoot(Native, Contents);
    const auto Middle = Clock::now();
    OneWholeBoot(Host, Contents);
    HostTime += Clock::now() - Middle;
    NativeTime += Middle - Start;
  }
  const double Boots = static_cast<double>(State.iterations());
  const double NativeRate = Boots / std::chrono::duration<double>(NativeTime).count();
  const double HostRate = Boots / std::chrono::duration<double>(HostTime).count();
  State.counters["native_boots_per_second"] = NativeRate;
  State.counters["host_boots_per_second"] = HostRate;
  State.counters["native_to_host"] = NativeRate / HostRate;
}
BENCHMARK(WholeBootNativeBesideHost);

}  // namespace
