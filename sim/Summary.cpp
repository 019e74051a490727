#include "Summary.h"

#include "BootScriptBuilder.h"

#include "AccessMeaning.h"
#include "Guid/BootScriptTable.h"
#include "Guid/LockBoxCommunication.h"
#include "Guid/TscFrequencyTable.h"
#include "firmware/PointerRegistryModel.h"
#include "firmware/SmmServices.h"
#include "Guids.h"
#include "Judge.h"
#include "Names.h"
#include "S3Summary.h"
#include "Sha256.h"
#include "TscFrequency.h"
#include "VideoTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>

namespace dpdsim {
namespace {

// The phases of one kind, as indices into Boot.Phases.
std::vector<size_t> PhasesOf(const Session &Boot, std::string_view Kind) {
  std::vector<size_t> Found;
  for (size_t Index = 0; Index < Boot.Phases.size(); Index++) {
    if (Boot.Phases[Index].Step.Kind == Kind) {
      Found.push_back(Index);
    }
  }
  return Found;
}

std::string ImageName(Session &Boot, emu::ImageNumber Number) { return Boot.Platform().Describe(Number); }

// The image whose code a phase ran: the image of its load and entry, the
// record's owner for the graphics output driver's calls into it.
std::optional<std::string> ImageOfPhase(Session &Boot, size_t Phase) {
  const PhaseRecord &Record = Boot.Phases[Phase];
  if (Record.Step.Image != 0) {
    const emu::LoadedImage *Loaded = Boot.Images[Record.Step.Image - 1].Loaded;
    return Loaded != nullptr ? std::optional(Loaded->Name()) : std::nullopt;
  }
  if (Record.Kind->Role == std::string_view("the graphics output driver") && Boot.Record &&
      Boot.Record->OwnerImage != 0) {
    return Boot.Images[Boot.Record->OwnerImage - 1].Loaded->Name();
  }
  return std::nullopt;
}

// "DisplayPolicyDxe#1", "DisplayPolicyDxe#1 and DisplayPolicyDxe#2", or "the
// driver" for the images whose phases made the accesses given.
std::string WhoAccessed(Session &Boot, const std::vector<size_t> &Accesses) {
  std::vector<std::string> Names;
  bool Unknown = false;
  for (size_t Access : Accesses) {
    const auto Name = ImageOfPhase(Boot, PhaseOfAccess(Boot, Access));
    Unknown = Unknown || !Name;
    if (Name && std::find(Names.begin(), Names.end(), *Name) == Names.end()) {
      Names.push_back(*Name);
    }
  }
  if (Names.empty() || Unknown) {
    return "the driver";
  }
  std::string Text;
  for (size_t Index = 0; Index < Names.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Names.size() ? " and " : ", ") + Names[Index];
  }
  return Text;
}

// The how-many-th call of its service a call is, counted over the boot as
// the fault plan counts.
uint32_t Occurrence(Session &Boot, size_t Index) {
  const auto &Calls = Boot.Platform().Trace().Calls();
  uint32_t Count = 0;
  for (size_t At = 0; At <= Index; At++) {
    Count += Calls[At].Id == Calls[Index].Id ? 1 : 0;
  }
  return Count;
}

// "AllocatePool call 2 of the boot refused with EFI_OUT_OF_RESOURCES by the
// board's fault plan" for each call of [First, End) the plan refused.
std::vector<std::string> InjectedCalls(Session &Boot, size_t First, size_t End) {
  std::vector<std::string> Lines;
  const auto &Calls = Boot.Platform().Trace().Calls();
  for (size_t Index = First; Index < End && Index < Calls.size(); Index++) {
    if (Calls[Index].Injected) {
      Lines.push_back(std::string(emu::NameOf(Calls[Index].Id)) + " call " + std::to_string(Occurrence(Boot, Index)) +
                      " of the boot answered " + emu::StatusName(Calls[Index].Status) + " from the board's fault plan");
    }
  }
  return Lines;
}

std::string Join(const std::vector<std::string> &Parts, const std::string &Between) {
  std::string Text;
  for (const auto &Part : Parts) {
    Text += (Text.empty() ? "" : Between) + Part;
  }
  return Text;
}

// What the driver decided the chip is, read from its own caches (series and
// generation, as ChipsetIdentification keeps them), if a pad read asked.
struct ChipView {
  std::optional<uint32_t> Series;
  std::optional<uint32_t> Generation;
};

// The image whose record the graphics output driver called.
ChipView ChipOf(Session &Boot) {
  ChipView View;
  if (!Boot.Record || Boot.Record->OwnerImage == 0) {
    return View;
  }
  const emu::LoadedImage *Image = Boot.Images[Boot.Record->OwnerImage - 1].Loaded;
  try {
    View.Series = Image->Variable<uint32_t>("ChipsetSeriesCache");
    View.Generation = Image->Variable<uint32_t>("ChipsetGenerationCache");
  } catch (const std::out_of_range &) {
    // Another build of the driver, without these caches.
  }
  return View;
}

std::string SeriesName(uint32_t Series) {
  return Series == 1 ? "series A14x" : Series == 2 ? "series 9D4x" : "undetermined";
}

Json EntrySummary(Session &Boot) {
  Json Item;
  Item["images"] = Json::array();
  Json Text = Json::array();
  for (size_t Phase : PhasesOf(Boot, "entry")) {
    const PhaseRecord &Record = Boot.Phases[Phase];
    const ImageRun &Run = Boot.Images[Record.Step.Image - 1];
    const EFI_STATUS Status = *Run.EntryStatus;
    const auto Injected = InjectedCalls(Boot, Record.FirstCall, Record.EndCall);
    const bool Smm = Run.Loaded->Smm();
    std::string Line = Run.Loaded->Name() + ": " + emu::StatusName(Status) +
                       (EFI_ERROR(Status) ? ": the dispatcher unloaded the image, so it publishes nothing"
                        : Smm             ? ": the image stays resident in SMRAM, for its SMM notifications"
                                          : ": the image stays resident");
    if (!Injected.empty()) {
      Line += " (" + Join(Injected, "; ") + ")";
    }
    Item["images"].push_back({{"image", Run.Loaded->Name()},
                              {"status", emu::StatusName(Status)},
                              {"value", Status},
                              {"smm", Smm},
                              {"injected", Injected}});
    Text.push_back(Line);
  }
  if (Text.empty()) {
    const auto &Steps = Boot.Board().Phases;
    const bool Listed = std::any_of(Steps.begin(), Steps.end(), [](const PhaseStep &Step) { return Step.Kind == "entry"; });
    Text.push_back(Listed ? "no image's entry point returned" : "no image was started: the board's phases have no entry");
  }
  Item["lines"] = Text;
  return Item;
}

Json RecordSummary(Session &Boot) {
  Json Item;
  auto &Handles = Boot.Platform().Firmware().Handles();
  const auto Carrying = Handles.HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID);
  Item["installed"] = !Carrying.empty();
  Json Text = Json::array();
  if (!Boot.Record) {
    Item["located"] = false;
    if (!Boot.FreedRecord.empty()) {
      Text.push_back(Boot.FreedRecord);
    } else if (PhasesOf(Boot, "locate-policy").empty()) {
      Text.push_back(std::string("not looked for: the board's phases have no locate-policy") +
                     (Carrying.empty() ? "; none is installed" : "; one is installed"));
    } else if (Carrying.empty()) {
      Text.push_back("no DISPLAY_POLICY_PROTOCOL installed: the graphics output driver finds no display policy");
    } else {
      Text.push_back("locate-policy found no DISPLAY_POLICY_PROTOCOL when it ran, so the graphics output driver got "
                     "no display policy; one is installed by the end of the boot");
    }
    Item["lines"] = Text;
    return Item;
  }
  const LocatedRecord &Found = *Boot.Record;
  // The graphics output driver read the record when it located it; by the
  // end of the boot it may be gone.
  if (!Boot.Platform().Firmware().IsReadable(reinterpret_cast<uint64_t>(Found.Policy), sizeof(DISPLAY_POLICY_PROTOCOL))) {
    Item["located"] = true;
    Item["address"] = reinterpret_cast<uint64_t>(Found.Policy);
    Text.push_back("the DISPLAY_POLICY_PROTOCOL located at " + Hex(reinterpret_cast<uint64_t>(Found.Policy)) +
                   " is no memory the platform knows by the end of the boot");
    Item["lines"] = Text;
    return Item;
  }
  const DISPLAY_POLICY_PROTOCOL &Policy = *Found.Policy;
  bool ReservedZero = true;
  for (uint8_t Byte : std::span(reinterpret_cast<const uint8_t *>(&Policy.ReservedGuid), sizeof(EFI_GUID))) {
    ReservedZero = ReservedZero && Byte == 0;
  }
  Item["located"] = true;
  Item["address"] = reinterpret_cast<uint64_t>(Found.Policy);
  Item["revision"] = Policy.Revision;
  Item["on_image_handle"] = Found.OwnerImage != 0;
  Item["reserved_guid_zero"] = ReservedZero;
  const std::string Where =
      Found.OwnerImage != 0
          ? Boot.Images[Found.OwnerImage - 1].Loaded->Name() + ": on its image handle"
          : std::string("on a handle that is no image's (the driver installs it on its image handle)");
  Text.push_back(Where + ", revision " + std::to_string(Policy.Revision) + " at " +
                 Hex(reinterpret_cast<uint64_t>(Found.Policy)) + ", ReservedGuid " +
                 (ReservedZero ? "all zero" : "NOT zero"));
  Item["lid_state"] = nullptr;
  if (!Boot.LidStates.empty()) {
    const LidStateCall &Lid = Boot.LidStates.back();
    Item["lid_state"] = {{"status", emu::StatusName(Lid.Status)}, {"value", Lid.Value}};
    Text.push_back("GetLidState: " + emu::StatusName(Lid.Status) + ", lid state " + std::to_string(Lid.Value) +
                   (Lid.Value == 1 ? " (1: the lid is open, as the driver reports on every board, reading no "
                                     "hardware)"
                                   : " (the graphics output driver reads 1 as open and 0 as closed)"));
  }
  Item["unsupported_service"] = nullptr;
  if (!Boot.Unsupported.empty()) {
    const EFI_STATUS Status = Boot.Unsupported.back().Status;
    Item["unsupported_service"] = {{"status", emu::StatusName(Status)}};
    Text.push_back("UnsupportedService: " + emu::StatusName(Status) +
                   (Status == EFI_UNSUPPORTED ? " (as it must be on every call)" : " (it must be EFI_UNSUPPORTED)"));
  }
  Item["lines"] = Text;
  return Item;
}

