#include "FuzzedBoot.h"

#include "BootInput.h"
#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "Facts.h"
#include "Guid/TscFrequencyTable.h"
#include "Judge.h"
#include "JudgeFault.h"
#include "EmulatedBoot.h"
#include "VideoTable.h"
#include "firmware/SmramArena.h"
#include "fv/VolumeBuilder.h"
#include "loader/ImageSlot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace dpdfuzz {
namespace {

// The boot under way, whose calls a failure prints.
emu::EmulatedBoot *Running = nullptr;

constexpr EFI_GUID OtherFile = {0x0B1E0B1E, 0x0B1E, 0x0B1E, {0x0B, 0x1E, 0x0B, 0x1E, 0x0B, 0x1E, 0x0B, 0x1E}};

std::vector<uint8_t> Table(uint16_t Size, uint8_t Fill) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Bytes.size(); Index++) {
    Bytes[Index] = static_cast<uint8_t>(Fill + Index);
  }
  return Bytes;
}

std::vector<uint8_t> BuildVolume(const dpdfuzz::VolumeInput &Volume) {
  std::vector<fv::FileInput> Files;
  auto Add = [&](const EFI_GUID &Name, std::vector<uint8_t> Bytes) {
    Files.push_back(Volume.Freeform ? fv::FreeformFile(Name, {fv::SectionInput{EFI_SECTION_RAW, std::move(Bytes)}})
                                    : fv::RawFile(Name, std::move(Bytes)));
  };
  if (Volume.OtherFile) {
    Files.push_back(fv::RawFile(OtherFile, {1, 2, 3}));
  }
  if (Volume.FileA) {
    Add(VIDEO_TABLE_FILE_A_GUID, Table(Volume.SizeA, Volume.Fill));
  }
  if (Volume.FileB) {
    Add(VIDEO_TABLE_FILE_B_GUID, Table(Volume.SizeB, static_cast<uint8_t>(Volume.Fill ^ 0xFF)));
  }
  return fv::BuildVolume(Files);
}

// The volume an input describes, checked as the DXE core checks each one it
// publishes; none for bytes that are no volume. The same input gives the
// same bytes and the same bytes the same volume, so boots share both.
std::shared_ptr<const fv::FirmwareVolume> Check(const std::vector<uint8_t> &Image) {
  try {
    return std::make_shared<const fv::FirmwareVolume>(Image);
  } catch (const fv::FormatError &) {
    return nullptr;  // the DXE core publishes no protocol for bytes that are no volume
  }
}

std::shared_ptr<const fv::FirmwareVolume> CheckedVolume(const dpdfuzz::VolumeInput &Volume) {
  // What a built volume depends on, and nothing else.
  using Recipe = std::tuple<bool, bool, bool, bool, uint16_t, uint16_t, uint8_t>;
  static std::map<Recipe, std::shared_ptr<const fv::FirmwareVolume>> Built;
  static std::map<std::vector<uint8_t>, std::shared_ptr<const fv::FirmwareVolume>> Raw;
  constexpr size_t Kept = 256;  // each map forgets all beyond this
  if (Volume.Raw) {
    auto Found = Raw.find(Volume.Image);
    if (Found == Raw.end()) {
      if (Raw.size() >= Kept) {
        Raw.clear();
      }
      Found = Raw.emplace(Volume.Image, Check(Volume.Image)).first;
    }
    return Found->second;
  }
  const bool Tables = Volume.FileA || Volume.FileB;
  const Recipe Key{Volume.FileA,
                   Volume.FileB,
                   Volume.OtherFile,
                   Tables && Volume.Freeform,
                   Volume.FileA ? Volume.SizeA : uint16_t{0},
                   Volume.FileB ? Volume.SizeB : uint16_t{0},
                   Tables ? Volume.Fill : uint8_t{0}};
  auto Found = Built.find(Key);
  if (Found == Built.end()) {
    if (Built.size() >= Kept) {
      Built.clear();
    }
    Found = Built.emplace(Key, Check(BuildVolume(Volume))).first;
  }
  return Found->second;
}

