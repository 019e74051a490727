#include "FaultSweep.h"

#include "ChildProcess.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/TscFrequencyTable.h"
#include "Guids.h"
#include "Judge.h"
#include "Protocol/SmmBase2.h"
#include "Session.h"
#include "firmware/ServiceStatuses.h"

#include <algorithm>
#include <map>

namespace dpdsweep {
namespace {

CallRole RoleOf(const emu::ServiceCall &Call, const std::string &Phase, size_t ImageIndex, bool Smm) {
  if (Phase != dpdsim::PhaseStep{"entry", static_cast<uint32_t>(ImageIndex)}.Name()) {
    return CallRole::Later;
  }
  if (Smm && (Call.Id == emu::Service::InSmm ||
              (Call.Id == emu::Service::LocateProtocol && Call.Guid &&
               emu::SameGuid(*Call.Guid, EFI_SMM_BASE2_PROTOCOL_GUID)))) {
    return CallRole::SmmProbe;
  }
  if (Call.Id == emu::Service::AllocatePool && Call.Arguments[0] == EfiBootServicesData &&
      Call.Arguments[1] == sizeof(DISPLAY_POLICY_PROTOCOL)) {
    return CallRole::RecordPool;
  }
  if (Call.Id == emu::Service::InstallProtocolInterface && Call.Guid) {
    if (emu::SameGuid(*Call.Guid, DISPLAY_POLICY_PROTOCOL_GUID)) {
      return CallRole::RecordInstall;
    }
    if (emu::SameGuid(*Call.Guid, NORMAL_BOOT_SIGNAL_GUID) || emu::SameGuid(*Call.Guid, RECOVERY_BOOT_SIGNAL_GUID)) {
      return CallRole::SignalInstall;
    }
  }
  return CallRole::StartUp;
}

bool IsCleanUp(const emu::ServiceCall &Call) {
  switch (Call.Id) {
    case emu::Service::UninstallProtocolInterface:
    case emu::Service::FreePool:
    case emu::Service::SmmFreePool:
    case emu::Service::FreePages:
    case emu::Service::CloseEvent:
    case emu::Service::RemovePointer:
      return true;
    case emu::Service::SmmRegisterProtocolNotify:
      return Call.Arguments[1] == 0;  // a NULL function unhooks
    case emu::Service::PcdSet64:
      return Call.Arguments[2] == 0;  // a token cleared: a record given back
    default:
      return false;
  }
}

std::string Text(EFI_STATUS Status) { return emu::StatusName(Status); }

// The result column: what the boot came to, in a few words.
std::string Describe(dpdsim::Session &Boot) {
  std::string Said = "entry";
  for (const auto &Run : Boot.Images) {
    Said += " " + (Run.EntryStatus ? Text(*Run.EntryStatus) : std::string("-"));
  }
  auto &Fw = Boot.Platform().Firmware();
  Said += Fw.Handles().HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID).empty() ? ", no record" : ", record";
  for (const auto &Call : Boot.VideoTables) {
    Said += ", video " + (EFI_ERROR(Call.Status) ? Text(Call.Status)
                          : Call.PointerNull      ? Text(Call.Status) + " without a table"
                                                  : std::to_string(Call.Size) + " bytes");
  }
  const judge::Facts &Seen = Boot.Watch().Seen();
  Said += Fw.Tables().Find(TSC_FREQUENCY_TABLE_GUID) == nullptr ? ", no TSC table"
          : Seen.EarlierTscTable != nullptr                      ? ", TSC table found"
                                                                 : ", TSC measured";
  if (const emu::LockBoxHandler *LockBox = Fw.Models().LockBox()) {
    size_t Saved = 0;
    for (const auto &Message : LockBox->Messages()) {
      Saved += Message.Answer == EFI_SUCCESS ? 1 : 0;
    }
    Said += ", " + std::to_string(LockBox->Messages().size()) + " LockBox message(s), " + std::to_string(Saved) +
            " answered EFI_SUCCESS";
  }
  return Said;
}

Json ToJson(const CallPoint &Point) {
  return {{"image", Point.Image},
          {"index", Point.ImageIndex},
          {"name", Point.ImageName},
          {"service", static_cast<int>(Point.Id)},
          {"occurrence", Point.Occurrence},
          {"boot_occurrence", Point.BootOccurrence},
          {"phase", Point.Phase},
          {"role", static_cast<int>(Point.Role)},
          {"clean_up", Point.CleanUp}};
}

CallPoint FromJson(const Json &Value) {
  CallPoint Point;
  Point.Image = Value["image"].get<emu::ImageNumber>();
  Point.ImageIndex = Value["index"].get<size_t>();
  Point.ImageName = Value["name"].get<std::string>();
  Point.Id = static_cast<emu::Service>(Value["service"].get<int>());
  Point.Occurrence = Value["occurrence"].get<uint32_t>();
  Point.BootOccurrence = Value["boot_occurrence"].get<uint32_t>();
  Point.Phase = Value["phase"].get<std::string>();
  Point.Role = static_cast<CallRole>(Value["role"].get<int>());
  Point.CleanUp = Value["clean_up"].get<bool>();
  return Point;
}

}  // namespace

