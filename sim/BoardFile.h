// A board file: a board described in TOML (docs/boards.md), read into what
// the emulated platform is built from and what the simulator does on it.
// The boards in boards/ are the examples and the built-in names.
#pragma once

#include "Board.h"
#include "BoardSchema.h"
#include "Phases.h"
#include "firmware/FirmwareVolumeProtocol.h"
#include "fv/FileIo.h"
#include "fv/VolumeBuilder.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dpdsim {

// A bad argument or file: the message names it (and, in a board file, the
// line and the key). The tools answer it with exit status 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class VolumeFileType { Raw, Freeform, Driver };

struct VolumeFile {
  EFI_GUID Name{};
  VolumeFileType Type = VolumeFileType::Raw;
  std::string Path;  // resolved against the board file's folder
};

struct VolumeSpec {
  enum class Source { Sample, Image, Files };
  Source From = Source::Sample;
  std::string Path;                // Image: the volume file, resolved
  std::vector<VolumeFile> Files;   // Files: built into a volume when the board boots
  fv::VolumeOptions Layout;        // Files: block size, erase polarity, volume name
  emu::FirmwareVolumeOptions Protocol;  // what its ReadFile answers
  std::string Label;               // how the report names the volume
  std::string Origin;              // where it was described, for messages: "board.toml:14"
};

struct ImageSpec {
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;
  EFI_MEMORY_TYPE DataType = EfiBootServicesData;
  // From the first DXE driver file of the volumes, when one holds one; else
  // from nothing the platform models.
  bool FromVolume = true;
  // Loaded into SMRAM by the SMM dispatcher, as a combined SMM/DXE driver is
  // a second time; its entry runs in SMM.
  bool Smm = false;
};

struct FaultSpec {
  emu::Service Id = emu::Service::Count;
  uint32_t Occurrence = 1;  // the n-th call of the service in the boot, whoever makes it
  EFI_STATUS Status = EFI_SUCCESS;
};

// The emulator's board as a board file leaves it by default: as the
// emulator's own, but with service calls that take simulated time.
inline emu::BoardConfig BoardFileConfig() {
  emu::BoardConfig Config;
  Config.Clock.ServiceCallCost = emu::Microseconds(1);
  return Config;
}

// What a board may hold. Each bound lies far beyond any platform (a driver
// file is loaded at most twice a boot, a boot makes a few hundred service
// calls) and keeps a boot at the bound within seconds; a board beyond one is
// refused, naming the bound.
struct BoardLimits {
  static constexpr size_t Images = 64;
  static constexpr size_t Faults = 4096;
  static constexpr size_t Phases = 10000;
  static constexpr size_t Volumes = 256;  // published, those inside flash images counted
};

// The board's settings (BoardSchema.h), and what the file lists.
struct BoardFile : BoardState {
  BoardFile() { Config = BoardFileConfig(); }
  std::string Name;
  std::string Description;
  std::string Path;  // the file it was read from
  std::vector<VolumeSpec> Volumes;  // one sample volume unless the file says
  std::vector<ImageSpec> Images;    // one image unless the file says
  std::vector<FaultSpec> Faults;
  std::vector<PhaseStep> Phases;    // DefaultPhases unless the file says
};

BoardFile ReadBoardFile(const std::string &Path);
// The text of a board file that Path names in messages.
BoardFile ParseBoardText(std::string_view Text, const std::string &Path);

// The folder of the example boards, whose file names are the built-in names.
std::string BoardsDirectory();
std::vector<std::string> BuiltinBoardNames();  // sorted
// A path (it ends in .toml or holds a slash), "-" for standard input, or a
// built-in name.
BoardFile ResolveBoard(const std::string &NameOrPath);

// The bytes of a file, or an InputError naming What (and the reason).
std::vector<uint8_t> ReadInputFile(const std::string &Path, const std::string &What, const fv::InputKind &Kind);

}  // namespace dpdsim
