#include "FaultSweep.h"

#include "DisplayPolicyProtocol.h"
#include "Guids.h"
#include "Protocol/SmmBase2.h"
#include "Session.h"
#include "Summary.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace dpdsweep {
namespace {

bool IsSuccess(const std::string &StatusName) {
  return StatusName == "EFI_SUCCESS" || StatusName.starts_with("EFI_WARN");
}

std::string Text(const Json &Value) { return Value.is_string() ? Value.get<std::string>() : Value.dump(); }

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
  };
  return All;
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

Boot RunBoard(const dpdsim::BoardFile &Board, const std::optional<Fault> &Injected, emu::DriverImage &Driver) {
  dpdsim::Session Session(Board, Driver);
  if (Injected) {
    Session.Platform().Firmware().Faults().Fail(Injected->Id, Injected->Occurrence, Injected->Status,
                                                Injected->Image);
  }
  Session.Run();
  Boot Result;
  Result.Summary = dpdsim::BuildSummary(Session);
  std::map<emu::ImageNumber, size_t> Index;
  for (size_t Each = 0; Each < Session.Images.size(); Each++) {
    if (Session.Images[Each].Loaded != nullptr) {
      Index[Session.Images[Each].Loaded->Number()] = Each + 1;
    }
  }
  std::map<std::pair<emu::ImageNumber, emu::Service>, uint32_t> Seen;
  std::map<emu::Service, uint32_t> SeenInBoot;
  const auto &Calls = Session.Platform().Trace().Calls();
  for (size_t Number = 0; Number < Calls.size(); Number++) {
    const emu::ServiceCall &Call = Calls[Number];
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
    Result.Calls.push_back(std::move(Point));
  }
  return Result;
}

Verdict Judge(const CallPoint &Point, EFI_STATUS Status, const Json &Baseline, const Outcome &Run,
              const dpdsim::BoardFile &Board) {
  Verdict Result;
  auto Broken = [&Result](std::string Why) {
    Result.Passed = false;
    Result.Why.push_back(std::move(Why));
  };
  if (!Run.Stopped.empty() || !Run.Summary) {
    Broken(Run.Stopped.empty() ? "no outcome" : Run.Stopped);
    return Result;
  }
  const Json &Summary = *Run.Summary;

  const Json &Findings = Summary["findings"];
  const bool ToldOutsideSmm = Point.Role == CallRole::SmmProbe;
  if (Findings["driver_defects"].get<uint64_t>() != 0) {
    for (const auto &Line : Findings["lines"]) {
      const std::string Said = Line.get<std::string>();
      const bool SmramCode = Said.find("cannot reach once SMM locks") != std::string::npos;
      if ((Said.starts_with("defect:") && !(ToldOutsideSmm && SmramCode)) || Said.starts_with("leak:")) {
        Broken(Said);
      }
    }
  }

  // Each entry's status.
  const Json &Entries = Summary["entry"]["images"];
  const Json &BaselineEntries = Baseline["entry"]["images"];
  size_t Succeeded = 0;
  bool RecordDue = false;
  bool Unjudged = false;  // an image whose records and signals may go either way
  for (size_t Each = 0; Each < Entries.size() && Each < BaselineEntries.size(); Each++) {
    std::string Expected = Text(BaselineEntries[Each]["status"]);
    bool Record = true;
    if (Each + 1 == Point.ImageIndex) {
      switch (Point.Role) {
        case CallRole::RecordPool: Expected = "EFI_OUT_OF_RESOURCES"; break;
        // Not detected: the signal goes in and its status is the entry's.
        case CallRole::RecordInstall: Record = false; break;
        case CallRole::SignalInstall: Expected = emu::StatusName(Status); break;
        default: break;
      }
    }
    const std::string Got = Text(Entries[Each]["status"]);
    if (Got != Expected) {
      Broken("the entry of " + Text(Entries[Each]["image"]) + " answered " + Got + ", where " + Expected +
             " was due (" + RoleName(Point.Role) + ")");
    }
    // The load in SMRAM publishes nothing outside SMM, unless the firmware
    // told it it runs outside.
    const bool Smm = Entries[Each].value("smm", false);
    if (Smm && ToldOutsideSmm && Each + 1 == Point.ImageIndex) {
      Unjudged = true;
      continue;
    }
    const bool Publishes = IsSuccess(Got) && !Smm;
    Succeeded += Publishes ? 1 : 0;
    RecordDue = RecordDue || (Publishes && Record);
  }

  // A record and a signal of the boot mode for each image that stayed.
  const bool Installed = Summary["record"]["installed"].get<bool>();
  if (Installed != RecordDue && !(Unjudged && Installed)) {
    Broken(Installed ? "a record is installed, where none was due" : "no record, though one was due");
  }
  const Json &Signals = Summary["signal"]["signals"];
  const Json &BaselineSignals = Baseline["signal"]["signals"];
  if (Signals.size() != Succeeded && !(Unjudged && Signals.size() == Succeeded + 1)) {
    Broken(std::to_string(Signals.size()) + " boot signal(s) for " + std::to_string(Succeeded) +
           " image(s) that stayed");
  }
  for (const auto &Signal : Signals) {
    if (!BaselineSignals.empty() && Signal["guid"] != BaselineSignals[0]["guid"]) {
      Broken("the boot signal " + Text(Signal["guid"]) + " where the boot mode gives " +
             Text(BaselineSignals[0]["guid"]));
    }
  }

  // Every table handed over is the one the driver hands over without faults.
  const Json &BaselineTables = Baseline["video_table"]["calls"];
  for (const auto &Call : Summary["video_table"]["calls"]) {
    const std::string Answer = Text(Call["status"]);
    if (IsSuccess(Answer)) {
      if (BaselineTables.empty() || Call["sha256"] != BaselineTables[0]["sha256"] ||
          Call["size"] != BaselineTables[0]["size"]) {
        Broken("GetVideoTable answered " + Answer + " with another table than without faults (" +
               Text(Call["size"]) + " bytes, file " + Text(Call["file"]) + ")");
      }
    } else if (!Call["sha256"].is_null() || Call["size"] != 0) {
      Broken("GetVideoTable answered " + Answer + " and still handed over " + Text(Call["size"]) + " bytes");
    }
  }

  // A measured frequency is the board's; a table published before stays the only one.
  const Json &Tsc = Summary["tsc"];
  if (Tsc["source"] == "measured" && !Board.Config.Clock.RealTime) {
    const double Published = Tsc["published_hz"].get<double>();
    const double Clock = static_cast<double>(Board.Config.Clock.TscHz);
    if (std::fabs(Published - Clock) > Clock / 100) {
      Broken("a TSC frequency of " + Text(Tsc["published_hz"]) + " Hz published for a clock of " +
             Text(Tsc["board_hz"]) + " Hz");
    }
  }
  if (Baseline["tsc"]["source"] == "board" && Tsc["source"] != "board") {
    Broken("the TSC table published before the driver is no longer the one found (" + Text(Tsc["source"]) + ")");
  }

  // A table in a locked record is closed.
  const Json &Script = Summary["boot_script"];
  if (Script.contains("table") && Script["table"].is_object() && Script.contains("record") &&
      Script["record"].is_object() && Script["record"]["locked"] == 1 &&
      Script["record"]["script_base"] == Script["table"]["address"] && Script["table"]["closed"] != true) {
    const uint64_t Length = Script["table"]["length"].get<uint64_t>();
    const uint64_t Pages = Script["table"]["pages"].get<uint64_t>();
    if (Length + 3 <= Pages * 4096) {
      Broken("the record is locked but its table was not closed");
    }
  }
  return Result;
}