const std::vector<Scenario> &Scenarios() {
  static const std::vector<Scenario> All = {
      {"outside-smm", "default", "one DXE load, no pointer registry, strap low, the lock"},
      {"strap-high", "strap-high", "the strap high: file B"},
      {"inside-smm", "smm-load", "a DXE load and an SMM load, then the lock in both steps"},
      {"smm-first", "smm-first-lock", "a DXE load and an SMM load, SMM ready-to-lock installed before the DXE "
                                      "notifications run"},
      {"registry-present", "runtime-image", "a runtime image with the pointer registry there from the start"},
      {"registry-late", "late-pointer-registry", "a runtime image, the pointer registry installed after its entry"},
      {"tsc-published", "tsc-published", "a TSC frequency table published before the driver"},
      {"several-volumes", "several-volumes", "three volumes: one without the tables, one whose ReadFile fails, one "
                                             "with both"},
      {"nearly-full-table", "nearly-full-boot-script", "a boot-script table with room for its terminator and not a "
                                                       "byte more"},
      {"late-smm-variable", "late-smm-variable", "a DXE load and an SMM load, the SMM variable protocol installed "
                                                 "after the entries"},
      {"unknown-chipset", "foreign-chipset-smm-built-in", "a chipset the driver does not know, with SMM and the "
                                                          "firmware's own LockBox entries"},
      {"acpi-undecoded", "acpi-undecoded", "the PMC's ACPI decode off: the driver programs the base and the decode "
                                           "through PCI configuration cycles"},
      {"table-one-byte-short", "boot-script-one-byte-short.toml",
       "a boot-script table one byte short of room for its terminator: nothing written or saved"},
      {"table-one-byte-spare", "boot-script-one-byte-spare.toml",
       "a boot-script table with room for its terminator and one byte more"},
      {"tables-in-first", "tables-in-first-volume.toml",
       "three volumes, file A in the first and another file A in the second"},
      {"tables-in-second", "tables-in-second-volume.toml",
       "three volumes, the strap high, file B in the second and another in the third"},
      {"tables-in-third", "tables-in-third-volume.toml", "three volumes, file A in the third alone"},
      {"table-during-entry", "table-during-entry", "a table-building driver fills the shared record while the "
                                                   "entry of the image that created it runs"},
      {"attack-own-copy", "attack-own-copy", "code outside SMM points the record's token and table at the SMM copy", true},
      {"attack-another-image", "attack-another-image", "code outside SMM points both tokens and the record's table "
                                                       "at another SMM driver's pool", true},
      {"attack-smm-core", "attack-smm-core", "code outside SMM points both tokens and the record at the SMM core's "
                                             "memory", true},
      {"attack-smram-edges", "attack-smram-edges", "code outside SMM points the tokens and the table across SMRAM's "
                                                   "edges and past the top of memory", true},
      {"attack-empty-map", "attack-empty-map", "an empty SMRAM map, and both tokens at another SMM driver's pool", true},
  };
  return All;
}

std::string SweepBoardsDirectory() { return DPD_SWEEP_BOARDS_DIR; }

