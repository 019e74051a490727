// One simulated boot of a board file: the emulated platform built as the
// file describes it, and the phases run on it one after another, each with
// the stretch of the service and access traces it made and what came of it.
#pragma once

#include "BoardFile.h"
#include "DisplayPolicyProtocol.h"
#include "Facts.h"
#include "Phases.h"
#include "EmulatedBoot.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dpdsim {

struct PhaseRecord {
  PhaseStep Step;
  const PhaseKind *Kind = nullptr;
  // The calls [FirstCall, EndCall) and accesses [FirstAccess, EndAccess) of
  // the traces, and the simulated time, that the phase spans.
  size_t FirstCall = 0;
  size_t EndCall = 0;
  size_t FirstAccess = 0;
  size_t EndAccess = 0;
  emu::Femtoseconds Start = 0;
  emu::Femtoseconds End = 0;
  std::optional<EFI_STATUS> Status;  // what the operation the phase makes answered
  std::string Outcome;              // one line, with its meaning
};

struct ImageRun {
  ImageSpec Spec;
  emu::LoadedImage *Loaded = nullptr;
  size_t SourceVolume = 0;  // from 1; 0: the image came from no volume
  std::optional<EFI_GUID> SourceFile;
  std::optional<EFI_STATUS> EntryStatus;
};

struct VolumeRun {
  VolumeSpec Spec;
  emu::FirmwareVolumeProtocol *Protocol = nullptr;
};

// The record as the graphics output driver found it.
struct LocatedRecord {
  DISPLAY_POLICY_PROTOCOL *Policy = nullptr;
  EFI_HANDLE Handle = nullptr;   // the handle that carries it
  size_t OwnerImage = 0;         // from 1: the image whose handle it is; 0 none
  size_t Phase = 0;              // the locate-policy phase, an index into Phases
};

struct LidStateCall {
  size_t Phase = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Value = 0;
};

struct VideoTableCall {
  size_t Phase = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  bool PointerNull = true;
  UINT32 Size = 0;
  std::vector<uint8_t> Bytes;  // the table handed over, as far as the buffer holds it
  bool SizeBeyondBuffer = false;
};

struct UnsupportedCall {
  size_t Phase = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

// The driver image a board's images run, when one is asked for, and why.
// None asked for: the image DPD_DRIVER_IMAGE names, else the driver's own
// file where the volumes hold it (its PE32 section, run natively), else this
// build's host image.
struct DriverChoice {
  emu::DriverImage *Image = nullptr;
  std::string Why;  // "given with --image"
};

// Where the image that runs came from.
enum class DriverSource { Volume, Asked, Environment, Host };

class Session {
 public:
  // Builds the platform, publishes the tables and volumes and arms the
  // faults. A volume that cannot be read or built throws InputError, and so
  // does a driver file of the volumes whose image cannot be loaded. A volume
  // image may be a whole flash image: each of its volumes is published, as
  // a DXE core publishes them.
  explicit Session(BoardFile Board, DriverChoice Choice = {});
  Session(BoardFile Board, emu::DriverImage &Driver) : Session(std::move(Board), {&Driver, "given to the tool"}) {}
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // The board's phases in order.
  void Run();
  void RunPhase(const PhaseStep &Step);

  // Loads image N (from 1) as the board's [[images]] entry describes it.
  emu::LoadedImage &LoadImage(uint32_t Number);

  const BoardFile &Board() const { return Board_; }
  emu::DriverImage &Driver() const { return *Driver_; }
  DriverSource Source() const { return Source_; }
  // Why the image that runs is the one: "the driver file 83119911-... of volume 3".
  const std::string &DriverWhy() const { return DriverWhy_; }
  emu::EmulatedBoot &Platform() { return *Platform_; }
  const emu::EmulatedBoot &Platform() const { return *Platform_; }

  std::vector<VolumeRun> Volumes;
  std::vector<ImageRun> Images;
  std::vector<PhaseRecord> Phases;
  std::optional<LocatedRecord> Record;
  // Why locate-policy took no record it found: it lies in freed memory.
  std::string FreedRecord;
  std::vector<LidStateCall> LidStates;
  std::vector<VideoTableCall> VideoTables;
  std::vector<UnsupportedCall> Unsupported;
  uint8_t *BootScriptTable = nullptr;  // the pages fill-boot-script put the table on
  // When SMM locked: how many LockBox messages had reached the handler by
  // then, and the phase it locked in (empty: before the boot, smm.locked).
  // None while SMM is not locked.
  struct SmmLockPoint {
    size_t Messages = 0;
    std::string Phase;
  };
  std::optional<SmmLockPoint> SmmLock;
  // What the board's own files hold that the boot leaves out: bytes of a
  // flash image in no volume, layers whose volumes cannot be published.
  std::vector<std::string> Warnings;

  // What the judge is told of the boot: the phases start the images, play
  // the graphics output driver and take the platform's steps through it.
  judge::Observer &Watch() { return *Watch_; }

 private:
  void ChooseDriver(DriverChoice Choice);

  BoardFile Board_;
  emu::DriverImage *Driver_ = nullptr;
  DriverSource Source_ = DriverSource::Host;
  std::string DriverWhy_;
  std::unique_ptr<emu::EmulatedBoot> Platform_;
  std::unique_ptr<judge::Observer> Watch_;
};

// The volume a board carries when it names none: video table files A and
// B, each a short table that starts with its own name.
std::vector<uint8_t> SampleVolume();

}  // namespace dpdsim
