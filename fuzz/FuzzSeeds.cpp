// Writes the fuzzers' seed corpora: for the boot fuzzer, each example board
// (and a few fault plans and volumes on the default one); for the volume
// reader, volumes as fvbuild makes them. The corpora in fuzz/corpus are this
// program's output, and a test checks that they still are:
//   build/sanitize/fuzz/fuzz-seeds fuzz/corpus
#include "BoardFile.h"
#include "BootInput.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void Write(const std::filesystem::path &Path, const std::vector<uint8_t> &Bytes) {
  // A seed must decode into the scenario it was written from.
  if (dpdfuzz::Encode(dpdfuzz::Decode(Bytes)) != Bytes && Path.extension() == ".boot") {
    throw std::runtime_error(Path.filename().string() + " does not decode into the scenario it was written from");
  }
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) {
    throw std::runtime_error("cannot write " + Path.string());
  }
}

dpdfuzz::FaultInput Fault(emu::Service Id, uint8_t Occurrence, EFI_STATUS Status) {
  dpdfuzz::FaultInput Fault;
  const auto Services = dpdfuzz::FaultServices();
  Fault.Service = static_cast<uint8_t>(std::find(Services.begin(), Services.end(), Id) - Services.begin());
  const auto Statuses = dpdfuzz::FaultStatuses(Id);
  Fault.Status = static_cast<uint8_t>(std::find(Statuses.begin(), Statuses.end(), Status) - Statuses.begin());
  Fault.Occurrence = Occurrence;
  return Fault;
}

std::vector<uint8_t> TablesVolume() {
  return fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, std::vector<uint8_t>(64, 0xA5)),
                          fv::FreeformFile(VIDEO_TABLE_FILE_B_GUID, {{EFI_SECTION_RAW, std::vector<uint8_t>(48, 0xB6)}})},
                         fv::VolumeOptions{512, 1, std::nullopt, fv::DefaultVolumeAttributes});
}

void WriteBootSeeds(const std::filesystem::path &Directory) {
  std::filesystem::create_directories(Directory);
  for (const auto &Name : dpdsim::BuiltinBoardNames()) {
    Write(Directory / (Name + ".boot"), dpdfuzz::Encode(dpdfuzz::FromBoard(dpdsim::ResolveBoard(Name).Config)));
  }
  const dpdfuzz::BootScenario Default = dpdfuzz::FromBoard(dpdsim::ResolveBoard("default").Config);
  struct Variant {
    const char *Name;
    std::vector<dpdfuzz::FaultInput> Faults;
  };
  const Variant Variants[] = {
      {"signal-refused", {Fault(emu::Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES)}},
      {"signal-and-uninstall-refused",
       {Fault(emu::Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES),
        Fault(emu::Service::UninstallProtocolInterface, 1, EFI_ACCESS_DENIED)}},
      {"no-pool-for-the-record", {Fault(emu::Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES)}},
      {"table-refused", {Fault(emu::Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES)}},
      {"listing-warns", {Fault(emu::Service::LocateHandleBuffer, 1, EFI_WARN_STALE_DATA)}},
      {"read-warns", {Fault(emu::Service::FvReadFile, 1, EFI_WARN_BUFFER_TOO_SMALL)}},
  };
  for (const auto &Each : Variants) {
    dpdfuzz::BootScenario Scenario = Default;
    Scenario.Faults = Each.Faults;
    Write(Directory / (std::string(Each.Name) + ".boot"), dpdfuzz::Encode(Scenario));
  }
  dpdfuzz::BootScenario Raw = Default;
  dpdfuzz::VolumeInput Volume;
  Volume.Raw = true;
  Volume.Image = TablesVolume();
  Raw.Volumes = {Volume};
  Write(Directory / "raw-volume.boot", dpdfuzz::Encode(Raw));
  dpdfuzz::BootScenario Later = Default;
  Later.PublishedTscFrequency = 2'400'000'000;
  Later.Loads = 2;
  Write(Directory / "two-loads-after-an-earlier-table.boot", dpdfuzz::Encode(Later));
}

void WriteVolumeSeeds(const std::filesystem::path &Directory) {
  std::filesystem::create_directories(Directory);
  Write(Directory / "two-tables.fv", TablesVolume());
  Write(Directory / "named-volume.fv",
        fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, {1, 2, 3, 4})},
                        fv::VolumeOptions{4096, 0, VIDEO_TABLE_FILE_B_GUID, fv::DefaultVolumeAttributes}));
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::cerr << "usage: fuzz-seeds DIRECTORY (writes DIRECTORY/boot and DIRECTORY/volume-reader)\n";
    return 2;
  }
  try {
    WriteBootSeeds(std::filesystem::path(Argv[1]) / "boot");
    WriteVolumeSeeds(std::filesystem::path(Argv[1]) / "volume-reader");
  } catch (const std::exception &Error) {
    std::cerr << "fuzz-seeds: " << Error.what() << "\n";
    return 2;
  }
  return 0;
}