Json SignalSummary(Session &Boot) {
  Json Item;
  const auto &Config = Boot.Board().Config;
  auto &Handles = Boot.Platform().Firmware().Handles();
  Item["boot_mode"] = Config.BootMode;
  Item["boot_mode_name"] = std::string(BootModeName(Config.BootMode));
  Item["hob_list"] = Config.HobList;
  Item["signals"] = Json::array();
  Json Text = Json::array();
  const std::string Mode = Config.HobList ? "boot mode " + DescribeBootMode(Config.BootMode) + " in the HOB list"
                                          : std::string("the board has no HOB list, and the driver counts that as a "
                                                        "normal boot");
  // Each image by its handle, and who last installed each signal on a handle.
  std::map<EFI_HANDLE, std::string> Owners;
  for (const auto &Run : Boot.Images) {
    if (Run.Loaded != nullptr) {
      Owners[Run.Loaded->Handle()] = Run.Loaded->Name();
    }
  }
  std::map<std::pair<bool, uint64_t>, emu::ImageNumber> Installers;
  for (const auto &Call : Boot.Platform().Trace().Calls()) {
    if (Call.Id == emu::Service::InstallProtocolInterface && !EFI_ERROR(Call.Status) && Call.Guid && Call.Output) {
      for (const EFI_GUID *Signal : {&RECOVERY_BOOT_SIGNAL_GUID, &NORMAL_BOOT_SIGNAL_GUID}) {
        if (emu::SameGuid(*Call.Guid, *Signal)) {
          Installers[std::pair(Signal == &RECOVERY_BOOT_SIGNAL_GUID, *Call.Output)] = Call.Caller;
        }
      }
    }
  }
  for (const EFI_GUID *Signal : {&RECOVERY_BOOT_SIGNAL_GUID, &NORMAL_BOOT_SIGNAL_GUID}) {
    const bool Recovery = Signal == &RECOVERY_BOOT_SIGNAL_GUID;
    for (EFI_HANDLE Handle : Handles.HandlesWith(*Signal)) {
      const auto Own = Owners.find(Handle);
      const std::string Owner = Own == Owners.end() ? std::string() : Own->second;
      const auto By = Installers.find(std::pair(Recovery, reinterpret_cast<uint64_t>(Handle)));
      const std::string Installer = By == Installers.end() ? std::string("an image") : ImageName(Boot, By->second);
      Item["signals"].push_back({{"guid", emu::DescribeGuid(*Signal)},
                                 {"installed_by", Installer},
                                 {"handle", reinterpret_cast<uint64_t>(Handle)},
                                 {"own_handle", Owner.empty()}});
      Text.push_back(Installer + ": " + emu::DescribeGuid(*Signal) + " on " +
                     (Owner.empty() ? std::string("a handle of its own") : "the image handle of " + Owner) +
                     ": " + (Recovery ? "a recovery boot" : "not a recovery boot") + " to later drivers" +
                     " (" + Mode + ")");
    }
  }
  if (Text.empty()) {
    Text.push_back("no boot signal installed: later drivers cannot tell whether this is a recovery boot (" + Mode + ")");
  }
  Item["lines"] = Text;
  return Item;
}