class Booting {
 public:
  Booting(const BootScenario &Scenario, emu::DriverImage &Driver, bool RecordAccesses)
      : Scenario_(Scenario), Driver_(Driver), Platform_(dpdfuzz::ToBoard(Scenario)) {
    // Recording the access trace costs more than the rest of the wait loop:
    // only a boot whose accesses are compared records them.
    Platform_.Machine().Trace().Enable(RecordAccesses);
    Running = &Platform_;
  }
  ~Booting() { Running = nullptr; }

  emu::EmulatedBoot &Platform() { return Platform_; }

  judge::Verdict Run(bool Judged) {
    PublishEarlierTable();
    CreateEarlierRecord();
    AddVolumes();
    PlanFaults();
    judge::Observer Watch(Platform_);
    if (Scenario_.Board.BootScript.FillAtRecordInstall && Fw().Models().Pcd() != nullptr) {
      Platform_.FillWhenRecordInstalled([&] {
        Watch.Step(judge::StepKind::FillBootScript, [this] {
          emu::BootScriptBuilder(Platform_).FillTable(emu::BootScriptBuilder::SampleContents(Scenario_.FillLength),
                                                      Scenario_.FillPages);
        });
      });
    }
    for (uint8_t Index = 0; Index < Scenario_.Loads; Index++) {
      emu::ImageOptions Options;
      if (Scenario_.RuntimeImages) {
        Options.CodeType = EfiRuntimeServicesCode;
        Options.DataType = EfiRuntimeServicesData;
      } else if (Scenario_.LoaderImages) {
        Options.CodeType = EfiLoaderCode;
        Options.DataType = EfiLoaderData;
      }
      Options.Smm = Index == 1 && Scenario_.SecondLoadInSmm && Fw().Models().Smm() != nullptr;
      Watch.StartImage(Platform_.LoadImage(Driver_, Options));
    }
    for (Operation Op : Scenario_.Operations) {
      Perform(Watch, Op);
    }
    if (!Judged) {
      return {};
    }
    const dpdfuzz::JudgingScope Judging;
    return judge::Judge(Watch.Finish());
  }

 private:
  emu::Firmware &Fw() { return Platform_.Firmware(); }

  void PublishEarlierTable() {
    if (!Scenario_.Board.PublishedTscHz) {
      return;
    }
    std::vector<uint8_t> Frequency(sizeof(uint64_t));
    std::memcpy(Frequency.data(), &*Scenario_.Board.PublishedTscHz, Frequency.size());
    Platform_.AddConfigurationTable(TSC_FREQUENCY_TABLE_GUID, Frequency);
  }

  // SMM pool the platform hands out, zeroed.
  uint8_t *SmramBytes(uint64_t Size) {
    VOID *Buffer = nullptr;
    if (EFI_ERROR(Fw().Memory().AllocateSmramPool(EfiRuntimeServicesData, Size, &Buffer, emu::OutsideImages))) {
      throw std::runtime_error("no SMRAM for the earlier image's record");
    }
    std::memset(Buffer, 0, Size);
    return static_cast<uint8_t *>(Buffer);
  }