dpdsim::BoardFile ScenarioBoard(const std::string &Board) {
  if (Board.ends_with(".toml") && Board.find('/') == std::string::npos) {
    return dpdsim::ReadBoardFile(SweepBoardsDirectory() + "/" + Board);
  }
  return dpdsim::ResolveBoard(Board);
}

std::string RoleName(CallRole Role) {
  switch (Role) {
    case CallRole::StartUp: return "start-up";
    case CallRole::RecordPool: return "record pool";
    case CallRole::RecordInstall: return "record installation";
    case CallRole::SignalInstall: return "signal installation";
    case CallRole::SmmProbe: return "SMM probe";
    case CallRole::Later: return "after the entry";
  }
  return "?";
}

std::vector<EFI_STATUS> Answers(emu::Service Id) {
  if (!emu::ReturnsStatus(Id)) {
    return {};
  }
  const auto Listed = emu::ListedStatuses(Id);
  std::vector<EFI_STATUS> All(Listed.begin(), Listed.end());
  if (std::none_of(All.begin(), All.end(), [](EFI_STATUS Each) { return !EFI_ERROR(Each); })) {
    All.push_back(EFI_WARN_STALE_DATA);
  }
  All.push_back(EFI_SUCCESS);
  return All;
}

std::vector<CallPoint> EntryFailuresAfter(const std::vector<CallPoint> &Calls, const CallPoint &Failed) {
  std::vector<CallPoint> Found;
  bool After = false;
  for (const auto &Point : Calls) {
    if (After && Point.Image == Failed.Image &&
        (Point.Role == CallRole::RecordPool || Point.Role == CallRole::SignalInstall)) {
      Found.push_back(Point);
    }
    After = After || (Point.Image == Failed.Image && Point.Id == Failed.Id && Point.Occurrence == Failed.Occurrence);
  }
  return Found;
}

std::vector<SecondFault> SecondFaults(const CallPoint &First, const Json &Boot) {
  std::vector<SecondFault> Found;
  for (const auto &CleanUp : CallsOf(Boot)) {
    for (EFI_STATUS Status : Answers(CleanUp.Id)) {
      Found.push_back({CleanUp, Status, false});
    }
  }
  if (First.Role != CallRole::StartUp) {
    return Found;
  }
  for (const auto &Failure : CallsOf(Boot, "entry_failures")) {
    const auto All = Answers(Failure.Id);
    const auto Error = std::find_if(All.begin(), All.end(), [](EFI_STATUS Each) { return EFI_ERROR(Each); });
    if (Error != All.end()) {
      Found.push_back({Failure, *Error, true});
    }
  }
  return Found;
}

std::vector<CallPoint> CleanUpsAfter(const std::vector<CallPoint> &Calls, const CallPoint &Failed) {
  std::vector<CallPoint> Found;
  bool After = false;
  for (const auto &Point : Calls) {
    if (After && Point.CleanUp && Point.Phase == Failed.Phase) {
      Found.push_back(Point);
    }
    After = After || (Point.Image == Failed.Image && Point.Id == Failed.Id && Point.Occurrence == Failed.Occurrence);
  }
  return Found;
}