// Which volume an interface pointer is, from 1; 0 for none of the board's.
size_t VolumeOf(const Session &Boot, uint64_t Interface) {
  for (size_t Index = 0; Index < Boot.Volumes.size(); Index++) {
    if (reinterpret_cast<uint64_t>(Boot.Volumes[Index].Protocol->Interface()) == Interface) {
      return Index + 1;
    }
  }
  return 0;
}

Json VideoTableSummary(Session &Boot) {
  Json Item;
  Item["calls"] = Json::array();
  Json Text = Json::array();
  const ChipView Chip = ChipOf(Boot);
  const auto &Calls = Boot.Platform().Trace().Calls();
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  const uint16_t LpcId = Boot.Board().Config.Chipset.LpcDeviceId;
  for (const VideoTableCall &Call : Boot.VideoTables) {
    const PhaseRecord &Phase = Boot.Phases[Call.Phase];
    std::optional<EFI_GUID> File;
    size_t Tried = 0;
    size_t FoundIn = 0;
    std::vector<std::string> Refusals;
    bool Listed = false;
    EFI_STATUS ListStatus = EFI_SUCCESS;
    for (size_t Index = Phase.FirstCall; Index < Phase.EndCall; Index++) {
      const emu::ServiceCall &Each = Calls[Index];
      if (Each.Caller == emu::OutsideImages) {
        continue;
      }
      if (Each.Id == emu::Service::LocateHandleBuffer) {
        Listed = true;
        ListStatus = Each.Status;
      }
      if (Each.Id == emu::Service::FvReadFile) {
        Tried++;
        File = Each.Guid;
        const size_t Volume = VolumeOf(Boot, Each.Arguments[0]);
        if (!EFI_ERROR(Each.Status)) {
          FoundIn = Volume;
        } else if (Each.Status != EFI_NOT_FOUND) {
          Refusals.push_back("ReadFile of volume " + std::to_string(Volume) + " answered " +
                             emu::StatusName(Each.Status) +
                             (Each.Injected ? " (the board's fault plan)" : " (the board's volumes.read-file)"));
        }
      }
    }
    std::optional<uint32_t> Strap;
    const std::string Answerer = ImageOfPhase(Boot, Call.Phase).value_or("the record");
    for (size_t Index = Phase.FirstAccess; Index < Phase.EndAccess; Index++) {
      const emu::Access &Access = Accesses[Index];
      if (Access.Kind == emu::AccessKind::MemoryRead &&
          Access.Address == (emu::SidebandWindow::Base | uint64_t{emu::VideoStrapPad.PortId} << 16 |
                             emu::VideoStrapPad.Offset)) {
        Strap = static_cast<uint32_t>((Access.Value >> 1) & 1);
      }
    }
    const bool IsB = File && emu::SameGuid(*File, VIDEO_TABLE_FILE_B_GUID);
    const std::string Letter = !File ? "" : IsB ? "B" : emu::SameGuid(*File, VIDEO_TABLE_FILE_A_GUID) ? "A" : "?";
    const std::string Sha = emu::Sha256Hex(Call.Bytes);
    Json Entry = {{"phase", Phase.Step.Name()},
                  {"image", Answerer},
                  {"status", emu::StatusName(Call.Status)},
                  {"file", Letter.empty() ? Json(nullptr) : Json(Letter)},
                  {"file_guid", File ? Json(emu::FormatGuid(*File)) : Json(nullptr)},
                  {"strap", Strap ? Json(*Strap) : Json(nullptr)},
                  {"volume", FoundIn != 0 ? Json(FoundIn) : Json(nullptr)},
                  {"volumes_tried", Tried},
                  {"size", Call.Size},
                  {"sha256", Call.PointerNull ? Json(nullptr) : Json(Sha)}};
    std::string Selection;
    if (Strap) {
      Selection = Answerer + " read the strap pad (GPIO community 0xAE register 0x530): " + std::to_string(*Strap) + ", and " +
                  (*Strap == 1 ? "1 selects file B" : "anything but 1 selects file A");
    } else if (Chip.Generation && *Chip.Generation != 1) {
      Selection = Answerer + " could not read the strap pad: LPC device ID " + Hex(LpcId) +
                  " is in neither of the driver's device ID lists, so it has no GPIO pad table for the chip; anything "
                  "but 1 selects file A";
    } else {
      Selection = Answerer + " did not read the strap pad";
    }
    if (Chip.Series && Chip.Generation && *Chip.Generation == 1) {
      Selection += " (it took LPC device ID " + Hex(LpcId) + " for " + SeriesName(*Chip.Series) + ")";
    }
    std::string Line;
    if (!EFI_ERROR(Call.Status) && !Call.PointerNull) {
      // A table can come with no ReadFile of this call behind it (a copy the
      // driver kept from an earlier call, or a record left by an entry that
      // failed): then no file or volume is named.
      Line = File && FoundIn != 0 ? "file " + Letter + " (" + emu::FormatGuid(*File) + ") from volume " +
                                        std::to_string(FoundIn) + " (" + Boot.Volumes[FoundIn - 1].Spec.Label + "): "
                                  : std::string("a table that no ReadFile of this call read from a volume: ");
      Line += Thousands(Call.Size) + " bytes, SHA-256 " + Sha;
      if (Call.SizeBeyondBuffer) {
        Line += " of the " + Thousands(Call.Bytes.size()) + " bytes its buffer holds: the size is larger than the buffer";
      }
    } else if (Listed && EFI_ERROR(ListStatus)) {
      Line = emu::StatusName(Call.Status) + ": LocateHandleBuffer answered " + emu::StatusName(ListStatus) +
             (ListStatus == EFI_NOT_FOUND ? " (the board publishes no firmware volume)" : "") +
             ", so no volume was searched; the graphics output driver gets no table";
    } else {
      Line = emu::StatusName(Call.Status) + ": no firmware volume handed over file " +
             (Letter.empty() ? std::string("A or B") : Letter) + " (" + std::to_string(Tried) +
             " volume(s) tried); the graphics output driver gets no table";
    }
    Text.push_back(Answerer + ": " + Line);
    Text.push_back(Selection);
    for (const auto &Refusal : Refusals) {
      Text.push_back(Refusal);
    }
    for (const auto &Injected : InjectedCalls(Boot, Phase.FirstCall, Phase.EndCall)) {
      Text.push_back(Injected);
    }
    Item["calls"].push_back(Entry);
  }
  if (Text.empty()) {
    Text.push_back(PhasesOf(Boot, "get-video-table").empty()
                       ? "not asked for: the board's phases have no get-video-table"
                       : "not asked for: no record was located, so the graphics output driver has no GetVideoTable "
                         "to call");
  }
  Item["lines"] = Text;
  return Item;
}

