// Writes the fuzzers' seed corpora: for the boot fuzzer, each example board
// (and a few fault plans and volumes on the default one); for the volume
// reader, volumes as fvbuild makes them, one with an EFI-compressed volume,
// and EFI-compressed data on its own. The corpora in fuzz/corpus are this
// program's output, and a test checks that they still are:
//   build/sanitize/fuzz/fuzz-seeds fuzz/corpus
#include "BoardFile.h"
#include "BootInput.h"
#include "Guid/BootScriptTable.h"
#include "Guids.h"
#include "Judge.h"
#include "VideoTable.h"
#include "fv/EfiCompression.h"
#include "fv/FirmwareFile.h"
#include "fv/VolumeBuilder.h"

#include <algorithm>
#include <cstring>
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

dpdfuzz::FaultInput Fault(emu::Service Id, uint8_t Occurrence, EFI_STATUS Status, bool SecondImage = false) {
  dpdfuzz::FaultInput Fault;
  const auto Services = dpdfuzz::FaultServices();
  const auto Service = std::find(Services.begin(), Services.end(), Id);
  const auto Statuses = dpdfuzz::FaultStatuses(Id);
  const auto Answer = std::find(Statuses.begin(), Statuses.end(), Status);
  // An index past the end would wrap onto another service or status.
  if (Service == Services.end() || Answer == Statuses.end()) {
    throw std::runtime_error("a seed fails " + std::string(emu::InfoOf(Id).Name) + " with a status it cannot fail it with");
  }
  Fault.Service = static_cast<uint8_t>(Service - Services.begin());
  Fault.Status = static_cast<uint8_t>(Answer - Statuses.begin());
  Fault.Occurrence = Occurrence;
  Fault.SecondImage = SecondImage;
  return Fault;
}

std::vector<uint8_t> TablesVolume() {
  return fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, std::vector<uint8_t>(64, 0xA5)),
                          fv::FreeformFile(VIDEO_TABLE_FILE_B_GUID, {{EFI_SECTION_RAW, std::vector<uint8_t>(48, 0xB6)}})},
                         fv::VolumeOptions{512, 1, std::nullopt, fv::DefaultVolumeAttributes});
}