  void SetToken(UINTN Token, uint64_t Value) { Fw().Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, Token, Value); }

  // A record an earlier image created and put in token 0x30000, with its
  // own table when it has one, and an SMM copy in token 0x30001: each where
  // the input puts it, SMRAM included, as code outside SMM could.
  void CreateEarlierRecord() {
    if (Fw().Models().Pcd() == nullptr) {
      return;
    }
    emu::BootScriptBuilder Builder(Platform_);
    const bool Smram = Fw().Models().Smm() != nullptr;
    if (Scenario_.EarlierRecord) {
      const dpdfuzz::RecordInput &Input = *Scenario_.EarlierRecord;
      BOOT_SCRIPT_TABLE_STATE *Record = nullptr;
      if (Input.InSmram && Smram) {
        Record = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(SmramBytes(sizeof(BOOT_SCRIPT_TABLE_STATE)));
        SetToken(BOOT_SCRIPT_STATE_TOKEN, reinterpret_cast<uint64_t>(Record));
      } else {
        Record = &Builder.CreateRecord();
      }
      const auto Contents = emu::BootScriptBuilder::SampleContents(Input.Length);
      if (Input.Table && Input.TableInSmram && Smram) {
        uint8_t *Table = SmramBytes(uint64_t{Input.Pages} * EFI_PAGE_SIZE);
        std::copy(Contents.begin(), Contents.end(), Table);
        Record->ScriptBase = reinterpret_cast<uint64_t>(Table);
        Record->ScriptLength = Input.Length;
        Record->ScriptPages = Input.Pages;
      } else if (Input.Table) {
        Builder.FillTable(Contents, Input.Pages);
      }
      Record->Locked = Input.Locked;
    }
    switch (Scenario_.EarlierSmmCopy) {
      case dpdfuzz::SmmCopyInput::Genuine:
      case dpdfuzz::SmmCopyInput::Filled:
        if (Smram) {
          BOOT_SCRIPT_TABLE_STATE &Copy = Builder.CreateSmmRecord();
          if (Scenario_.EarlierSmmCopy == dpdfuzz::SmmCopyInput::Filled) {
            Copy = {reinterpret_cast<uint64_t>(SmramBytes(EFI_PAGE_SIZE)), 0x20, 1, 1, 1};
          }
        }
        break;
      case dpdfuzz::SmmCopyInput::Outside: {
        EFI_PHYSICAL_ADDRESS Page = 0;
        Fw().Memory().AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &Page, emu::OutsideImages);
        std::memset(reinterpret_cast<void *>(Page), 0, EFI_PAGE_SIZE);
        SetToken(BOOT_SCRIPT_SMM_STATE_TOKEN, Page);
        break;
      }
      case dpdfuzz::SmmCopyInput::Straddling:
        SetToken(BOOT_SCRIPT_SMM_STATE_TOKEN, emu::SmramArena::Instance().Base() + emu::SmramArena::Instance().Size() -
                                                  sizeof(BOOT_SCRIPT_TABLE_STATE) / 2);
        break;
      case dpdfuzz::SmmCopyInput::Wrapping:
        SetToken(BOOT_SCRIPT_SMM_STATE_TOKEN, ~uint64_t{0} - sizeof(BOOT_SCRIPT_TABLE_STATE) / 2);
        break;
      default:
        break;
    }
  }

  void AddVolumes() {
    for (const auto &Volume : Scenario_.Volumes) {
      emu::FirmwareVolumeOptions Options;
      if (Volume.ReadFileAnswer != 0) {
        const auto Answers = dpdfuzz::ReadFileAnswers();
        Options.ReadFileStatus = Answers[(Volume.ReadFileAnswer - 1) % Answers.size()];
      }
      if (auto Checked = CheckedVolume(Volume)) {
        Platform_.AddFirmwareVolume(std::move(Checked), Options);
      }
    }
  }

  void PlanFaults() {
    const auto Services = dpdfuzz::FaultServices();
    for (const auto &Fault : Scenario_.Faults) {
      const emu::Service Id = Services[Fault.Service % Services.size()];
      const auto Statuses = dpdfuzz::FaultStatuses(Id);
      const EFI_STATUS Status = Statuses[Fault.Status % Statuses.size()];
      const std::optional<emu::ImageNumber> Caller =
          Fault.AnyCaller ? std::nullopt : std::optional<emu::ImageNumber>(Fault.SecondImage ? 2 : 1);
      if (Fault.AnyService) {
        Platform_.Faults().FailCall(Fault.Occurrence, Status, Caller);
      } else {
        Platform_.Faults().Fail(Id, Fault.Occurrence, Status, Caller);
      }
    }
  }

  // The first record another driver would locate.
  DISPLAY_POLICY_PROTOCOL *Record() {
    VOID *Interface = nullptr;
    return EFI_ERROR(Fw().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr, &Interface))
               ? nullptr
               : static_cast<DISPLAY_POLICY_PROTOCOL *>(Interface);
  }

  // The platform's and other drivers' steps. Once boot services have ended
  // only SMM goes on: the SMM half of the lock and the SMM variable
  // protocol's arrival; the boot-time drivers and the DXE core are gone.
  bool PerformPlatformStep(judge::Observer &Watch, Operation Op) {
    const bool Ended = Fw().BootServicesEnded();
    switch (Op) {
      case Operation::FillBootScript:
        if (!Ended && Fw().Models().Pcd() != nullptr && emu::BootScriptBuilder(Platform_).Record() != nullptr) {
          Watch.Step(judge::StepKind::FillBootScript, [this] {
            emu::BootScriptBuilder Builder(Platform_);
            Builder.FillTable(emu::BootScriptBuilder::SampleContents(Scenario_.FillLength), Scenario_.FillPages);
            if (Scenario_.ClaimedLength) {
              Builder.Record()->ScriptLength = *Scenario_.ClaimedLength;
            }
            if (Scenario_.FillLocked) {
              Builder.Record()->Locked = *Scenario_.FillLocked;
            }
          });
        }
        return true;
      case Operation::DxeReadyToLock:
        if (!Ended) {
          Watch.Step(judge::StepKind::DxeReadyToLock, [this] { Platform_.InstallDxeSmmReadyToLock(); });
        }
        return true;
      case Operation::SmmReadyToLock:
        Watch.Step(judge::StepKind::SmmReadyToLock, [this] { Platform_.InstallSmmReadyToLock(); });
        return true;
      case Operation::InstallPointerRegistry:
        if (!Ended && Fw().Models().Registry() == nullptr) {
          Watch.Step(judge::StepKind::InstallPointerRegistry, [this] { Platform_.InstallPointerRegistry(); });
        }
        return true;
      case Operation::InstallSmmVariable:
        if (Fw().Models().Smm() != nullptr) {
          Watch.Step(judge::StepKind::InstallSmmVariable, [this] { Platform_.InstallSmmVariable(); });
        }
        return true;
      case Operation::ExitBootServices:
        if (!Ended) {
          Watch.Step(judge::StepKind::ExitBootServices, [this] { Platform_.ExitBootServices(); });
        }
        return true;
      case Operation::Nothing:
        return true;
      default:
        return false;
    }
  }

  // The graphics output driver's calls. After boot services have ended the
  // record's operations that need no service still answer; GetVideoTable,
  // which needs them, has no caller then.
  void Perform(judge::Observer &Watch, Operation Op) {
    if (PerformPlatformStep(Watch, Op)) {
      return;
    }
    DISPLAY_POLICY_PROTOCOL *Policy = Record();
    if (Policy == nullptr) {
      return;
    }
    switch (Op) {
      case Operation::GetLidState:
        Watch.GetLidState(*Policy);
        break;
      case Operation::GetVideoTable:
        if (!Fw().BootServicesEnded()) {
          Watch.GetVideoTable(*Policy);
        }
        break;
      case Operation::UnsupportedService:
        Watch.UnsupportedService(*Policy);
        break;
      case Operation::WithoutOutputs:
        Watch.WithoutOutputs(*Policy);
        break;
      default:
        break;
    }
  }

  const BootScenario &Scenario_;
  emu::DriverImage &Driver_;
  emu::EmulatedBoot Platform_;
};

}  // namespace

[[noreturn]] void FailBoot(const std::string &What) {
  if (Running != nullptr) {
    for (const auto &Call : Running->Trace().Calls()) {
      (void)std::fprintf(stderr, "  %s: %s\n", Running->Describe(Call.Caller).c_str(), Running->Trace().Format(Call).c_str());
    }
  }
  (void)std::fprintf(stderr, "boot fuzzer: %s\n", What.c_str());
  std::abort();
}

struct FuzzedBoot::Boot : Booting {
  using Booting::Booting;
};

FuzzedBoot::FuzzedBoot(const BootScenario &Scenario, emu::DriverImage &Driver, bool RecordAccesses)
    : Boot_(std::make_unique<Boot>(Scenario, Driver, RecordAccesses)) {}

FuzzedBoot::~FuzzedBoot() = default;

judge::Verdict FuzzedBoot::Run(bool Judged) { return Boot_->Run(Judged); }

emu::EmulatedBoot &FuzzedBoot::Platform() { return Boot_->Platform(); }

}  // namespace dpdfuzz