Json TscSummary(Session &Boot) {
  Json Item;
  const auto &Config = Boot.Board().Config;
  const auto &Calls = Boot.Platform().Trace().Calls();
  const auto &Accesses = Boot.Platform().Machine().Trace().Accesses();
  Json Text = Json::array();
  // The table's address is its publisher's word: read only as memory the
  // platform knows.
  const auto *Found = static_cast<const uint64_t *>(Boot.Platform().Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
  const bool Unreadable = Found != nullptr && Found != Boot.Watch().Seen().EarlierTscTable &&
                          !Boot.Platform().Firmware().ToolMayRead(reinterpret_cast<uint64_t>(Found), sizeof(uint64_t));
  const uint64_t *Table = Unreadable ? nullptr : Found;
  uint64_t Hz = 0;  // as it reads, wherever it lies
  if (Table != nullptr) {
    std::memcpy(&Hz, Table, sizeof(Hz));
  }
  if (Unreadable) {
    Text.push_back("TSC_FREQUENCY_TABLE_GUID names " + Hex(reinterpret_cast<uint64_t>(Found)) +
                   ", which holds no memory the platform knows: no frequency to read");
  }
  Item["published_hz"] = Table != nullptr ? Json(Hz) : Json(nullptr);
  Item["board_hz"] = Config.Clock.RealTime ? Json(nullptr) : Json(Config.Clock.TscHz);
  Item["error_ppm"] = nullptr;
  // The driver reads the timer with 32-bit port reads and nothing else so.
  std::map<uint64_t, uint64_t> Reads;
  for (const auto &Access : Accesses) {
    if (Access.Kind == emu::AccessKind::PortRead && Access.Width == 4 && Access.Address != 0xCF8 &&
        Access.Address != 0xCFC) {
      Reads[Access.Address]++;
    }
  }
  std::optional<uint64_t> TimerPort;
  uint64_t TimerReads = 0;
  for (const auto &[Port, Count] : Reads) {
    if (Count > TimerReads) {
      TimerPort = Port;
      TimerReads = Count;
    }
  }
  std::vector<size_t> TimerAccesses;
  for (size_t Index = 0; TimerPort && Index < Accesses.size(); Index++) {
    if (Accesses[Index].Kind == emu::AccessKind::PortRead && Accesses[Index].Width == 4 &&
        Accesses[Index].Address == *TimerPort) {
      TimerAccesses.push_back(Index);
    }
  }
  const std::string Reader = WhoAccessed(Boot, TimerAccesses);
  std::optional<emu::ImageNumber> Publisher;
  for (const auto &Call : Calls) {
    if (Call.Id == emu::Service::InstallConfigurationTable && Call.Guid &&
        emu::SameGuid(*Call.Guid, TSC_FREQUENCY_TABLE_GUID) && !EFI_ERROR(Call.Status) && !Publisher) {
      Publisher = Call.Caller;
    }
  }
  Item["source"] = Table == nullptr ? "none" : Publisher ? "measured" : "board";
  Item["pm_timer_port"] = TimerPort ? Json(*TimerPort) : Json(nullptr);
  Item["pm_timer_reads"] = TimerReads;
  const std::string Fault = Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Stuck    ? "stuck"
                            : Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Absent ? "absent"
                            : Config.PmTimer.Injected == emu::PmTimerConfig::Fault::Jump   ? "jump"
                                                                                           : "none";
  Item["pm_timer_fault"] = Fault;
  std::string Comparison;
  if (Table != nullptr && !Config.Clock.RealTime) {
    const double Error = (static_cast<double>(Hz) - static_cast<double>(Config.Clock.TscHz)) /
                         static_cast<double>(Config.Clock.TscHz) * 1e6;
    Item["error_ppm"] = std::round(Error * 1000) / 1000;
    char Figure[96];
    (void)std::snprintf(Figure, sizeof(Figure), "%+.4f %% (%+.0f ppm)", Error / 1e4, Error);
    Comparison = ": error " + std::string(Figure) + " against the board's " + Thousands(Config.Clock.TscHz) + " Hz";
  } else if (Table != nullptr) {
    Comparison = "; the board runs in real time, so the TSC is the host's and is not compared";
  }
  if (Table != nullptr && Publisher) {
    Text.push_back(ImageName(Boot, *Publisher) + " measured " + Thousands(Hz) +
                   " Hz and published it as TSC_FREQUENCY_TABLE_GUID" + Comparison);
  } else if (Table != nullptr) {
    Text.push_back(Thousands(Hz) +
                   " Hz, published before the boot (tables.tsc-frequency): the driver found it and measured nothing" +
                   Comparison);
  } else {
    std::string Why;
    if (const ChipView Chip = ChipOf(Boot); TimerReads == 0 && Chip.Generation && *Chip.Generation != 1) {
      Why = ": LPC device ID " + Hex(Boot.Board().Config.Chipset.LpcDeviceId) +
            " is not a chip the driver knows, so it programs no PMC and measures nothing";
    }
    if (TimerReads > PmTimerReadLimit) {
      Why = ": " + Reader + " read the PM timer " + Thousands(TimerReads) + " times at port " + Hex(*TimerPort) +
            " without seeing a millisecond pass, gave up at its bound and published no frequency rather than a wrong "
            "one";
    }
    for (size_t Index = 0; Index < Calls.size(); Index++) {
      const auto &Call = Calls[Index];
      if (Call.Caller == emu::OutsideImages || !EFI_ERROR(Call.Status)) {
        continue;
      }
      if (Call.Id == emu::Service::AllocatePool && Call.Arguments[1] == 8) {
        Why += ": AllocatePool of its 8-byte buffer answered " + emu::StatusName(Call.Status);
      } else if (Call.Id == emu::Service::InstallConfigurationTable && Call.Guid &&
                 emu::SameGuid(*Call.Guid, TSC_FREQUENCY_TABLE_GUID)) {
        Why += ": InstallConfigurationTable answered " + emu::StatusName(Call.Status);
      }
    }
    Text.push_back("not published" + Why);
  }
  if (TimerPort) {
    std::string Timer = Reader + " read the PM timer " + Thousands(TimerReads) + " times at port " + Hex(*TimerPort) + " (" +
                        (Config.PmTimer.Wide32 ? "32" : "24") + "-bit";
    if (Fault != "none") {
      Timer += ", the board's pm-timer.fault = " + Fault +
               (Fault == "stuck"    ? ": the count never moves"
                : Fault == "absent" ? ": nothing answers, the port floats high"
                                    : ": the count leaps forward once");
    }
    if (Boot.Platform().PmTimer().Port() != TimerPort) {
      Timer += Boot.Platform().PmTimer().Port() ? ", though the timer answers at " + Hex(*Boot.Platform().PmTimer().Port())
                                                : ", where no timer answers";
    }
    Text.push_back(Timer + ")");
  } else if (Table == nullptr || Publisher) {
    Text.push_back("the PM timer was not read");
  }
  Item["lines"] = Text;
  return Item;
}

Json PmcSummary(Session &Boot) {
  Json Item;
  auto &Platform = Boot.Platform();
  const emu::PchConfig &Chipset = Boot.Board().Config.Chipset;
  const bool Present = Platform.Pch().PowerManagement() != nullptr;
  Item["present"] = Present;
  Json Writes = Json::array();
  std::vector<std::string> Said;
  AccessMeaning Meaning(Platform);
  std::vector<size_t> Written;
  const auto &All = Platform.Machine().Trace().Accesses();
  for (size_t Index = 0; Index < All.size(); Index++) {
    const emu::Access &Access = All[Index];
    const auto Target = Meaning.Target(Access);
    if (Access.Kind == emu::AccessKind::PortWrite && Target && Target->Where == emu::Pch::Pmc) {
      Written.push_back(Index);
      Writes.push_back({{"register", Target->Register}, {"width", Access.Width}, {"value", Access.Value}});
      Said.push_back("register " + Hex(Target->Register) + " <- " + Hex(Access.Value) + " (" +
                     std::to_string(Access.Width * 8) + "-bit)");
    }
  }
  Item["writes"] = Writes;
  const uint32_t BaseAfter = Platform.Pci().Read(emu::Pch::Pmc, emu::Pch::AcpiBaseRegister, 2);
  const uint32_t ControlAfter = Platform.Pci().Read(emu::Pch::Pmc, emu::Pch::AcpiControlRegister, 1);
  Json Text = Json::array();
  const std::string Wrote =
      Said.empty() ? "no image wrote to it" : WhoAccessed(Boot, Written) + " wrote " + Join(Said, ", ");
  if (Present) {
    const uint16_t BaseBefore = Chipset.AcpiBase | 1;
    auto Word = [](uint32_t Value) {
      char Text[8];
      (void)std::snprintf(Text, sizeof(Text), "0x%04X", Value);
      return std::string(Text);
    };
    auto Byte = [](uint32_t Value) {
      char Text[8];
      (void)std::snprintf(Text, sizeof(Text), "0x%02X", Value);
      return std::string(Text);
    };
    Item["before"] = {{"acpi_base", BaseBefore}, {"acpi_control", Chipset.AcpiControl}};
    Item["after"] = {{"acpi_base", BaseAfter}, {"acpi_control", ControlAfter}};
    const auto Decoded = Platform.Pch().DecodedAcpiBase();
    Item["decoded_base"] = Decoded ? Json(*Decoded) : Json(nullptr);
    const bool WasOn = (Chipset.AcpiControl & emu::Pch::AcpiDecodeEnable) != 0;
    Text.push_back(std::string("ACPI decode was ") + (WasOn ? "on" : "off") + " (register 0x44 = " +
                   Byte(Chipset.AcpiControl) + ", 0x40 = " + Word(BaseBefore) + "): " + Wrote);
    Text.push_back("now 0x40 = " + Word(BaseAfter) + ", 0x44 = " + Byte(ControlAfter) + ": " +
                   (Decoded ? "the ACPI block is decoded at " + Hex(*Decoded) + ", its PM timer at " + Hex(*Decoded + 8)
                            : std::string("no ACPI block is decoded")));
  } else {
    Item["before"] = nullptr;
    Item["after"] = {{"acpi_base", BaseAfter}, {"acpi_control", ControlAfter}};
    Item["decoded_base"] = nullptr;
    Text.push_back("0:31.2 is a SATA controller on this board, not a PMC (as on a Q35 machine): " +
                   (Said.empty() ? std::string("nothing was written to it") : Wrote + " as if to a PCH's PMC") +
                   "; no ACPI block is decoded");
  }
  Item["lines"] = Text;
  return Item;
}

std::string EventTypeName(uint32_t Type) {
  switch (Type) {
    case EVT_NOTIFY_SIGNAL:
      return "EVT_NOTIFY_SIGNAL";
    case EVT_NOTIFY_WAIT:
      return "EVT_NOTIFY_WAIT";
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      return "EVT_SIGNAL_EXIT_BOOT_SERVICES";
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
      return "EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE";
    default:
      return Hex(Type);
  }
}

Json EventsSummary(Session &Boot) {
  Json Item;
  Item["events"] = Json::array();
  Json Text = Json::array();
  for (const emu::EventRecord *Event : Boot.Platform().Firmware().Events().Open()) {
    if (Event->Owner == emu::OutsideImages) {
      continue;
    }
    std::string Notify = "no notify function";
    for (const auto &Run : Boot.Images) {
      if (Run.Loaded != nullptr && Event->Function != nullptr &&
          Run.Loaded->Contains(reinterpret_cast<const void *>(Event->Function))) {
        Notify = "notify " + Run.Loaded->Symbolize(reinterpret_cast<const void *>(Event->Function));
      }
    }
    const std::string Group = Event->Group ? ", group " + emu::DescribeGuid(*Event->Group) : "";
    Item["events"].push_back({{"owner", ImageName(Boot, Event->Owner)},
                              {"type", EventTypeName(Event->Type)},
                              {"tpl", Event->NotifyTpl},
                              {"notify", Notify},
                              {"notifications", Event->Notifications}});
    // The owner's own notify function by its symbol alone.
    const std::string Owner = ImageName(Boot, Event->Owner);
    const std::string Function =
        Notify.starts_with("notify " + Owner + "!") ? Notify.substr(std::string("notify ").size() + Owner.size() + 1)
                                                    : Notify;
    Text.push_back(Owner + ": " + Function + " (" + EventTypeName(Event->Type) + ", TPL " +
                   std::to_string(Event->NotifyTpl) + Group + ") notified " +
                   (Event->Notifications == 1 ? std::string("once") : std::to_string(Event->Notifications) + " times"));
  }
  if (Text.empty()) {
    Text.push_back("none: the driver left no event open");
  } else if (Boot.Platform().Firmware().BootServicesEnded()) {
    Text.push_back("boot services have ended: these events and their notify functions outlive them");
  }
  Item["lines"] = Text;
  return Item;
}

std::string AddressIn(Session &Boot, uint64_t Address) {
  for (const auto &Run : Boot.Images) {
    if (Run.Loaded != nullptr && Run.Loaded->Contains(reinterpret_cast<const void *>(Address))) {
      return Run.Loaded->Symbolize(reinterpret_cast<const void *>(Address));
    }
  }
  return Hex(Address);
}

// The shared record, its table and what the lock made of it.
Json BootScriptSummary(Session &Boot) {
  Json Item;
  auto &Fw = Boot.Platform().Firmware();
  Json Text = Json::array();
  const auto *Pcd = Fw.Pcd();
  const uint64_t RecordAddress =
      Pcd == nullptr ? 0 : Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0);
  const uint64_t SmmAddress =
      Pcd == nullptr ? 0 : Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN).value_or(0);
  Item["pcd"] = Pcd != nullptr;
  Json S3 = S3Resume(Boot);
  Text.push_back(S3["line"]);
  S3.erase("line");
  Item["s3_resume"] = S3;
  Item["record"] = nullptr;
  Item["smm_copy"] = nullptr;
  Item["table"] = nullptr;
  auto Fields = [](const BOOT_SCRIPT_TABLE_STATE &State) {
    return Json{{"script_base", State.ScriptBase},
                {"script_length", State.ScriptLength},
                {"script_pages", State.ScriptPages},
                {"locked", State.Locked},
                {"smm_owned", State.SmmOwned}};
  };
  if (Pcd == nullptr) {
    Text.push_back("no record: the board has no PCD protocol, so no image could find a shared one, and the driver "
                   "keeps none");
  } else if (RecordAddress == 0) {
    Text.push_back("no record: token 0x30000 is still 0 (no image created the record)");
  } else if (!Fw.ToolMayRead(RecordAddress, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    Text.push_back("token 0x30000 names " + Hex(RecordAddress) + ", which holds no memory the platform knows: no "
                   "record to read");
  } else {
    BOOT_SCRIPT_TABLE_STATE State;  // wherever it lies, aligned or not
    std::memcpy(&State, reinterpret_cast<const void *>(RecordAddress), sizeof(State));
    const emu::Allocation *Page = Fw.Memory().Find(RecordAddress);
    const std::string Creator = Page != nullptr ? ImageName(Boot, Page->Owner) : "nobody the platform knows";
    Json Record = Fields(State);
    Record["address"] = RecordAddress;
    Record["created_by"] = Page != nullptr && Page->Owner == emu::OutsideImages ? "an earlier image" : Creator;
    Record["memory_type"] = Page != nullptr ? MemoryTypeName(Page->Type) : "unknown";
    Item["record"] = Record;
    Text.push_back("record at " + Hex(RecordAddress) + " (token 0x30000, " +
                   (Page != nullptr ? MemoryTypeName(Page->Type) : std::string("memory of no allocation")) +
                   "), created by " + Record["created_by"].get<std::string>() +
                   (State.Locked != 0 ? "; Locked set by a DXE SMM ready-to-lock notification"
                                      : "; Locked still 0: no lock has taken it"));
    if (Boot.BootScriptTable != nullptr && State.ScriptBase == reinterpret_cast<uint64_t>(Boot.BootScriptTable) &&
        Fw.IsReadable(State.ScriptBase, uint64_t{Boot.Board().BootScript.TableLength} + 3)) {
      const uint8_t *Table = Boot.BootScriptTable;
      const uint32_t Filled = Boot.Board().BootScript.TableLength;
      const bool Room = uint64_t{State.ScriptLength} + 3 <= uint64_t{State.ScriptPages} * 4096;
      const bool Closed = Room && State.ScriptLength == Filled && Table[Filled] == 0xFF && Table[Filled + 1] == 0x00 &&
                          Table[Filled + 2] == 0x03;
      uint32_t LengthField;
      std::memcpy(&LengthField, Table + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, 4);
      Item["table"] = {{"address", State.ScriptBase},
                       {"length", State.ScriptLength},
                       {"pages", State.ScriptPages},
                       {"closed", Closed},
                       {"length_field", LengthField}};
      Text.push_back("table: " + Thousands(State.ScriptLength) + " bytes on " + std::to_string(State.ScriptPages) +
                     " page(s) at " + Hex(State.ScriptBase) + ": " +
                     (Closed ? "closed, terminator FF 00 03 after the contents, length field " + Hex(LengthField)
                             : !Room ? std::string("no room for the terminator within its pages: the driver left it as it was")
                                     : std::string("not closed")));
    } else if (State.ScriptBase == 0) {
      Text.push_back("no table: no image put one into the record (ScriptBase 0)");
    }
  }
  // The copy as SMM keeps it, its SMM configuration table; token 0x30001
  // when there is none.
  const auto *Published = emu::BootScriptBuilder(Boot.Platform()).SmmCopy();
  const uint64_t CopyAddress = Published != nullptr ? reinterpret_cast<uint64_t>(Published) : SmmAddress;
  if (CopyAddress != 0 && !Fw.ToolMayRead(CopyAddress, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    Text.push_back("token 0x30001 names " + Hex(SmmAddress) + ", which holds no memory the platform knows: no SMM "
                   "copy to read");
  } else if (CopyAddress != 0) {
    BOOT_SCRIPT_TABLE_STATE Copy;
    std::memcpy(&Copy, reinterpret_cast<const void *>(CopyAddress), sizeof(Copy));
    Json Smm = Fields(Copy);
    Smm["address"] = CopyAddress;
    const emu::Allocation *Block = Fw.Memory().Containing(CopyAddress);
    Smm["made_by"] = Block != nullptr ? Json(ImageName(Boot, Block->Owner)) : Json(nullptr);
    Smm["token"] = SmmAddress;
    Item["smm_copy"] = Smm;
    Text.push_back("SMM copy at " + Hex(CopyAddress) +
                   (Published != nullptr ? " (its SMM configuration table, SMRAM)" : " (token 0x30001, SMRAM)") +
                   (Block != nullptr ? ", made by " + ImageName(Boot, Block->Owner) : std::string()) + ": " +
                   (Copy.SmmOwned != 0 ? "the SMM load's current record since SMM ready-to-lock"
                                       : "waiting for SMM ready-to-lock"));
    if (Published != nullptr && SmmAddress != CopyAddress) {
      Text.push_back("token 0x30001 names " + Hex(SmmAddress) +
                     (SmmAddress != 0 && !Fw.IsReadable(SmmAddress, 1) ? ", which holds no memory the platform knows"
                                                                        : "") +
                     ", not the copy: SMM keeps its own, and its set-up answered EFI_WARN_STALE_DATA");
    }
  }
  Item["lines"] = Text;
  return Item;
}

Json PointersSummary(Session &Boot) {
  Json Item;
  const emu::PointerRegistryModel *Registry = Boot.Platform().Firmware().Registry();
  Json Text = Json::array();
  Item["registry"] = Registry != nullptr;
  Item["calls"] = Json::array();
  Item["held"] = Json::array();
  // What each image does with a registry: an image loaded as runtime code
  // hands its pointers over, a boot-services one only waits, an SMM load
  // uses none.
  auto Roles = [&Boot](const std::string &Lead) {
    std::vector<std::string> Lines;
    for (const auto &Run : Boot.Images) {
      if (Run.Loaded == nullptr) {
        continue;
      }
      const std::string Name = Run.Loaded->Name();
      Lines.push_back(Lead + (Run.Loaded->Smm() ? Name + " runs in SMRAM and uses none"
                              : Run.Loaded->Protocol().ImageCodeType == EfiRuntimeServicesCode
                                  ? Name + ", runtime code, waits for one to hand it its pointers"
                                  : Name + ", boot-services code, would hand one nothing"));
    }
    return Lines;
  };
  if (Registry == nullptr) {
    const auto Lines = Roles("no pointer registry; ");
    for (const auto &Line : Lines) {
      Text.push_back(Line);
    }
    if (Lines.empty()) {
      Text.push_back("no pointer registry on this board, and no image was loaded");
    }
    Item["lines"] = Text;
    return Item;
  }
  for (const auto &Call : Registry->Calls()) {
    Item["calls"].push_back({{"service", std::string(emu::NameOf(Call.Id))},
                             {"address", AddressIn(Boot, Call.Address)},
                             {"caller", ImageName(Boot, Call.Caller)},
                             {"status", emu::StatusName(Call.Status)}});
    Text.push_back(std::string(emu::NameOf(Call.Id)) + " of " + AddressIn(Boot, Call.Address) + " by " +
                   ImageName(Boot, Call.Caller) + ": " + emu::StatusName(Call.Status));
  }
  for (uint64_t Address : Registry->Held()) {
    Item["held"].push_back(AddressIn(Boot, Address));
  }
  if (Registry->Calls().empty()) {
    for (const auto &Line : Roles("the registry was handed nothing; ")) {
      Text.push_back(Line);
    }
  }
  Item["lines"] = Text;
  return Item;
}

Json FindingsSummary(Session &Boot) {
  Json Item;
  const judge::Facts &Seen = Boot.Watch().Finish();
  const emu::Findings &Findings = Seen.Findings;
  Json Text = Json::array();
  Item["defects"] = Json::array();
  size_t Unexcused = 0;
  for (const auto &Defect : Findings.Defects) {
    const std::string Service = Defect.Id == emu::Service::Count ? "" : std::string(emu::NameOf(Defect.Id));
    const auto Excuse = judge::ExcuseDefect(Seen, Defect);
    Unexcused += Excuse ? 0 : 1;
    Item["defects"].push_back({{"service", Service.empty() ? Json(nullptr) : Json(Service)},
                               {"caller", ImageName(Boot, Defect.Caller)},
                               {"what", Defect.What},
                               {"excused_by", Excuse ? Json(*Excuse) : Json(nullptr)}});
    Text.push_back((Excuse ? "the firmware's doing, not the driver's: " : "defect: ") +
                   (Service.empty() ? "" : Service + " from ") + ImageName(Boot, Defect.Caller) + ": " + Defect.What +
                   (Excuse ? " (" + *Excuse + ")" : ""));
  }
  Item["leaks"] = Json::array();
  size_t Unexplained = 0;
  for (const auto &Leak : Findings.Leaks) {
    const auto Explanation = judge::ExplainLeak(Seen, Leak);
    Unexplained += Explanation ? 0 : 1;
    Item["leaks"].push_back({{"size", Leak.Size},
                             {"address", Leak.Address},
                             {"memory_type", MemoryTypeName(Leak.Type)},
                             {"owner", ImageName(Boot, Leak.Owner)},
                             {"explained_by", Explanation ? Json(*Explanation) : Json(nullptr)}});
    const std::string What = Thousands(Leak.Size) + " bytes of " + MemoryTypeName(Leak.Type) + " at " +
                             Hex(Leak.Address) + " left by " + ImageName(Boot, Leak.Owner);
    Text.push_back(Explanation ? "left behind, as expected: " + What + " after " + *Explanation
                               : "leak: " + What + ", and nothing published keeps them alive");
  }
  Item["driver_defects"] = Unexcused + Unexplained;
  // Worth an engineer's eye, not defects: an SMM load's entry calling out of
  // SMRAM (PI lets it, while boot services are there), and SMRAM data
  // addresses left where code outside SMM reaches them. A call out of SMRAM
  // from anything else SMM runs is a defect above.
  Item["smm_call_outs"] = Json::array();
  // Per image, each service with its count, in the order first called.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, size_t>>>> CallOuts;
  for (const auto &CallOut : Findings.SmmCallOuts) {
    const std::string Caller = ImageName(Boot, CallOut.Caller);
    const std::string Service(emu::NameOf(CallOut.Id));
    auto Image = std::find_if(CallOuts.begin(), CallOuts.end(), [&Caller](const auto &Each) { return Each.first == Caller; });
    if (Image == CallOuts.end()) {
      Image = CallOuts.insert(CallOuts.end(), {Caller, {}});
    }
    auto Counted = std::find_if(Image->second.begin(), Image->second.end(),
                                [&Service](const auto &Each) { return Each.first == Service; });
    if (Counted == Image->second.end()) {
      Image->second.push_back({Service, 1});
    } else {
      Counted->second++;
    }
    Item["smm_call_outs"].push_back({{"service", std::string(emu::NameOf(CallOut.Id))},
                                     {"caller", ImageName(Boot, CallOut.Caller)}});
  }
  for (const auto &[Caller, Services] : CallOuts) {
    std::string Called;
    for (const auto &[Service, Count] : Services) {
      Called += (Called.empty() ? "" : ", ") + Service + (Count > 1 ? " \u00D7" + std::to_string(Count) : "");
    }
    Text.push_back("SMM call-outs of " + Caller + "'s entry: " + Called +
                   " (boot services are there and PI lets it, but that code lies outside SMRAM)");
  }
  Item["smram_exposures"] = Json::array();
  for (const auto &Exposure : Findings.SmramExposures) {
    Item["smram_exposures"].push_back({{"service", Exposure.Id == emu::Service::Count ? Json(nullptr)
                                                                                       : Json(std::string(emu::NameOf(Exposure.Id)))},
                                       {"caller", ImageName(Boot, Exposure.Caller)},
                                       {"what", Exposure.What}});
    Text.push_back("SMRAM handed outside SMM: " + Exposure.What + " (by " + ImageName(Boot, Exposure.Caller) + ")");
  }
  Item["open_at_exit_boot_services"] = Json::array();
  for (const auto &Open : Findings.OpenAtExitBootServices) {
    const std::string Notify = AddressIn(Boot, Open.Function);
    Item["open_at_exit_boot_services"].push_back(
        {{"owner", ImageName(Boot, Open.Owner)}, {"notify", Notify}, {"protocol_notification", Open.ProtocolNotification}});
  }
  if (Text.empty()) {
    Text.push_back("none: no firmware rule broken, nothing left allocated that nothing publishes");
  }
  Item["lines"] = Text;
  return Item;
}

// The summary, in the order the text report prints it: the findings first,
// beside the verdict they make.
constexpr SummaryItem Items[] = {
    {"findings", "Findings", FindingsSummary},
    {"entry", "Entry", EntrySummary},
    {"record", "Record", RecordSummary},
    {"signal", "Signal", SignalSummary},
    {"video_table", "Video table", VideoTableSummary},
    {"tsc", "TSC", TscSummary},
    {"pmc", "PMC", PmcSummary},
    {"boot_script", "Boot script", BootScriptSummary},
    {"lockbox", "LockBox", LockBoxSummary},
    {"pointers", "Pointers", PointersSummary},
    {"events_open", "Events open", EventsSummary},
};

}  // namespace