// An example board as the fuzzer boots it: its chip, firmware and SMM, its
// images, and the steps of its phases after the entries.
dpdfuzz::BootScenario FromBoardFile(const dpdsim::BoardFile &File) {
  dpdfuzz::BootScenario S = dpdfuzz::FromBoard(File);
  if (File.Config.Smm) {
    static const EFI_GUID Entries[] = {BOOT_SCRIPT_DATA_LOCK_BOX_GUID, BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID,
                                       BOOT_SCRIPT_HEADER_LOCK_BOX_GUID};
    for (const auto &Entry : File.Config.Smm->LockBox.Preloaded) {
      for (size_t Index = 0; Index < 3; Index++) {
        S.PreloadedEntries |= emu::SameGuid(Entry.Guid, Entries[Index]) ? static_cast<uint8_t>(1 << Index) : 0;
      }
    }
    for (const auto &Rule : File.Config.Smm->LockBox.Rules) {
      if (S.LockBoxRules.size() == dpdfuzz::MaxLockBoxRules) {
        break;
      }
      const auto Refusals = dpdfuzz::LockBoxRefusals();
      dpdfuzz::LockBoxRuleInput Made;
      Made.Action = Rule.Do == emu::LockBoxRule::Action::Refuse ? 1 : Rule.Do == emu::LockBoxRule::Action::Ignore ? 2 : 0;
      Made.Message = static_cast<uint8_t>(std::min<uint32_t>(Rule.Message, 15));
      Made.Status = static_cast<uint8_t>(std::find(Refusals.begin(), Refusals.end(), Rule.Status) - Refusals.begin());
      S.LockBoxRules.push_back(Made);
    }
  }
  if (File.Config.Smm && File.Config.Pcd) {
    S.Attacks.assign(File.Config.Attacker.Attacks.begin(),
                     File.Config.Attacker.Attacks.begin() +
                         static_cast<std::ptrdiff_t>(std::min(File.Config.Attacker.Attacks.size(), dpdfuzz::MaxAttacks)));
  }
  S.Loads = static_cast<uint8_t>(std::clamp<size_t>(File.Images.size(), 1, dpdfuzz::MaxLoads));
  S.SecondLoadInSmm = File.Images.size() > 1 && File.Images[1].Smm;
  S.RuntimeImages = !File.Images.empty() && File.Images[0].CodeType == EfiRuntimeServicesCode;
  S.LoaderImages = !File.Images.empty() && File.Images[0].CodeType == EfiLoaderCode;
  S.FillLength = static_cast<uint16_t>(std::min<uint32_t>(File.BootScript.TableLength, 0xFFFF));
  S.FillPages = static_cast<uint8_t>(std::clamp<uint16_t>(File.BootScript.TablePages, 1, dpdfuzz::MaxTablePages));
  if (File.BootScript.ClaimedLength) {
    S.ClaimedLength = static_cast<uint16_t>(std::min<uint32_t>(*File.BootScript.ClaimedLength, 0xFFFF));
  }
  static const std::pair<const char *, dpdfuzz::Operation> Steps[] = {
      {"get-lid-state", dpdfuzz::Operation::GetLidState},
      {"get-video-table", dpdfuzz::Operation::GetVideoTable},
      {"unsupported-service", dpdfuzz::Operation::UnsupportedService},
      {"fill-boot-script", dpdfuzz::Operation::FillBootScript},
      {"dxe-ready-to-lock", dpdfuzz::Operation::DxeReadyToLock},
      {"smm-ready-to-lock", dpdfuzz::Operation::SmmReadyToLock},
      {"install-pointer-registry", dpdfuzz::Operation::InstallPointerRegistry},
      {"install-smm-variable", dpdfuzz::Operation::InstallSmmVariable},
      {"exit-boot-services", dpdfuzz::Operation::ExitBootServices},
  };
  S.Operations.clear();
  for (const auto &Phase : File.Phases) {
    for (const auto &[Name, Op] : Steps) {
      if (Phase.Kind == Name && S.Operations.size() < dpdfuzz::MaxOperations) {
        S.Operations.push_back(Op);
      }
    }
  }
  return S;
}

