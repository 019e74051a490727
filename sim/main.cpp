// The simulator for integrators: boots one emulated board with the driver and
// prints what the driver published, every firmware service call it made and
// every hardware access, then what the boot revealed. With --calls it prints
// instead the driver's own boot service calls and what its entry left, in the
// lines the real-firmware runs write (DriverCalls.h).
#include "DisplayPolicyProtocol.h"
#include "DriverCalls.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Platform.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void Usage() {
  std::cout << "usage: dpd-sim [--board NAME] [--boot-mode N] [--fv IMAGE]... [--quiet | --calls]\n"
               "  --fv: a firmware volume (made with fvbuild) to publish; without one the board\n"
               "        carries a sample volume with a video table file A and B. The driver is\n"
               "        taken to be loaded from the first DXE driver file of the volumes\n"
               "  --calls: only the driver's boot service calls during its entry and one\n"
               "        GetVideoTable call, and what the entry left on its handles, as the\n"
               "        real-firmware runs write them\n"
               "  boards:";
  for (const auto &Name : emu::BoardNames()) {
    std::cout << ' ' << Name;
  }
  std::cout << '\n';
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Yes(bool Value) { return Value ? "yes" : "no"; }

// Two small tables, each starting with its name, for a board without volumes
// of its own.
std::vector<uint8_t> SampleVolume() {
  auto Table = [](const char *Name, size_t Size) {
    std::vector<uint8_t> Bytes(Size);
    std::memcpy(Bytes.data(), Name, std::strlen(Name));
    for (size_t Index = std::strlen(Name); Index < Size; Index++) {
      Bytes[Index] = static_cast<uint8_t>(Index);
    }
    return Bytes;
  };
  return fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, Table("SAMPLE VIDEO TABLE A", 256)),
                          fv::RawFile(VIDEO_TABLE_FILE_B_GUID, Table("SAMPLE VIDEO TABLE B", 192))});
}

// The first DXE driver file of a volume, as the dispatcher would find the
// driver there.
std::optional<emu::ImageSource> DriverFileIn(emu::FirmwareVolumeProtocol &Volume) {
  for (const auto &File : Volume.Volume().Files()) {
    if (File.Type == EFI_FV_FILETYPE_DRIVER) {
      return emu::ImageSource{Volume.Handle(), File.Name};
    }
  }
  return std::nullopt;
}

std::string Preview(const VOID *Table, UINT32 Size) {
  std::string Text;
  const auto *Bytes = static_cast<const uint8_t *>(Table);
  for (UINT32 Index = 0; Index < Size && Index < 16; Index++) {
    char Hex[4];
    std::snprintf(Hex, sizeof(Hex), "%02X ", Bytes[Index]);
    Text += Hex;
  }
  return Text + (Size > 16 ? "..." : "");
}

}  // namespace