std::span<const SummaryItem> SummaryItems() { return Items; }

Json BuildSummary(Session &Boot) {
  Json Summary;
  for (const auto &Item : Items) {
    Summary[std::string(Item.Key)] = Item.Build(Boot);
  }
  return Summary;
}

Json BuildVerdict(Session &Boot) {
  const judge::Verdict Judged = judge::Judge(Boot.Watch().Finish());
  Json Verdict;
  Verdict["driver_defects"] = Judged.Broken.size();
  Verdict["exit_status"] = Judged.Passed() ? 0 : 1;
  Verdict["line"] = Judged.Passed() ? std::string("no driver defect (exit status 0)")
                                    : "DRIVER DEFECT: " + std::to_string(Judged.Broken.size()) +
                                          " rule(s) broken (exit status 1)";
  Verdict["broken"] = Json::array();
  for (const auto &Each : Judged.Broken) {
    Verdict["broken"].push_back({{"rule", std::string(judge::RuleName(Each.Which))}, {"what", Each.What}});
  }
  Verdict["excused"] = Json::array();
  for (const auto &Each : Judged.Excused) {
    Verdict["excused"].push_back(
        {{"rule", std::string(judge::RuleName(Each.Which))}, {"what", Each.What}, {"because", Each.Because}});
  }
  // What the verdict rests on, and what it does not reach.
  Json Rules = Json::array();
  std::string Names;
  for (const judge::Rule Each : judge::AllRules) {
    Rules.push_back(std::string(judge::RuleName(Each)));
    Names += (Names.empty() ? "" : ", ") + std::string(judge::RuleName(Each));
  }
  Verdict["covers"] = {
      {"rules", Rules},
      {"line", "the judge's " + std::to_string(Rules.size()) + " rules, each of what the driver must do and must not (" +
                   Names +
                   "), on this board's phases and the firmware's answers to this boot's calls; not judged: other "
                   "boards, answers and orders of steps (dpd-sweep and the boot fuzzer try those), and what the "
                   "emulated platform leaves out (timing on hardware, other processors, S3 resume itself)"}};
  return Verdict;
}