// The firmware's answers each branch of the driver takes: refusals, and
// successes that did not do the work (a fault with EFI_SUCCESS writes no
// output). The occurrences count the image's own calls of the service, in
// the order of its entry: on the default board image 1 locates SMM base 2
// first (1), then the registry (2, 3), SMM base 2 again (4), the PCD (5) ...;
// its HandleProtocol calls are the loaded image (1) and GetVideoTable's
// volume (2); its AllocatePool calls the TSC table (1), the record (2) and
// then one message buffer per LockBox message. The SMM load (image 2)
// locates SMM base 2 three times (the third for its SMST), then the PCD,
// SMM base 2 and SMM access 2 (6).
void WriteAnswerSeeds(const std::filesystem::path &Directory, const dpdfuzz::BootScenario &Default,
                      const dpdfuzz::BootScenario &Smm) {
  using emu::Service;
  struct Answers {
    const char *Name;
    bool OnSmmLoad;
    std::vector<dpdfuzz::FaultInput> Faults;
  };
  const Answers Seeds[] = {
      {"record-install-refused", false, {Fault(Service::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES)}},
      {"record-and-signal-refused",
       false,
       {Fault(Service::InstallProtocolInterface, 1, EFI_OUT_OF_RESOURCES),
        Fault(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES)}},
      {"volume-handle-refused", false, {Fault(Service::HandleProtocol, 2, EFI_UNSUPPORTED)}},
      {"volume-handle-without-interface", false, {Fault(Service::HandleProtocol, 2, EFI_SUCCESS)}},
      {"loaded-image-refused", false, {Fault(Service::HandleProtocol, 1, EFI_UNSUPPORTED)}},
      {"loaded-image-without-interface", false, {Fault(Service::HandleProtocol, 1, EFI_SUCCESS)}},
      {"smm-base-without-interface", false, {Fault(Service::LocateProtocol, 1, EFI_SUCCESS)}},
      {"tsc-pool-refused", false, {Fault(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES)}},
      {"tsc-pool-without-buffer", false, {Fault(Service::AllocatePool, 1, EFI_SUCCESS)}},
      {"record-page-without-a-page", false, {Fault(Service::AllocatePages, 1, EFI_SUCCESS)}},
      {"record-token-not-kept", false, {Fault(Service::PcdSet64, 1, EFI_INVALID_PARAMETER)}},
      {"lock-event-refused", false, {Fault(Service::CreateEvent, 2, EFI_OUT_OF_RESOURCES)}},
      {"lock-event-refused-token-kept",
       false,
       {Fault(Service::CreateEvent, 2, EFI_OUT_OF_RESOURCES), Fault(Service::PcdSet64, 2, EFI_INVALID_PARAMETER)}},
      {"smm-load-smst-base-missing", true, {Fault(Service::LocateProtocol, 3, EFI_NOT_FOUND, true)}},
      {"smm-load-smst-base-without-interface", true, {Fault(Service::LocateProtocol, 3, EFI_SUCCESS, true)}},
      {"smm-load-smst-refused", true, {Fault(Service::GetSmstLocation, 1, EFI_UNSUPPORTED, true)}},
      {"smm-load-smst-without-table", true, {Fault(Service::GetSmstLocation, 1, EFI_SUCCESS, true)}},
      {"smm-load-smram-map-missing", true, {Fault(Service::LocateProtocol, 6, EFI_NOT_FOUND, true)}},
      {"smm-load-smram-map-without-interface", true, {Fault(Service::LocateProtocol, 6, EFI_SUCCESS, true)}},
      {"smm-copy-pool-refused", true, {Fault(Service::SmmAllocatePool, 1, EFI_OUT_OF_RESOURCES, true)}},
      {"smm-copy-pool-without-buffer", true, {Fault(Service::SmmAllocatePool, 1, EFI_SUCCESS, true)}},
      {"smm-copy-token-not-kept", true, {Fault(Service::PcdSet64, 1, EFI_INVALID_PARAMETER, true)}},
      {"smm-load-without-a-record", true, {Fault(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES)}},
  };
  for (const auto &Each : Seeds) {
    dpdfuzz::BootScenario Scenario = Each.OnSmmLoad ? Smm : Default;
    Scenario.Faults = Each.Faults;
    Write(Directory / (std::string(Each.Name) + ".boot"), dpdfuzz::Encode(Scenario));
  }
  // The lock's first message without its buffer (the board's phases lock).
  dpdfuzz::BootScenario Locked = FromBoardFile(dpdsim::ResolveBoard("default"));
  Locked.Faults = {Fault(Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES)};
  Write(Directory / "lockbox-message-pool-refused.boot", dpdfuzz::Encode(Locked));
  // A runtime image whose entry fails, the registry refusing to give back
  // each address it holds: the image stays loaded.
  dpdfuzz::BootScenario Runtime = FromBoardFile(dpdsim::ResolveBoard("runtime-image"));
  Runtime.Faults = {Fault(Service::InstallProtocolInterface, 2, EFI_OUT_OF_RESOURCES),
                    Fault(Service::RemovePointer, 1, EFI_INVALID_PARAMETER),
                    Fault(Service::RemovePointer, 2, EFI_INVALID_PARAMETER)};
  Write(Directory / "runtime-entry-failed-registry-keeps-pointers.boot", dpdfuzz::Encode(Runtime));
}