std::string DescribeOutcome(const Outcome &Run) {
  if (!Run.Stopped.empty() || !Run.Summary) {
    return Run.Stopped.empty() ? "no outcome" : Run.Stopped;
  }
  const Json &Summary = *Run.Summary;
  std::string Text = "entry";
  for (const auto &Entry : Summary["entry"]["images"]) {
    Text += " " + dpdsweep::Text(Entry["status"]);
  }
  Text += Summary["record"]["installed"].get<bool>() ? ", record" : ", no record";
  for (const auto &Call : Summary["video_table"]["calls"]) {
    const std::string Answer = dpdsweep::Text(Call["status"]);
    Text += ", video " + (!IsSuccess(Answer)        ? Answer
                          : Call["sha256"].is_null() ? Answer + " without a table"
                                                     : "file " + dpdsweep::Text(Call["file"]));
  }
  const Json &Tsc = Summary["tsc"];
  Text += Tsc["source"] == "none" ? ", no TSC table" : Tsc["source"] == "board" ? ", TSC table found" : ", TSC measured";
  const Json &Script = Summary["boot_script"];
  if (Script.contains("table") && Script["table"].is_object()) {
    Text += Script["table"]["closed"] == true ? ", table closed" : ", table open";
  }
  if (Summary["lockbox"]["present"] == true) {
    size_t Saved = 0;
    for (const auto &Message : Summary["lockbox"]["messages"]) {
      Saved += Message["answer"] == "EFI_SUCCESS" ? 1 : 0;
    }
    Text += ", " + std::to_string(Summary["lockbox"]["messages"].size()) + " LockBox message(s), " +
            std::to_string(Saved) + " answered EFI_SUCCESS";
  }
  return Text;
}

}  // namespace dpdsweep