Json BuildVerdict(const Json &Summary, const Crash &Crashed) {
  Json Verdict;
  Verdict["driver_defects"] = Summary.is_object() ? Summary["findings"]["driver_defects"].get<uint64_t>() : 0;
  if (Crashed.Stopped.starts_with("judge ")) {
    // What stopped is dpd-sim's own judging of what the boot left: no
    // verdict on the driver, and none of its fault.
    const std::string How = Crashed.Stopped.starts_with("judge crashed: ") ? Crashed.Stopped.substr(15)
                                                                           : Crashed.Stopped.substr(6);
    Verdict["exit_status"] = 3;
    Verdict["line"] = "JUDGE CRASHED after phase " + Crashed.Phase + " (" + How +
                      "): a fault of dpd-sim's judge or report, not of the driver; no verdict on the driver (exit "
                      "status 3)";
    Verdict["crashed"] = {{"phase", Crashed.Phase}, {"stopped", Crashed.Stopped}};
    return Verdict;
  }
  Verdict["exit_status"] = 1;
  const std::string How = Crashed.Stopped.starts_with("crashed: ") ? Crashed.Stopped.substr(9) : Crashed.Stopped;
  Verdict["line"] = "DRIVER CRASHED in phase " + Crashed.Phase + " (" + How +
                    "); the report holds the phases before it (exit status 1)";
  Verdict["crashed"] = {{"phase", Crashed.Phase}, {"stopped", Crashed.Stopped}};
  return Verdict;
}

}  // namespace dpdsim
