// Whole boots of the driver on boards, volumes and fault plans chosen by the
// fuzzer (BootInput.h), with the platform's and other drivers' steps after
// the entries in any order, each one checked against what the driver
// promises: the entry succeeds when nothing fails; the boot signal names the
// boot mode; the lock closes a table that has room and touches nothing else
// of its pages;
// the TSC table is absent or plausible for the board's clock; GetVideoTable
// answers exactly the file the strap selects, or an error and no buffer; the
// record's other operations answer as they must; and the platform finds no
// broken rule, nothing left pointing at memory that is gone and no leak,
// but for what a refusal of the firmware explains.
#include "BootInput.h"
#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Protocol/SmmBase2.h"
#include "Platform.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"
#include "loader/ImageSlot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using dpdfuzz::BootScenario;
using dpdfuzz::Operation;

// The boot under way, whose calls a failure prints.
emu::Platform *Running = nullptr;

[[noreturn]] void Fail(const std::string &What) {
  if (Running != nullptr) {
    for (const auto &Call : Running->Trace().Calls()) {
      std::fprintf(stderr, "  %s: %s\n", Running->Describe(Call.Caller).c_str(), Running->Trace().Format(Call).c_str());
    }
  }
  std::fprintf(stderr, "boot fuzzer: %s\n", What.c_str());
  std::abort();
}

constexpr EFI_GUID OtherFile = {0x0B1E0B1E, 0x0B1E, 0x0B1E, {0x0B, 0x1E, 0x0B, 0x1E, 0x0B, 0x1E, 0x0B, 0x1E}};

std::vector<uint8_t> Table(uint16_t Size, uint8_t Fill) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Bytes.size(); Index++) {
    Bytes[Index] = static_cast<uint8_t>(Fill + Index);
  }
  return Bytes;
}

