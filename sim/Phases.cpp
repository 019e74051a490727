#include "Phases.h"

#include "Guids.h"
#include "Names.h"
#include "BootScriptBuilder.h"
#include "Session.h"

#include <algorithm>
#include <array>

namespace dpdsim {
namespace {

constexpr std::string_view Dispatcher = "the DXE dispatcher";
constexpr std::string_view GraphicsOutput = "the graphics output driver";
constexpr std::string_view TableBuilder = "a table-building image";
constexpr std::string_view PlatformLock = "the platform locking SMM";
constexpr std::string_view OtherDriver = "another driver";
constexpr std::string_view OsLoader = "the operating system's loader";

std::string ImageName(Session &Boot, uint32_t Number) {
  const ImageRun &Run = Boot.Images[Number - 1];
  return Run.Loaded != nullptr ? Run.Loaded->Name() : "image " + std::to_string(Number);
}

void RunLoad(Session &Boot, const PhaseStep &Step, PhaseRecord &Record) {
  emu::LoadedImage &Image = Boot.LoadImage(Step.Image);
  const ImageRun &Run = Boot.Images[Step.Image - 1];
  Record.Outcome = Image.Name() + " at " + Hex(Image.Base()) + " (" + Thousands(Image.Size()) + " bytes), code " +
                   MemoryTypeName(Run.Spec.CodeType) + ", data " + MemoryTypeName(Run.Spec.DataType) + "; ";
  if (Run.SourceFile) {
    Record.Outcome += "from DXE driver file " + emu::FormatGuid(*Run.SourceFile) + " of volume " +
                      std::to_string(Run.SourceVolume) + " (" + Boot.Volumes[Run.SourceVolume - 1].Spec.Label + ")";
  } else {
    Record.Outcome += "from no firmware volume (no volume holds a DXE driver file): its device handle is NULL";
  }
}

void RunEntry(Session &Boot, const PhaseStep &Step, PhaseRecord &Record) {
  ImageRun &Run = Boot.Images[Step.Image - 1];
  const EFI_STATUS Status = Boot.Watch().StartImage(*Run.Loaded);
  Run.EntryStatus = Status;
  Record.Status = Status;
  Record.Outcome = "ImageEntryPoint of " + Run.Loaded->Name() + " returned " + emu::StatusName(Status) +
                   (EFI_ERROR(Status) ? ": the dispatcher unloads the image" : ": the image stays resident");
}

void RunLocatePolicy(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  auto *Policy = Boot.Platform().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  const size_t Phase = Boot.Phases.size() - 1;
  if (Policy == nullptr) {
    Boot.Record.reset();
    Record.Status = EFI_NOT_FOUND;
    Record.Outcome = "LocateProtocol found no DISPLAY_POLICY_PROTOCOL: the graphics output driver has no display policy";
    return;
  }
  // A firmware that answered an uninstall without doing it still hands out
  // the record the driver then freed: the graphics output driver would call
  // through freed pool, and the simulator reads only live memory.
  std::vector<emu::ForbiddenRange> Freed;
  Boot.Platform().Firmware().Memory().FreedRanges(Freed);
  const auto Address = reinterpret_cast<uint64_t>(Policy);
  for (const auto &Range : Freed) {
    if (Address >= Range.Base && Address - Range.Base < Range.Size) {
      Boot.Record.reset();
      Boot.FreedRecord = "the DISPLAY_POLICY_PROTOCOL the handle database still holds at " + Hex(Address) + " is in " +
                         Range.What() + ": the uninstall that should have taken it out left it in";
      Record.Status = EFI_SUCCESS;
      Record.Outcome = "LocateProtocol found a DISPLAY_POLICY_PROTOCOL in freed memory (" + Range.What() +
                       "): the graphics output driver calls none of it";
      return;
    }
  }
  if (!judge::Observer::Callable(Boot.Platform(), Policy)) {
    Boot.Record.reset();
    Record.Status = EFI_SUCCESS;
    Record.Outcome = "LocateProtocol handed over a DISPLAY_POLICY_PROTOCOL at " + Hex(reinterpret_cast<uint64_t>(Policy)) +
                     " whose operations lie in no loaded image: the graphics output driver would fault on it, and "
                     "the simulator does not call it";
    return;
  }
  LocatedRecord Found;
  Found.Policy = Policy;
  Found.Phase = Phase;
  // Which handle carries it, from the handle database itself: the graphics
  // output driver would not ask, so no call goes into the trace.
  for (EFI_HANDLE Handle : Boot.Platform().Firmware().Handles().HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID)) {
    const emu::HandleRecord *Entry = Boot.Platform().Firmware().Handles().Find(Handle);
    for (const auto &Protocol : Entry->Protocols) {
      if (emu::SameGuid(Protocol.Protocol, DISPLAY_POLICY_PROTOCOL_GUID) && Protocol.Interface == Policy &&
          Found.Handle == nullptr) {
        Found.Handle = Handle;
      }
    }
  }
  for (size_t Index = 0; Index < Boot.Images.size(); Index++) {
    if (Boot.Images[Index].Loaded != nullptr && Boot.Images[Index].Loaded->Handle() == Found.Handle) {
      Found.OwnerImage = Index + 1;
    }
  }
  Boot.Record = Found;
  Record.Status = EFI_SUCCESS;
  Record.Outcome = "DISPLAY_POLICY_PROTOCOL at " + Hex(reinterpret_cast<uint64_t>(Policy)) + ", revision " +
                   std::to_string(Policy->Revision) + ", " +
                   (Found.OwnerImage != 0 ? "on the image handle of " + ImageName(Boot, static_cast<uint32_t>(Found.OwnerImage))
                                          : std::string("on a handle that is no image's"));
}

constexpr const char *NotCalled =
    "not called: the record is no live pool, or its operations lie in an image that is gone";

// The record the last locate-policy found, if it is still installed.
DISPLAY_POLICY_PROTOCOL *LocatedPolicy(Session &Boot, PhaseRecord &Record) {
  if (!Boot.Record) {
    Record.Outcome = "not called: locate-policy found no record";
    return nullptr;
  }
  return Boot.Record->Policy;
}

void RunGetLidState(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  DISPLAY_POLICY_PROTOCOL *Policy = LocatedPolicy(Boot, Record);
  if (Policy == nullptr) {
    return;
  }
  const judge::OperationCall *Call = Boot.Watch().GetLidState(*Policy);
  if (Call == nullptr) {
    Record.Outcome = NotCalled;
    return;
  }
  const EFI_STATUS Status = Call->Status;
  const UINT32 LidState = Call->LidState;
  Boot.LidStates.push_back({Boot.Phases.size() - 1, Status, LidState});
  Record.Status = Status;
  Record.Outcome = "GetLidState returned " + emu::StatusName(Status) + ", lid state " + std::to_string(LidState) +
                   (LidState == 1 ? " (1: the lid is open)" : LidState == 0 ? " (0: the lid is closed)" : " (no lid state)");
}

void RunGetVideoTable(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  DISPLAY_POLICY_PROTOCOL *Policy = LocatedPolicy(Boot, Record);
  if (Policy == nullptr) {
    return;
  }
  const judge::VideoTableCall *Called = Boot.Watch().GetVideoTable(*Policy);
  if (Called == nullptr) {
    Record.Outcome = NotCalled;
    return;
  }
  const judge::VideoTableCall &Seen = *Called;
  const EFI_STATUS Status = Seen.Status;
  const UINT32 Size = Seen.Size;
  VideoTableCall Call;
  Call.Phase = Boot.Phases.size() - 1;
  Call.Status = Status;
  Call.PointerNull = Seen.TableNull;
  Call.Size = Size;
  // Only as far as the pool block goes: a size beyond it is the driver's
  // fault (the judge's to say), and reading past the block would be the
  // simulator's.
  Call.Bytes = Seen.Bytes;
  Call.SizeBeyondBuffer = Seen.Pool && Seen.BlockSize < Size;
  Boot.VideoTables.push_back(Call);
  Record.Status = Status;
  Record.Outcome = "GetVideoTable returned " + emu::StatusName(Status) + ", " + Thousands(Size) + " bytes" +
                   (Seen.TableNull ? " and no buffer" : "");
}

void RunUnsupportedService(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  DISPLAY_POLICY_PROTOCOL *Policy = LocatedPolicy(Boot, Record);
  if (Policy == nullptr) {
    return;
  }
  const judge::OperationCall *Call = Boot.Watch().UnsupportedService(*Policy);
  if (Call == nullptr) {
    Record.Outcome = NotCalled;
    return;
  }
  const EFI_STATUS Status = Call->Status;
  Boot.Unsupported.push_back({Boot.Phases.size() - 1, Status});
  Record.Status = Status;
  Record.Outcome = "UnsupportedService returned " + emu::StatusName(Status) +
                   (Status == EFI_UNSUPPORTED ? " (as it must on every call)" : " (it must return EFI_UNSUPPORTED)");
}

void RunFillBootScript(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  emu::BootScriptBuilder Builder(Boot.Platform());
  const BootScriptSpec &Spec = Boot.Board().BootScript;
  if (Boot.Platform().Firmware().Models().Pcd() == nullptr || Builder.Record() == nullptr) {
    Record.Outcome = "nothing to fill: token 0x30000 names no boot-script record (no image created one)";
    return;
  }
  BOOT_SCRIPT_TABLE_STATE *State = Builder.Record();
  Boot.Watch().Step(judge::StepKind::FillBootScript, [&] {
    Boot.BootScriptTable =
        Builder.FillTable(emu::BootScriptBuilder::SampleContents(Spec.TableLength), Spec.TablePages);
    if (Spec.ClaimedLength) {
      State->ScriptLength = *Spec.ClaimedLength;
    }
    if (Spec.ClaimedPages) {
      State->ScriptPages = *Spec.ClaimedPages;
    }
  });
  Record.Outcome = Thousands(Spec.TableLength) + " bytes of table on " + std::to_string(Spec.TablePages) +
                   " page(s) at " + Hex(State->ScriptBase) + "; the record says " + Thousands(State->ScriptLength) +
                   " bytes on " + std::to_string(State->ScriptPages) + " page(s)";
}

void RunDxeReadyToLock(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  const size_t Before = Boot.Platform().Firmware().Models().LockBox() ? Boot.Platform().Firmware().Models().LockBox()->Messages().size() : 0;
  const bool SmmBefore = Boot.Platform().SmmReadyToLockInstalled();
  Boot.Watch().Step(judge::StepKind::DxeReadyToLock, [&] { Boot.Platform().InstallDxeSmmReadyToLock(); });
  const size_t After = Boot.Platform().Firmware().Models().LockBox() ? Boot.Platform().Firmware().Models().LockBox()->Messages().size() : 0;
  Record.Outcome = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL installed on a new handle; " + std::to_string(After - Before) +
                   " LockBox message(s) reached SMM";
  if (!SmmBefore && Boot.Platform().SmmReadyToLockInstalled()) {
    Boot.SmmLock = Session::SmmLockPoint{Before, Record.Step.Name()};
    Record.Outcome += "; the platform's own notification, first of all, installed EFI_SMM_READY_TO_LOCK_PROTOCOL "
                      "inside SMM before the images' notifications ran (lock order smm-first)";
  }
}

void RunSmmReadyToLock(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  if (Boot.Platform().SmmReadyToLockInstalled()) {
    Record.Outcome = "EFI_SMM_READY_TO_LOCK_PROTOCOL is installed already: the platform locks SMM once";
    return;
  }
  Boot.Watch().Step(judge::StepKind::SmmReadyToLock, [&] { Boot.Platform().InstallSmmReadyToLock(); });
  if (Boot.Platform().SmmReadyToLockInstalled()) {
    const auto *LockBox = Boot.Platform().Firmware().Models().LockBox();
    Boot.SmmLock = Session::SmmLockPoint{LockBox != nullptr ? LockBox->Messages().size() : 0, Record.Step.Name()};
  }
  Record.Outcome = "EFI_SMM_READY_TO_LOCK_PROTOCOL installed inside SMM: the LockBox takes no more changes";
}

void RunInstallPointerRegistry(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  emu::PointerRegistryModel *Registry = nullptr;
  Boot.Watch().Step(judge::StepKind::InstallPointerRegistry, [&] { Registry = &Boot.Platform().InstallPointerRegistry(); });
  Record.Outcome = "POINTER_REGISTRY_PROTOCOL installed on a new handle; it now holds " +
                   std::to_string(Registry->Held().size()) + " address(es)";
}

void RunInstallSmmVariable(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  Boot.Watch().Step(judge::StepKind::InstallSmmVariable, [&] { Boot.Platform().InstallSmmVariable(); });
  Record.Outcome = "the SMM variable protocol installed on a new SMM handle; its SMM notifications ran";
}

void RunExitBootServices(Session &Boot, const PhaseStep &, PhaseRecord &Record) {
  Boot.Watch().Step(judge::StepKind::ExitBootServices, [&] { Boot.Platform().ExitBootServices(); });
  Record.Outcome = "the ExitBootServices event group signalled; from here on a boot service called by an image is a defect";
}

// The phases a board can name. A new one is one row here and its function.
constexpr std::array<PhaseKind, 12> Kinds = {{
    {"load", "the dispatcher loads the image: a new image handle with the loaded-image protocol", true, true, "",
     Dispatcher, RunLoad},
    {"entry", "the dispatcher calls the image's entry point", true, true, "load", Dispatcher, RunEntry},
    {"locate-policy", "the graphics output driver locates DISPLAY_POLICY_PROTOCOL", false, false, "", GraphicsOutput,
     RunLocatePolicy},
    {"get-lid-state", "the graphics output driver calls GetLidState", false, false, "locate-policy", GraphicsOutput,
     RunGetLidState},
    {"get-video-table", "the graphics output driver calls GetVideoTable and gives the buffer back", false, false,
     "locate-policy", GraphicsOutput, RunGetVideoTable},
    {"unsupported-service", "the graphics output driver calls UnsupportedService", false, false, "locate-policy",
     GraphicsOutput, RunUnsupportedService},
    {"fill-boot-script", "a table-building image puts a table into the shared boot-script record", false, true, "",
     TableBuilder, RunFillBootScript},
    {"dxe-ready-to-lock", "the platform installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", false, false, "", PlatformLock,
     RunDxeReadyToLock},
    {"smm-ready-to-lock", "the platform installs EFI_SMM_READY_TO_LOCK_PROTOCOL inside SMM", false, false, "",
     PlatformLock, RunSmmReadyToLock},
    {"install-pointer-registry", "another driver installs POINTER_REGISTRY_PROTOCOL", false, true, "", OtherDriver,
     RunInstallPointerRegistry},
    {"install-smm-variable", "another driver installs the SMM variable protocol inside SMM", false, false, "",
     OtherDriver, RunInstallSmmVariable},
    {"exit-boot-services", "the loader ends boot services: the ExitBootServices event group is signalled", false, true,
     "", OsLoader, RunExitBootServices},
}};

}  // namespace