int main(int Argc, char **Argv) {
  std::string BoardName = "default";
  std::optional<EFI_BOOT_MODE> BootMode;
  bool Quiet = false;
  bool CallsOnly = false;
  std::vector<std::string> Volumes;
  for (int Index = 1; Index < Argc; Index++) {
    const std::string Argument = Argv[Index];
    if (Argument == "--fv" && Index + 1 < Argc) {
      Volumes.push_back(Argv[++Index]);
    } else if (Argument == "--board" && Index + 1 < Argc) {
      BoardName = Argv[++Index];
    } else if (Argument == "--boot-mode" && Index + 1 < Argc) {
      BootMode = static_cast<EFI_BOOT_MODE>(std::stoul(Argv[++Index], nullptr, 0));
    } else if (Argument == "--quiet") {
      Quiet = true;
    } else if (Argument == "--calls") {
      CallsOnly = true;
    } else {
      Usage();
      return Argument == "--help" ? 0 : 2;
    }
  }
  auto Board = emu::BoardNamed(BoardName);
  if (!Board) {
    Usage();
    return 2;
  }
  if (BootMode) {
    Board->BootMode = *BootMode;
  }

  emu::Platform Platform(*Board);
  if (!CallsOnly) {
    std::cout << "Board " << Board->Name << ": boot mode " << Hex(Board->BootMode) << ", HOB list "
              << Yes(Board->HobList) << ", embedded controller " << Yes(Board->EmbeddedControllerStatus.has_value())
              << ", LPC device ID " << Hex(Board->Chipset.LpcDeviceId) << ", video strap "
              << (Board->VideoStrapHigh ? "high" : "low") << "\n";
  }
  std::optional<emu::ImageSource> Source;
  emu::FirmwareVolumeProtocol *SourceVolume = nullptr;
  try {
    if (Volumes.empty()) {
      Platform.AddFirmwareVolume(SampleVolume());
      if (!CallsOnly) {
        std::cout << "Firmware volume: the sample volume (video table files A and B)\n";
      }
    }
    for (const auto &Path : Volumes) {
      std::ifstream File(Path, std::ios::binary);
      if (!File) {
        std::cerr << "dpd-sim: cannot open " << Path << "\n";
        return 2;
      }
      emu::FirmwareVolumeProtocol &Volume =
          Platform.AddFirmwareVolume(std::vector<uint8_t>(std::istreambuf_iterator<char>(File), {}));
      if (!CallsOnly) {
        std::cout << "Firmware volume: " << Path << "\n";
      }
      if (!Source) {
        Source = DriverFileIn(Volume);
        SourceVolume = Source ? &Volume : nullptr;
      }
    }
  } catch (const std::exception &Error) {
    std::cerr << "dpd-sim: " << Error.what() << "\n";
    return 2;
  }
  emu::LoadedImage &Image = Platform.LoadImage(emu::DriverHostImage(), {.Source = Source});
  if (CallsOnly) {
    return dpdsim::RunDriverCalls(Platform, Image, SourceVolume);
  }
  std::cout << "Loaded " << Image.Name() << " at " << Hex(Image.Base()) << " (" << Image.Size() << " bytes)\n";
  const EFI_STATUS EntryStatus = Platform.StartImage(Image);
  std::cout << "ImageEntryPoint returned " << emu::StatusName(EntryStatus) << "\n\n";

  auto *Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  if (Policy == nullptr) {
    std::cout << "No DISPLAY_POLICY_PROTOCOL is installed.\n";
  } else {
    VOID *OnImage = nullptr;
    Platform.BootServices()->HandleProtocol(Image.Handle(), &DISPLAY_POLICY_PROTOCOL_GUID, &OnImage);
    std::cout << "DISPLAY_POLICY_PROTOCOL at " << Hex(reinterpret_cast<uint64_t>(Policy))
              << (OnImage == Policy ? " on the image handle" : " NOT on the image handle") << ":\n";
    std::cout << "  Revision            " << Policy->Revision << "\n";
    UINT32 LidState = 0;
    const EFI_STATUS LidStatus = Policy->GetLidState(&LidState);
    std::cout << "  GetLidState         " << Image.Symbolize(reinterpret_cast<void *>(Policy->GetLidState)) << " -> "
              << emu::StatusName(LidStatus) << ", lid state " << LidState << "\n";
    VOID *Table = nullptr;
    UINT32 TableSize = 0;
    const EFI_STATUS TableStatus = Policy->GetVideoTable(&Table, &TableSize);
    std::cout << "  GetVideoTable       " << Image.Symbolize(reinterpret_cast<void *>(Policy->GetVideoTable)) << " -> "
              << emu::StatusName(TableStatus) << ", " << TableSize << " bytes";
    if (!EFI_ERROR(TableStatus) && Table != nullptr) {
      std::cout << ": " << Preview(Table, TableSize);
      Platform.BootServices()->FreePool(Table);
    }
    std::cout << "\n";
    std::cout << "  UnsupportedService  " << Image.Symbolize(reinterpret_cast<void *>(Policy->UnsupportedService))
              << " -> " << emu::StatusName(Policy->UnsupportedService()) << "\n";
    std::cout << "  ReservedGuid        " << emu::FormatGuid(Policy->ReservedGuid) << "\n";
  }
  for (const EFI_GUID *Signal : {&RECOVERY_BOOT_SIGNAL_GUID, &NORMAL_BOOT_SIGNAL_GUID}) {
    for (EFI_HANDLE Handle : Platform.Firmware().Handles().HandlesWith(*Signal)) {
      std::cout << "Boot signal " << emu::DescribeGuid(*Signal) << " on handle " << Hex(reinterpret_cast<uint64_t>(Handle))
                << (Handle == Image.Handle() ? " (the image handle)" : " (a handle of its own)") << "\n";
    }
  }
  std::cout << "EmbeddedControllerPresent = " << int{Image.Variable<BOOLEAN>("EmbeddedControllerPresent")} << "\n";
  if (auto *Frequency = static_cast<const uint64_t *>(Platform.Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID))) {
    std::cout << "TSC frequency table: " << *Frequency << " Hz (board TSC " << Board->Clock.TscHz << " Hz)\n";
  } else {
    std::cout << "TSC frequency table: not published\n";
  }
  std::cout << "Simulated time of the entry: " << static_cast<double>(Platform.Machine().Clock().Now()) / 1e12
            << " ms\n";

  const auto &Calls = Platform.Trace().Calls();
  std::cout << "\nFirmware service calls (" << Calls.size() << "):\n";
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    std::cout << "  " << Index + 1 << " " << Platform.Describe(Calls[Index].Caller) << "  "
              << Platform.Trace().Format(Calls[Index]) << "\n";
  }
  if (!Quiet) {
    const auto &Accesses = Platform.Machine().Trace().Accesses();
    std::cout << "\nHardware accesses (" << Accesses.size() << "):\n";
    for (const auto &Access : Accesses) {
      std::cout << "  " << emu::AccessTrace::Format(Access) << "\n";
    }
  }

  const emu::Findings Findings = Platform.Report();
  std::cout << "\nFindings: " << Findings.Defects.size() << " defect(s), " << Findings.Leaks.size()
            << " allocation(s) left behind\n";
  for (const auto &Defect : Findings.Defects) {
    std::cout << "  defect in " << emu::NameOf(Defect.Id) << " from " << Platform.Describe(Defect.Caller) << ": "
              << Defect.What << "\n";
  }
  for (const auto &Leak : Findings.Leaks) {
    std::cout << "  " << Leak.Size << " bytes at " << Hex(Leak.Address) << " left by " << Platform.Describe(Leak.Owner)
              << "\n";
  }
  return EFI_ERROR(EntryStatus) || !Findings.Defects.empty() || !Findings.Leaks.empty() ? 1 : 0;
}