// What the board and its hardware can be: every chip the driver knows, entry
// with interrupts off, a PM timer that leaps before the wait's first read,
// and the SMM load taking over a record without a table, or one whose
// claimed length runs past its pages.
void WriteHardwareSeeds(const std::filesystem::path &Directory, const dpdfuzz::BootScenario &Default,
                        const dpdfuzz::BootScenario &Smm) {
  for (uint32_t Id = 0; Id <= 0xFFFF; Id++) {
    if (!judge::KnownChip(static_cast<uint16_t>(Id)) || Id == Default.Board.Config.Chipset.LpcDeviceId) {
      continue;
    }
    dpdfuzz::BootScenario Chip = Default;
    Chip.Board.Config.Chipset.LpcDeviceId = static_cast<uint16_t>(Id);
    char Name[32];
    (void)std::snprintf(Name, sizeof(Name), "chip-%04x.boot", static_cast<unsigned>(Id));
    Write(Directory / Name, dpdfuzz::Encode(Chip));
  }
  dpdfuzz::BootScenario InterruptsOff = Default;
  InterruptsOff.Board.Config.InterruptsEnabled = false;
  Write(Directory / "interrupts-off-at-entry.boot", dpdfuzz::Encode(InterruptsOff));
  dpdfuzz::BootScenario Leap = Default;
  Leap.Board.Config.PmTimer.Injected = emu::PmTimerConfig::Fault::Jump;
  Leap.Board.Config.PmTimer.JumpAt = emu::Microseconds(4);
  Leap.Board.Config.PmTimer.JumpBy = 10000;
  Write(Directory / "pm-timer-leaps-at-once.boot", dpdfuzz::Encode(Leap));
  dpdfuzz::BootScenario Unfilled = Smm;
  std::erase(Unfilled.Operations, dpdfuzz::Operation::FillBootScript);
  Write(Directory / "smm-load-takes-over-an-empty-record.boot", dpdfuzz::Encode(Unfilled));
  dpdfuzz::BootScenario Overlong = Smm;
  Overlong.FillPages = 1;
  Overlong.ClaimedLength = EFI_PAGE_SIZE;
  Write(Directory / "smm-load-takes-over-an-overlong-record.boot", dpdfuzz::Encode(Overlong));
}

