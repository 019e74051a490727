// GetVideoTable for a 64 KiB table in the third of three volumes, against
// what it must at least do: allocate 64 KiB of pool and copy the table in.
// Both are timed in the same run; the ratio is the figure to watch.
#include "DisplayPolicyProtocol.h"
#include "Guid/TscFrequencyTable.h"
#include "EmulatedBoot.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace {

constexpr size_t TableSize = 64 * 1024;
constexpr EFI_GUID OtherFile = {0x0B1E0B1E, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

struct Setup {
  emu::EmulatedBoot Platform;
  DISPLAY_POLICY_PROTOCOL *Policy = nullptr;
  std::vector<uint8_t> Table = std::vector<uint8_t>(TableSize, 0x5A);

  Setup() {
    static uint64_t Frequency = 2'400'000'000;
    Platform.Firmware().System().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, &Frequency);
    Platform.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(OtherFile, std::vector<uint8_t>(512, 1))}));
    Platform.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_B_GUID, std::vector<uint8_t>(TableSize, 2))}));
    Platform.AddFirmwareVolume(fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Table)}));
    emu::LoadedImage &Image = Platform.LoadImage();
    Platform.StartImage(Image);
    Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
    Platform.Machine().Trace().Enable(false);
  }

  void Lookup() {
    VOID *Buffer = nullptr;
    UINT32 Size = 0;
    Policy->GetVideoTable(&Buffer, &Size);
    benchmark::DoNotOptimize(Buffer);
    Platform.BootServices()->FreePool(Buffer);
  }

  void PoolCopy() {
    VOID *Buffer = nullptr;
    Platform.BootServices()->AllocatePool(EfiBootServicesData, TableSize, &Buffer);
    std::memcpy(Buffer, Table.data(), TableSize);
    benchmark::DoNotOptimize(Buffer);
    Platform.BootServices()->FreePool(Buffer);
  }
};

void VideoTableLookup(benchmark::State &State) {
  Setup Board;
  for (auto _ : State) {
    Board.Lookup();
    Board.Platform.Trace().Clear();
  }
}
BENCHMARK(VideoTableLookup);

void PoolAllocationAndCopy(benchmark::State &State) {
  Setup Board;
  for (auto _ : State) {
    Board.PoolCopy();
    Board.Platform.Trace().Clear();
  }
}
BENCHMARK(PoolAllocationAndCopy);

// Alternates the two in one loop so both see the same machine state.
void VideoTableLookupAgainstPoolCopy(benchmark::State &State) {
  Setup Board;
  using Clock = std::chrono::steady_clock;
  Clock::duration Lookup{}, Copy{};
  for (auto _ : State) {
    const auto Start = Clock::now();
    Board.Lookup();
    const auto Middle = Clock::now();
    Board.PoolCopy();
    const auto End = Clock::now();
    Lookup += Middle - Start;
    Copy += End - Middle;
    Board.Platform.Trace().Clear();
  }
  State.counters["lookup_ns"] = std::chrono::duration<double, std::nano>(Lookup).count() / State.iterations();
  State.counters["pool_copy_ns"] = std::chrono::duration<double, std::nano>(Copy).count() / State.iterations();
  State.counters["ratio"] = static_cast<double>(Lookup.count()) / static_cast<double>(Copy.count());
}
BENCHMARK(VideoTableLookupAgainstPoolCopy);

}  // namespace