Json RunBoard(const dpdsim::BoardFile &Board, const std::vector<Fault> &Injected, emu::DriverImage &Driver) {
  dpdsim::Session Session(Board, Driver);
  for (const auto &Each : Injected) {
    Session.Platform().Firmware().Faults().Fail(Each.Id, Each.Occurrence, Each.Status, Each.Image);
  }
  Session.Run();
  // From here on the sweep judges what the boot left: a crash is its own.
  dpdsim::MarkJudging(true);
  const judge::Verdict Verdict = judge::Judge(Session.Watch().Finish());
  Json Why = Json::array();
  for (const auto &Broken : Verdict.Broken) {
    Why.push_back(std::string(judge::RuleName(Broken.Which)) + ": " + Broken.What);
  }
  std::map<emu::ImageNumber, size_t> Index;
  for (size_t Each = 0; Each < Session.Images.size(); Each++) {
    if (Session.Images[Each].Loaded != nullptr) {
      Index[Session.Images[Each].Loaded->Number()] = Each + 1;
    }
  }
  std::map<std::pair<emu::ImageNumber, emu::Service>, uint32_t> Seen;
  std::map<emu::Service, uint32_t> SeenInBoot;
  std::vector<CallPoint> Made;
  const auto &Trace = Session.Platform().Trace().Calls();
  for (size_t Number = 0; Number < Trace.size(); Number++) {
    const emu::ServiceCall &Call = Trace[Number];
    const uint32_t InBoot = ++SeenInBoot[Call.Id];
    auto Image = Index.find(Call.Caller);
    if (Image == Index.end()) {
      continue;
    }
    CallPoint Point;
    Point.Image = Call.Caller;
    Point.ImageIndex = Image->second;
    Point.ImageName = Session.Images[Image->second - 1].Loaded->Name();
    Point.Id = Call.Id;
    Point.Occurrence = ++Seen[{Call.Caller, Call.Id}];
    Point.BootOccurrence = InBoot;
    Point.Phase = Session.Phases[dpdsim::PhaseOfCall(Session, Number)].Step.Name();
    Point.Role = RoleOf(Call, Point.Phase, Point.ImageIndex, Session.Images[Image->second - 1].Loaded->Smm());
    Point.CleanUp = IsCleanUp(Call);
    Made.push_back(std::move(Point));
  }
  std::vector<CallPoint> EntryFailures;
  if (Injected.size() == 1) {
    const auto Failed = std::find_if(Made.begin(), Made.end(), [&](const CallPoint &Point) {
      return Point.Image == Injected[0].Image && Point.Id == Injected[0].Id &&
             Point.Occurrence == Injected[0].Occurrence;
    });
    if (Failed != Made.end()) {
      EntryFailures = EntryFailuresAfter(Made, *Failed);
    }
    Made = Failed == Made.end() ? std::vector<CallPoint>{} : CleanUpsAfter(Made, *Failed);
  } else if (!Injected.empty()) {
    Made.clear();
  }
  auto ToList = [](const std::vector<CallPoint> &Points) {
    Json List = Json::array();
    for (const auto &Point : Points) {
      List.push_back(ToJson(Point));
    }
    return List;
  };
  Json Entries = Json::array();
  for (const auto &Run : Session.Images) {
    Entries.push_back(Run.EntryStatus ? Json(*Run.EntryStatus) : Json(nullptr));
  }
  Json Result = {{"passed", Verdict.Passed()},   {"why", Why},
                 {"result", Describe(Session)},  {"calls", ToList(Made)},
                 {"entry_failures", ToList(EntryFailures)}, {"entries", Entries}};
  dpdsim::MarkJudging(false);
  return Result;
}

Verdict VerdictOf(const Outcome &Run) {
  if (!Run.Summary) {
    return {false, {Run.Stopped.empty() ? "no outcome" : Run.Stopped}};
  }
  Verdict Judged{(*Run.Summary)["passed"].get<bool>(), {}};
  for (const auto &Why : (*Run.Summary)["why"]) {
    Judged.Why.push_back(Why.get<std::string>());
  }
  return Judged;
}

std::string DescribeOutcome(const Outcome &Run) {
  if (!Run.Summary) {
    return Run.Stopped.empty() ? "no outcome" : Run.Stopped;
  }
  return (*Run.Summary)["result"].get<std::string>();
}

std::vector<CallPoint> CallsOf(const Json &Boot, const char *Key) {
  std::vector<CallPoint> Calls;
  if (!Boot.contains(Key)) {
    return Calls;
  }
  for (const auto &Each : Boot[Key]) {
    Calls.push_back(FromJson(Each));
  }
  return Calls;
}

std::optional<EFI_STATUS> EntryStatusOf(const Json &Boot, size_t Index) {
  if (!Boot.contains("entries") || Index == 0 || Index > Boot["entries"].size() || Boot["entries"][Index - 1].is_null()) {
    return std::nullopt;
  }
  return Boot["entries"][Index - 1].get<EFI_STATUS>();
}

}  // namespace dpdsweep