void WriteBootSeeds(const std::filesystem::path &Directory) {
  std::filesystem::create_directories(Directory);
  for (const auto &Name : dpdsim::BuiltinBoardNames()) {
    Write(Directory / (Name + ".boot"), dpdfuzz::Encode(FromBoardFile(dpdsim::ResolveBoard(Name))));
  }
  const dpdfuzz::BootScenario Default = dpdfuzz::FromBoard(dpdsim::ResolveBoard("default"));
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
  Later.Board.PublishedTscHz = 2'400'000'000;
  Later.Loads = 2;
  Write(Directory / "two-loads-after-an-earlier-table.boot", dpdfuzz::Encode(Later));

  // What code outside SMM can leave for the SMM load: the record, its table,
  // or the SMM copy where SMM must not take them.
  const dpdfuzz::BootScenario Smm = FromBoardFile(dpdsim::ResolveBoard("smm-load"));
  struct Placed {
    const char *Name;
    bool RecordInSmram;
    bool TableInSmram;
    dpdfuzz::SmmCopyInput Copy;
  };
  const Placed Placements[] = {
      {"earlier-record-in-smram", true, false, dpdfuzz::SmmCopyInput::None},
      {"earlier-table-in-smram", false, true, dpdfuzz::SmmCopyInput::None},
      {"smm-copy-outside-smram", false, false, dpdfuzz::SmmCopyInput::Outside},
      {"smm-copy-straddling-smram", false, false, dpdfuzz::SmmCopyInput::Straddling},
      {"smm-copy-there-before", false, false, dpdfuzz::SmmCopyInput::Genuine},
      {"smm-copy-taken-over-before", false, false, dpdfuzz::SmmCopyInput::Filled},
      {"smm-copy-wrapping-around", false, false, dpdfuzz::SmmCopyInput::Wrapping},
  };
  for (const auto &Each : Placements) {
    dpdfuzz::BootScenario Scenario = Smm;
    // The earlier table stays the record's through the lock.
    std::erase(Scenario.Operations, dpdfuzz::Operation::FillBootScript);
    dpdfuzz::RecordInput Record;
    Record.Table = true;
    Record.Length = 0x80;
    Record.InSmram = Each.RecordInSmram;
    Record.TableInSmram = Each.TableInSmram;
    Scenario.EarlierRecord = Record;
    Scenario.EarlierSmmCopy = Each.Copy;
    Write(Directory / (std::string(Each.Name) + ".boot"), dpdfuzz::Encode(Scenario));
  }
  // The SMM load told by its last probe that it runs outside SMM, its record
  // pool refused: it takes back the SMM notifications its earlier probes let
  // it register.
  dpdfuzz::BootScenario Told = Smm;
  Told.Faults = {Fault(emu::Service::InSmm, 4, EFI_INVALID_PARAMETER, true),
                 Fault(emu::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, true)};
  Write(Directory / "smm-load-told-outside-then-no-record-pool.boot", dpdfuzz::Encode(Told));
  // ... and the firmware keeps its SMM notifications: it stays loaded.
  for (uint8_t Unhooking : {3, 4}) {
    dpdfuzz::BootScenario Kept = Told;
    Kept.Faults.push_back(Fault(emu::Service::SmmRegisterProtocolNotify, Unhooking, EFI_INVALID_PARAMETER, true));
    Write(Directory / ("smm-load-told-outside-keeps-notification-" + std::to_string(Unhooking - 2) + ".boot"),
          dpdfuzz::Encode(Kept));
  }
  WriteAnswerSeeds(Directory, Default, Smm);
  WriteHardwareSeeds(Directory, Default, Smm);
}

// A volume whose firmware-volume image file holds the tables' volume in an
// EFI-compressed section, that volume naming itself and giving its used size.
std::vector<uint8_t> EfiCompressedVolume() {
  fv::VolumeOptions Named{4096, 1, VIDEO_TABLE_FILE_B_GUID, fv::DefaultVolumeAttributes, true};
  const auto Inner = fv::EncodeSections({{EFI_SECTION_FIRMWARE_VOLUME_IMAGE,
                                          fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, {1, 2, 3, 4})}, Named)}});
  std::vector<uint8_t> Compression(4);
  const auto Length = static_cast<uint32_t>(Inner.size());
  std::memcpy(Compression.data(), &Length, sizeof(Length));
  Compression.push_back(EFI_STANDARD_COMPRESSION);
  const auto Compressed = fv::EfiCompress(Inner);
  Compression.insert(Compression.end(), Compressed.begin(), Compressed.end());
  fv::FileInput File;
  File.Name = VIDEO_TABLE_FILE_B_GUID;
  File.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  File.Sections.push_back({EFI_SECTION_COMPRESSION, Compression});
  return fv::BuildVolume({File});
}

void WriteVolumeSeeds(const std::filesystem::path &Directory) {
  std::filesystem::create_directories(Directory);
  Write(Directory / "two-tables.fv", TablesVolume());
  Write(Directory / "named-volume.fv",
        fv::BuildVolume({fv::RawFile(VIDEO_TABLE_FILE_A_GUID, {1, 2, 3, 4})},
                        fv::VolumeOptions{4096, 0, VIDEO_TABLE_FILE_B_GUID, fv::DefaultVolumeAttributes}));
  Write(Directory / "efi-compressed.fv", EfiCompressedVolume());
  // The EFI-compressed data on its own: blocks of every part of the format.
  Write(Directory / "efi-stream.bin", fv::EfiCompress(TablesVolume()));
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