std::string PhaseStep::Name() const { return Image == 0 ? Kind : Kind + ":" + std::to_string(Image); }

std::span<const PhaseKind> PhaseKinds() { return Kinds; }

const PhaseKind *FindPhaseKind(std::string_view Name) {
  for (const auto &Kind : Kinds) {
    if (Kind.Name == Name) {
      return &Kind;
    }
  }
  return nullptr;
}

std::vector<PhaseStep> DefaultPhases(size_t Images, bool Smm) {
  std::vector<PhaseStep> Steps;
  for (uint32_t Image = 1; Image <= Images; Image++) {
    Steps.push_back({"load", Image});
    Steps.push_back({"entry", Image});
  }
  for (const char *Kind : {"locate-policy", "get-lid-state", "get-video-table", "unsupported-service",
                           "fill-boot-script", "dxe-ready-to-lock"}) {
    Steps.push_back({Kind, 0});
  }
  if (Smm) {
    Steps.push_back({"smm-ready-to-lock", 0});
  }
  Steps.push_back({"exit-boot-services", 0});
  return Steps;
}

std::optional<PhaseOrderError> CheckPhaseOrder(const std::vector<PhaseStep> &Steps, size_t Images) {
  for (size_t Index = 0; Index < Steps.size(); Index++) {
    const PhaseStep &Step = Steps[Index];
    const PhaseKind *Kind = FindPhaseKind(Step.Kind);
    if (Kind == nullptr) {
      return PhaseOrderError{Index, "\"" + Step.Kind + "\" is not a phase"};
    }
    if (Kind->PerImage && (Step.Image == 0 || Step.Image > Images)) {
      return PhaseOrderError{Index, Step.Name() + " names image " + std::to_string(Step.Image) + ", but the board has " +
                                        std::to_string(Images) + " image(s) in [[images]]"};
    }
    auto Earlier = [&](std::string_view Name) {
      return std::any_of(Steps.begin(), Steps.begin() + static_cast<std::ptrdiff_t>(Index), [&](const PhaseStep &Other) {
        return Other.Kind == Name && Other.Image == (Kind->PerImage ? Step.Image : Other.Image);
      });
    };
    if (Kind->Once && Earlier(Kind->Name)) {
      return PhaseOrderError{Index, Step.Name() + " comes twice; it runs once" + (Kind->PerImage ? " per image" : "")};
    }
    if (!Kind->After.empty() && !Earlier(Kind->After)) {
      const std::string Needed = Kind->PerImage ? std::string(Kind->After) + ":" + std::to_string(Step.Image)
                                                : std::string(Kind->After);
      return PhaseOrderError{Index, Step.Name() + " needs " + Needed + " before it"};
    }
  }
  return std::nullopt;
}

}  // namespace dpdsim