std::vector<uint8_t> VolumeImage(const dpdfuzz::VolumeInput &Volume) {
  if (Volume.Raw) {
    return Volume.Image;
  }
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

class Boot {
 public:
  explicit Boot(const BootScenario &Scenario)
      : Scenario_(Scenario), Board_(dpdfuzz::ToBoard(Scenario)), Platform_(Board_) {
    // Nothing checks the access trace here; recording it costs more than the
    // rest of the wait loop.
    Platform_.Machine().Trace().Enable(false);
    Running = &Platform_;
  }
  ~Boot() { Running = nullptr; }

  void Run() {
    PublishEarlierTable();
    CreateEarlierRecord();
    AddVolumes();
    PlanFaults();
    for (uint8_t Index = 0; Index < Scenario_.Loads; Index++) {
      emu::ImageOptions Options;
      if (Scenario_.RuntimeImages) {
        Options.CodeType = EfiRuntimeServicesCode;
        Options.DataType = EfiRuntimeServicesData;
      }
      Options.Smm = Index == 1 && Scenario_.SecondLoadInSmm && Fw().Smm() != nullptr;
      emu::LoadedImage &Image = Platform_.LoadImage(emu::DriverHostImage(), Options);
      const EFI_STATUS Status = Platform_.StartImage(Image);
      if (Scenario_.Faults.empty() && Status != EFI_SUCCESS) {
        Fail("the entry failed with no service failing: " + emu::StatusName(Status));
      }
    }
    CheckSignals();
    for (Operation Op : Scenario_.Operations) {
      Perform(Op);
    }
    CheckTscTable();
    CheckFindings();
  }

 private:
  emu::Firmware &Fw() { return Platform_.Firmware(); }

  void PublishEarlierTable() {
    if (!Scenario_.PublishedTscFrequency) {
      return;
    }
    VOID *Buffer = nullptr;
    Fw().Memory().AllocatePool(EfiBootServicesData, sizeof(uint64_t), &Buffer, emu::OutsideImages);
    *static_cast<uint64_t *>(Buffer) = *Scenario_.PublishedTscFrequency;
    Fw().InstallConfigurationTable(TSC_FREQUENCY_TABLE_GUID, Buffer);
    EarlierTable_ = Buffer;
  }

  // A record an earlier image created and put in token 0x30000, with its
  // own table when it has one.
  void CreateEarlierRecord() {
    if (!Scenario_.EarlierRecord || Fw().Pcd() == nullptr) {
      return;
    }
    emu::BootScriptBuilder Builder(Platform_);
    BOOT_SCRIPT_TABLE_STATE &Record = Builder.CreateRecord();
    if (Scenario_.EarlierRecord->Table) {
      Builder.FillTable(emu::BootScriptBuilder::SampleContents(Scenario_.EarlierRecord->Length),
                        Scenario_.EarlierRecord->Pages);
    }
    Record.Locked = Scenario_.EarlierRecord->Locked;
  }

  void AddVolumes() {
    for (const auto &Volume : Scenario_.Volumes) {
      emu::FirmwareVolumeOptions Options;
      if (Volume.ReadFileAnswer != 0) {
        const auto Answers = dpdfuzz::ReadFileAnswers();
        Options.ReadFileStatus = Answers[(Volume.ReadFileAnswer - 1) % Answers.size()];
      }
      try {
        Platform_.AddFirmwareVolume(VolumeImage(Volume), Options);
      } catch (const fv::FormatError &) {
        // The DXE core publishes no protocol for bytes that are no volume.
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

  // Every signal the driver installs names the boot mode (a boot without a
  // HOB list is a normal one); every entry whose signal the firmware took has
  // its signal on a handle of its own.
  void CheckSignals() {
    const bool Recovery = Scenario_.HobList && Scenario_.BootMode == BOOT_IN_RECOVERY_MODE;
    const EFI_GUID &Expected = Recovery ? RECOVERY_BOOT_SIGNAL_GUID : NORMAL_BOOT_SIGNAL_GUID;
    const EFI_GUID &Other = Recovery ? NORMAL_BOOT_SIGNAL_GUID : RECOVERY_BOOT_SIGNAL_GUID;
    size_t Taken = 0;
    for (const auto &Call : Platform_.Trace().Calls()) {
      if (Call.Id != emu::Service::InstallProtocolInterface || Call.Caller == emu::OutsideImages || !Call.Guid) {
        continue;
      }
      if (emu::SameGuid(*Call.Guid, Other)) {
        Fail("a boot in mode " + std::to_string(Scenario_.BootMode) + " installed the other signal");
      }
      if (emu::SameGuid(*Call.Guid, Expected) && !Call.Injected && Call.Status == EFI_SUCCESS) {
        Taken++;
      }
    }
    if (Fw().Handles().HandlesWith(Expected).size() != Taken || !Fw().Handles().HandlesWith(Other).empty()) {
      Fail("the signals installed do not match the entries that installed one");
    }
  }

  // The first record another driver would locate, unless its code was
  // unloaded (the platform reports that one).
  DISPLAY_POLICY_PROTOCOL *Record() {
    VOID *Interface = nullptr;
    if (EFI_ERROR(Fw().Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr, &Interface))) {
      return nullptr;
    }
    const emu::Allocation *Block = Fw().Memory().Containing(reinterpret_cast<uint64_t>(Interface));
    if (Block == nullptr || Block->Address != reinterpret_cast<uint64_t>(Interface)) {
      Fail("LocateProtocol hands out a record that is not live pool");
    }
    auto *Policy = static_cast<DISPLAY_POLICY_PROTOCOL *>(Interface);
    for (const auto &Image : Platform_.Images()) {
      if (Image->Contains(reinterpret_cast<const void *>(Policy->GetVideoTable))) {
        return Image->Unloaded() ? nullptr : Policy;
      }
    }
    Fail("the record's GetVideoTable lies in no image");
  }

  const EFI_GUID &SelectedFile() const {
    // A known chip without its GPIO community reads a floating pad: all ones.
    const bool StrapReadsOne =
        dpdfuzz::KnownChip(Board_.Chipset.LpcDeviceId) && (Board_.Chipset.GpioCommunities.empty() || Board_.VideoStrapHigh);
    return StrapReadsOne ? VIDEO_TABLE_FILE_B_GUID : VIDEO_TABLE_FILE_A_GUID;
  }

  // The platform's and other drivers' steps; none of them, and no call of
  // the graphics output driver, after boot services have ended.
  bool PerformPlatformStep(Operation Op) {
    if (Fw().BootServicesEnded()) {
      return true;
    }
    switch (Op) {
      case Operation::FillBootScript:
        if (Fw().Pcd() != nullptr && emu::BootScriptBuilder(Platform_).Record() != nullptr) {
          emu::BootScriptBuilder Builder(Platform_);
          Builder.FillTable(emu::BootScriptBuilder::SampleContents(Scenario_.FillLength), Scenario_.FillPages);
          if (Scenario_.ClaimedLength) {
            Builder.Record()->ScriptLength = *Scenario_.ClaimedLength;
          }
        }
        return true;
      case Operation::DxeReadyToLock:
        Lock([this] { Platform_.InstallDxeSmmReadyToLock(); });
        return true;
      case Operation::SmmReadyToLock:
        Lock([this] { Platform_.InstallSmmReadyToLock(); });
        return true;
      case Operation::InstallPointerRegistry:
        if (Fw().Registry() == nullptr) {
          Platform_.InstallPointerRegistry();
        }
        return true;
      case Operation::InstallSmmVariable:
        if (Fw().Smm() != nullptr) {
          Platform_.InstallSmmVariable();
        }
        return true;
      case Operation::ExitBootServices:
        Platform_.ExitBootServices();
        return true;
      case Operation::Nothing:
        return true;
      default:
        return false;
    }
  }

  // A step of the lock, and what it may do to the shared record's table: the
  // terminator after the contents and the length field at offset 5, once,
  // when the table has room; nothing else of its pages.
  template <typename Step>
  void Lock(Step &&Take) {
    BOOT_SCRIPT_TABLE_STATE *Record = Fw().Pcd() != nullptr ? emu::BootScriptBuilder(Platform_).Record() : nullptr;
    const bool Readable = Record != nullptr && Record->ScriptBase != 0 && Record->ScriptPages != 0;
    std::vector<uint8_t> Before;
    uint32_t Length = 0;
    bool Room = false;
    const bool WasLocked = Record != nullptr && Record->Locked != 0;
    if (Readable) {
      const auto *Pages = reinterpret_cast<const uint8_t *>(Record->ScriptBase);
      Before.assign(Pages, Pages + size_t{Record->ScriptPages} * EFI_PAGE_SIZE);
      Length = Record->ScriptLength;
      Room = uint64_t{Length} + BOOT_SCRIPT_TERMINATOR_SIZE <= Before.size();
    }
    Take();
    if (!Readable) {
      return;
    }
    const auto *Pages = reinterpret_cast<const uint8_t *>(Record->ScriptBase);
    const bool Closing = Room && !WasLocked;
    for (size_t Index = 0; Index < Before.size(); Index++) {
      const bool Terminator = Index >= Length && Index < uint64_t{Length} + BOOT_SCRIPT_TERMINATOR_SIZE;
      const bool LengthField = Index >= BOOT_SCRIPT_TABLE_LENGTH_OFFSET && Index < BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4;
      if (Pages[Index] != Before[Index] && !(Closing && (Terminator || LengthField))) {
        Fail("the lock changed byte " + std::to_string(Index) + " of a table of " + std::to_string(Length) +
             " bytes on " + std::to_string(Record->ScriptPages) + " page(s)" +
             (WasLocked ? " that was locked already" : Room ? "" : " without room for its terminator"));
      }
    }
    if (Closing && Record->Locked != 0 && Scenario_.Faults.empty()) {
      // The length field is written after the terminator; in contents
      // shorter than the table's own header the two overlap.
      static constexpr uint8_t Terminator[] = {0xFF, 0x00, 0x03};
      uint32_t Field = 0;
      std::memcpy(&Field, Pages + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, sizeof(Field));
      bool Closed = Field == Length + BOOT_SCRIPT_TERMINATOR_SIZE;
      for (uint32_t Index = 0; Index < BOOT_SCRIPT_TERMINATOR_SIZE; Index++) {
        const uint64_t At = uint64_t{Length} + Index;
        const bool UnderField = At >= BOOT_SCRIPT_TABLE_LENGTH_OFFSET && At < BOOT_SCRIPT_TABLE_LENGTH_OFFSET + 4;
        Closed = Closed && (UnderField || Pages[At] == Terminator[Index]);
      }
      if (!Closed) {
        Fail("the lock marked the record locked but did not close its table of " + std::to_string(Length) +
             " bytes");
      }
    }
  }

  void Perform(Operation Op) {
    if (PerformPlatformStep(Op)) {
      return;
    }
    DISPLAY_POLICY_PROTOCOL *Policy = Record();
    if (Policy == nullptr) {
      return;
    }
    switch (Op) {
      case Operation::GetLidState: {
        UINT32 Lid = 0xFFFFFFFF;
        if (Operate("GetLidState", Policy->GetLidState, &Lid) != EFI_SUCCESS || Lid != 1) {
          Fail("GetLidState did not report an open lid");
        }
        break;
      }
      case Operation::GetVideoTable:
        CheckVideoTable(*Policy);
        break;
      case Operation::UnsupportedService:
        if (Operate("UnsupportedService", Policy->UnsupportedService) != EFI_UNSUPPORTED) {
          Fail("UnsupportedService answered something else");
        }
        break;
      case Operation::WithoutOutputs: {
        const size_t Before = Platform_.Trace().Calls().size();
        VOID *Table = &Sentinel_;
        UINT32 Size = 0xDEADBEEF;
        if (Operate("GetVideoTable", Policy->GetVideoTable, static_cast<VOID **>(nullptr), &Size) !=
                EFI_INVALID_PARAMETER ||
            Operate("GetVideoTable", Policy->GetVideoTable, &Table, static_cast<UINT32 *>(nullptr)) !=
                EFI_INVALID_PARAMETER ||
            Table != &Sentinel_ ||
            Size != 0xDEADBEEF || Platform_.Trace().Calls().size() != Before) {
          Fail("GetVideoTable without a place for its outputs did more than refuse");
        }
        if (Operate("GetLidState", Policy->GetLidState, static_cast<UINT32 *>(nullptr)) != EFI_INVALID_PARAMETER) {
          Fail("GetLidState without a place for the lid state did not refuse");
        }
        break;
      }
      default:
        break;
    }
  }

  // A record's operation, called as the graphics output driver calls it.
  template <typename Operation, typename... Arguments>
  EFI_STATUS Operate(const char *Name, Operation Function, Arguments... Values) {
    return emu::CallOperation(Platform_.Firmware(), Name, Function, Values...);
  }

  // Exactly the selected file of the volume that gave it, or an error with a
  // NULL table and size 0.
  void CheckVideoTable(DISPLAY_POLICY_PROTOCOL &Policy) {
    const size_t Before = Platform_.Trace().Calls().size();
    VOID *Table = &Sentinel_;
    UINT32 Size = 0xDEADBEEF;
    const EFI_STATUS Status = Operate("GetVideoTable", Policy.GetVideoTable, &Table, &Size);
    const auto &Calls = Platform_.Trace().Calls();
    const emu::ServiceCall *LastRead = nullptr;
    for (size_t Index = Before; Index < Calls.size(); Index++) {
      if (Calls[Index].Id != emu::Service::FvReadFile) {
        continue;
      }
      if (!Calls[Index].Guid || !emu::SameGuid(*Calls[Index].Guid, SelectedFile())) {
        Fail("ReadFile named another file than the strap selects");
      }
      LastRead = &Calls[Index];
    }
    if (EFI_ERROR(Status)) {
      if (Table != nullptr || Size != 0) {
        Fail("GetVideoTable failed with " + emu::StatusName(Status) + " but handed out a table or a size");
      }
      return;
    }
    if (Table == nullptr || Table == &Sentinel_ || LastRead == nullptr) {
      Fail("GetVideoTable answered " + emu::StatusName(Status) + " without a table");
    }
    const auto *Volume = emu::FirmwareVolumeProtocol::Of(
        reinterpret_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL *>(LastRead->Arguments[0]), Fw());
    const fv::File *File = Volume == nullptr ? nullptr : Volume->Volume().Find(SelectedFile());
    if (File == nullptr || Size != File->Data.size() ||
        !std::equal(File->Data.begin(), File->Data.end(), static_cast<const uint8_t *>(Table))) {
      Fail("the table handed out is not the selected file of the volume that gave it");
    }
    // The caller's buffer goes back outside the fault plan.
    if (Fw().Memory().FreePool(Table) != EFI_SUCCESS) {
      Fail("the table handed out is not pool");
    }
  }

  // Absent, or the frequency of the board's clock as the wait measures it:
  // at least 3579 ticks of the timer, at most 3580 and one loop of the wait,
  // each TSC read a tick off at most. A timer that jumps (forward, or back
  // across its wrap) ends the wait anywhere up to the driver's read bound.
  void CheckTscTable() {
    const auto *Frequency = static_cast<const uint64_t *>(Fw().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
    if (EarlierTable_ != nullptr) {
      if (Frequency != EarlierTable_) {
        Fail("a TSC table was published over an earlier image's");
      }
      return;
    }
    const bool Known = dpdfuzz::KnownChip(Board_.Chipset.LpcDeviceId);
    if (Frequency == nullptr) {
      if (Known && Scenario_.Faults.empty() && !Scenario_.TimerJump) {
        Fail("no TSC table on a known chip with nothing failing");
      }
      return;
    }
    if (!Known) {
      Fail("a TSC table was published on a chip the driver does not know");
    }
    const double Hz = static_cast<double>(Board_.Clock.TscHz);
    const double TimerHz = static_cast<double>(emu::PmTimerConfig::Hz);
    const double Loop = static_cast<double>(Board_.Clock.PortReadCost + Board_.Clock.PauseCost) / 1e15;
    const double Highest =
        (Hz * (3580.0 / TimerHz + (Scenario_.TimerJump ? 0x40000 : 1) * Loop) + 1.0) * 1000.0;
    const double Lowest = Scenario_.TimerJump ? 1.0 : (Hz * 3579.0 / TimerHz - 1.0) * 1000.0;
    const double Published = static_cast<double>(*Frequency);
    if (Published < Lowest || Published > Highest) {
      Fail("a TSC frequency of " + std::to_string(*Frequency) + " Hz was published for a " +
           std::to_string(Board_.Clock.TscHz) + " Hz clock");
    }
  }

  // Defects and leaks a refusal of the firmware explains are allowed, nothing
  // else: memory whose FreePool, FreePages, table or protocol was refused (or
  // answered without being done) stays allocated; a record whose uninstall
  // was refused stays installed over the unloaded image, as do an event whose
  // CloseEvent, an SMM notification whose unhooking and a registry entry
  // whose removal was refused.
  void CheckFindings() {
    std::vector<uint64_t> Kept;
    std::vector<uint64_t> KeptInstalled;
    std::vector<std::string> KeptNotifications;
    std::vector<uint64_t> NeverAdded;  // a removal of these finds nothing, by the registry's doing
    bool EventKept = false;
    bool ToldOutsideSmm = false;  // an SMM load's probe of SMM refused: it acts as a DXE load, from SMRAM
    for (const auto &Call : Platform_.Trace().Calls()) {
      if (Call.Caller == emu::OutsideImages || !(Call.Injected || EFI_ERROR(Call.Status))) {
        continue;
      }
      if (Call.InSmm && (Call.Id == emu::Service::InSmm ||
                         (Call.Id == emu::Service::LocateProtocol && Call.Guid &&
                          emu::SameGuid(*Call.Guid, EFI_SMM_BASE2_PROTOCOL_GUID)))) {
        ToldOutsideSmm = true;
      }
      switch (Call.Id) {
        case emu::Service::CloseEvent:
          // The event stays, and with it what its notify function does in an
          // unloaded image when it is signalled later.
          EventKept = true;
          break;
        case emu::Service::SmmRegisterProtocolNotify:
          if (Call.Arguments[1] == 0 && Call.Guid) {
            KeptNotifications.push_back("the SMM notification function for " + emu::DescribeGuid(*Call.Guid));
          }
          break;
        case emu::Service::RemovePointer:
          KeptInstalled.push_back(Call.Arguments[0]);
          break;
        case emu::Service::AddPointer:
          NeverAdded.push_back(Call.Arguments[0]);
          break;
        case emu::Service::FreePages:
          Kept.push_back(Call.Arguments[0]);
          break;
        case emu::Service::FreePool:
          Kept.push_back(Call.Arguments[0]);
          break;
        case emu::Service::InstallConfigurationTable:
          Kept.push_back(Call.Arguments[1]);
          break;
        case emu::Service::InstallProtocolInterface:
          Kept.push_back(Call.Arguments[3]);
          break;
        case emu::Service::UninstallProtocolInterface:
          KeptInstalled.push_back(Call.Arguments[2]);
          break;
        default:
          break;
      }
    }
    auto Listed = [](const std::vector<uint64_t> &List, uint64_t Value) {
      return std::find(List.begin(), List.end(), Value) != List.end();
    };
    const emu::Findings Findings = Platform_.Report();
    for (const auto &Defect : Findings.Defects) {
      const bool IntoUnloaded = Defect.What.find("points into the unloaded image") != std::string::npos;
      if (std::any_of(NeverAdded.begin(), NeverAdded.end(), [&Defect](uint64_t Address) {
            char Text[64];
            std::snprintf(Text, sizeof(Text), "RemovePointer of 0x%llX,", static_cast<unsigned long long>(Address));
            return Defect.What.starts_with(Text);
          })) {
        continue;
      }
      if (Defect.Kind == emu::DefectKind::DanglingReference && IntoUnloaded &&
          (EventKept || Listed(KeptInstalled, Defect.Subject) ||
           std::any_of(KeptNotifications.begin(), KeptNotifications.end(),
                       [&Defect](const std::string &Holder) { return Defect.What.find(Holder) != std::string::npos; }))) {
        continue;
      }
      if (ToldOutsideSmm && Defect.What.find("cannot reach once SMM locks") != std::string::npos) {
        continue;
      }
      Fail("the platform found: " + Defect.What);
    }
    for (const auto &Leak : Findings.Leaks) {
      if (!Listed(Kept, Leak.Address)) {
        Fail(std::to_string(Leak.Size) + " bytes of memory type " + std::to_string(Leak.Type) + " left by image " +
             std::to_string(Leak.Owner));
      }
    }
  }

  const BootScenario &Scenario_;
  emu::BoardConfig Board_;
  emu::Platform Platform_;
  VOID *EarlierTable_ = nullptr;
  int Sentinel_ = 0;
};

}  // namespace

// Binds the first copy of the driver before the fuzzer starts, so that its
// coverage counters are among the modules the fuzzer reports at start.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::Platform Platform;
  Platform.LoadImage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const BootScenario Scenario = dpdfuzz::Decode({Data, Size});
  Boot(Scenario).Run();
  return 0;
}
