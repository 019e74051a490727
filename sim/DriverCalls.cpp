#include "DriverCalls.h"

#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "Guid/BootScriptTable.h"
#include "Guids.h"
#include "firmware/SmmAccess.h"
#include "Protocol/MemoryMappedDevicePath.h"
#include "fv/Numbers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

namespace dpdsim {
namespace {

using emu::Service;
using emu::ServiceCall;
using fv::Hex;

// The length of the table the check application fills before its lock.
constexpr uint32_t LockTableLength = 0x100;

// The boot services the real-firmware recorder interposes on.
constexpr Service Recorded[] = {
    Service::AllocatePages,       Service::AllocatePool,
    Service::FreePool,            Service::CreateEvent,
    Service::SignalEvent,         Service::CloseEvent,
    Service::InstallProtocolInterface, Service::UninstallProtocolInterface,
    Service::HandleProtocol,      Service::RegisterProtocolNotify,
    Service::InstallConfigurationTable, Service::LocateHandleBuffer,
    Service::LocateProtocol,      Service::CreateEventEx,
};

bool IsRecorded(Service Id) { return std::find(std::begin(Recorded), std::end(Recorded), Id) != std::end(Recorded); }

std::string Named(uint64_t Value, std::initializer_list<const char *> Names) {
  return Value < Names.size() ? std::string(std::data(Names)[Value]) : std::to_string(Value);
}

std::string MemoryTypeName(uint64_t Type) {
  return Named(Type, {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode",
                      "EfiBootServicesData", "EfiRuntimeServicesCode", "EfiRuntimeServicesData",
                      "EfiConventionalMemory", "EfiUnusableMemory", "EfiACPIReclaimMemory", "EfiACPIMemoryNVS",
                      "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode", "EfiPersistentMemory",
                      "EfiUnacceptedMemoryType"});
}

// A call of the driver that is written out, with its number in its phase.
struct Printed {
  const ServiceCall *Call;
  const std::string *Phase;
  size_t Number;
};

class LineWriter {
 public:
  explicit LineWriter(const emu::LoadedImage &Image)
      : ImageHandle_(reinterpret_cast<uint64_t>(Image.Handle())), Start_(Image.Base()), End_(Image.Base() + Image.Size()) {}

  std::string Line(const ServiceCall &Call, const std::string &Phase, size_t Number) {
    std::string Text = "DPD-CALL " + Phase + " " + std::string(emu::NameOf(Call.Id)) + Arguments(Call) + " -> " +
                       (Call.Finished ? emu::StatusName(Call.Status) : "unfinished");
    Printed_.push_back({&Call, &Phase, Number});
    return Text;
  }

 private:
  // The latest earlier call of the driver that produced or listed Value,
  // else what Value is to the driver.
  std::string Reference(uint64_t Value) const {
    if (Value == 0) {
      return "null";
    }
    if (Value == ImageHandle_) {
      return "image";
    }
    for (auto Earlier = Printed_.rbegin(); Earlier != Printed_.rend(); ++Earlier) {
      const ServiceCall &Call = *Earlier->Call;
      if ((Call.Output && *Call.Output == Value) ||
          std::find(Call.Listed.begin(), Call.Listed.end(), Value) != Call.Listed.end()) {
        return *Earlier->Phase + "#" + std::to_string(Earlier->Number);
      }
    }
    if (Value >= Start_ && Value < End_) {
      return "in-image";
    }
    return "other";
  }

  static std::string Guid(const ServiceCall &Call) { return Call.Guid ? emu::FormatGuid(*Call.Guid) : "null"; }

  std::string Arguments(const ServiceCall &Call) const {
    const auto &A = Call.Arguments;
    switch (Call.Id) {
      case Service::AllocatePages:
        return " alloc=" + Named(A[0], {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"}) +
               " type=" + MemoryTypeName(A[1]) + " pages=" + std::to_string(A[2]);
      case Service::AllocatePool:
        return " type=" + MemoryTypeName(A[0]) + " size=" + std::to_string(A[1]);
      case Service::FreePool:
        return " buffer=" + Reference(A[0]);
      case Service::CreateEvent:
        return " type=" + Hex(A[0]) + " tpl=" + std::to_string(A[1]) + " notify=" + Reference(A[2]);
      case Service::CreateEventEx:
        return " type=" + Hex(A[0]) + " tpl=" + std::to_string(A[1]) + " notify=" + Reference(A[2]) +
               " group=" + Guid(Call);
      case Service::SignalEvent:
      case Service::CloseEvent:
        return " event=" + Reference(A[0]);
      case Service::InstallProtocolInterface:
        return " handle=" + (Call.HandleIn ? Reference(*Call.HandleIn) : std::string("missing")) +
               " protocol=" + Guid(Call) + " interface=" + Reference(A[3]);
      case Service::UninstallProtocolInterface:
        return " handle=" + Reference(A[0]) + " protocol=" + Guid(Call) + " interface=" + Reference(A[2]);
      case Service::HandleProtocol:
        return " handle=" + Reference(A[0]) + " protocol=" + Guid(Call);
      case Service::RegisterProtocolNotify:
        return " protocol=" + Guid(Call) + " event=" + Reference(A[1]);
      case Service::InstallConfigurationTable:
        return " guid=" + Guid(Call) + " table=" + Reference(A[1]);
      case Service::LocateHandleBuffer:
        return " search=" + Named(A[0], {"AllHandles", "ByRegisterNotify", "ByProtocol"}) + " protocol=" + Guid(Call);
      case Service::LocateProtocol:
        return " protocol=" + Guid(Call);
      default:
        return "";
    }
  }

  uint64_t ImageHandle_;
  uint64_t Start_;
  uint64_t End_;
  std::vector<Printed> Printed_;
};

std::string HexByte(uint8_t Value) {
  char Text[4];
  (void)std::snprintf(Text, sizeof(Text), "%02X", Value);
  return Text;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(emu::EmulatedBoot &Platform, EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Path = nullptr;
  const emu::HandleRecord *Record = Platform.Firmware().Handles().Find(Handle);
  if (Record == nullptr) {
    return nullptr;
  }
  for (const auto &Entry : Record->Protocols) {
    if (emu::SameGuid(Entry.Protocol, Protocol)) {
      Path = Entry.Interface;
    }
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// The defects and leaks on standard error; whether there were any.
bool WriteFindings(const emu::EmulatedBoot &Platform) {
  const emu::Findings Findings = Platform.Report();
  for (const auto &Defect : Findings.Defects) {
    std::cerr << "dpd-sim: defect in " << emu::NameOf(Defect.Id) << " from " << Platform.Describe(Defect.Caller)
              << ": " << Defect.What << "\n";
  }
  for (const auto &Leak : Findings.Leaks) {
    std::cerr << "dpd-sim: " << Leak.Size << " bytes at " << Hex(Leak.Address) << " left by "
              << Platform.Describe(Leak.Owner) << "\n";
  }
  return !Findings.Defects.empty() || !Findings.Leaks.empty();
}

}  // namespace

std::vector<std::string> DriverCallLines(const std::vector<ServiceCall> &Calls, const std::vector<Phase> &Phases,
                                         const emu::LoadedImage &Image) {
  std::vector<std::string> Lines;
  LineWriter Writer(Image);
  for (const Phase &Each : Phases) {
    Lines.push_back("DPD-PHASE " + Each.Name);
    size_t Number = 0;
    for (size_t Index = Each.First; Index < Each.End && Index < Calls.size(); Index++) {
      const ServiceCall &Call = Calls[Index];
      if (Call.Caller == Image.Number() && IsRecorded(Call.Id)) {
        Lines.push_back(Writer.Line(Call, Each.Name, ++Number));
      }
    }
  }
  return Lines;
}

std::string ProtocolsLine(const std::string &What, const emu::HandleRecord *Handle) {
  std::string Line = "DPD-PROTOCOLS " + What;
  if (Handle == nullptr) {
    return Line + " error " + emu::StatusName(EFI_INVALID_PARAMETER);
  }
  for (const auto &Entry : Handle->Protocols) {
    Line += " " + emu::FormatGuid(Entry.Protocol);
  }
  return Line;
}

std::string DevicePathLine(const std::string &What, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::string Line = "DPD-DEVICE-PATH " + What;
  if (Path == nullptr) {
    return Line + " none";
  }
  for (size_t Nodes = 0; Nodes < 64; Nodes++) {
    const UINT16 Length = DevicePathNodeLength(Path);
    Line += " " + HexByte(Path->Type) + "/" + HexByte(Path->SubType);
    if (Path->Type == MEDIA_DEVICE_PATH &&
        (Path->SubType == MEDIA_PIWG_FW_FILE_DP || Path->SubType == MEDIA_PIWG_FW_VOL_DP) &&
        Length == sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
      EFI_GUID Name;
      std::memcpy(&Name, reinterpret_cast<const uint8_t *>(Path) + offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName),
                  sizeof(Name));
      Line += ":" + emu::FormatGuid(Name);
    } else if (Path->Type == HARDWARE_DEVICE_PATH && Path->SubType == HW_MEMMAP_DP &&
               Length == sizeof(MEMMAP_DEVICE_PATH)) {
      UINT32 MemoryType;
      std::memcpy(&MemoryType, reinterpret_cast<const uint8_t *>(Path) + offsetof(MEMMAP_DEVICE_PATH, MemoryType),
                  sizeof(MemoryType));
      Line += ":" + MemoryTypeName(MemoryType);
    }
    if (Path->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Path = NextDevicePathNode(Path);
  }
  return Line;
}

std::string FactLine(const std::string &Name, uint64_t Value) { return "DPD-FACT " + Name + " " + Hex(Value); }

int RunDriverCalls(emu::EmulatedBoot &Platform, emu::LoadedImage &Image, emu::FirmwareVolumeProtocol *Source) {
  auto &Handles = Platform.Firmware().Handles();
  std::vector<Phase> Phases;
  std::vector<std::string> Facts;

  Phases.push_back({"entry", Platform.Trace().Calls().size(), 0});
  const EFI_STATUS EntryStatus = Platform.StartImage(Image);
  Phases.back().End = Platform.Trace().Calls().size();
  if (EFI_ERROR(EntryStatus)) {
    std::cerr << "dpd-sim: ImageEntryPoint returned " << emu::StatusName(EntryStatus) << "\n";
  }

  // What the entry left, read from the platform's own records rather than
  // through services, so that no call is added to the trace.
  Facts.push_back(ProtocolsLine("image-handle", Handles.Find(Image.Handle())));
  Facts.push_back(DevicePathLine("file-path", Image.Protocol().FilePath));
  Facts.push_back(DevicePathLine("loaded-image",
                                 DevicePathOf(Platform, Image.Handle(), EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID)));
  if (Source != nullptr) {
    Facts.push_back(ProtocolsLine("volume-handle", Handles.Find(Source->Handle())));
    Facts.push_back(DevicePathLine("volume", DevicePathOf(Platform, Source->Handle(), EFI_DEVICE_PATH_PROTOCOL_GUID)));
  }
  Facts.push_back(FactLine("port-0x66", Platform.Machine().Ports().Read(0x66, 1)));
  Facts.push_back(FactLine("pci-0:31.0-0x00", Platform.Pci().Read({0, 31, 0}, 0x00, 4)));
  Facts.push_back(FactLine("pci-0:31.2-0x00", Platform.Pci().Read({0, 31, 2}, 0x00, 4)));
  Facts.push_back(FactLine("pci-0:31.2-0x40", Platform.Pci().Read({0, 31, 2}, 0x40, 4)));
  Facts.push_back(FactLine("pci-0:31.2-0x44", Platform.Pci().Read({0, 31, 2}, 0x44, 4)));

  // One GetVideoTable call, as the graphics output driver makes it.
  if (auto *Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID)) {
    VOID *Table = nullptr;
    UINT32 Size = 0;
    Phases.push_back({"video-table", Platform.Trace().Calls().size(), 0});
    const EFI_STATUS Status =
        emu::CallOperation(Platform.Firmware(), "GetVideoTable", Policy->GetVideoTable, &Table, &Size);
    Phases.back().End = Platform.Trace().Calls().size();
    if (!EFI_ERROR(Status) && Table != nullptr) {
      Platform.BootServices()->FreePool(Table);
    }
  } else {
    std::cerr << "dpd-sim: no DISPLAY_POLICY_PROTOCOL is installed\n";
  }
  // The platform's lock, as the real-firmware check application plays it:
  // another image's table in the shared record, then the DXE SMM
  // ready-to-lock protocol installed twice (the second finds it locked).
  // Without a PCD database (firmware without PI) there is no record to fill.
  emu::BootScriptBuilder Builder(Platform);
  if (Platform.Firmware().Models().Pcd() != nullptr && Builder.Record() != nullptr) {
    Builder.FillTable(emu::BootScriptBuilder::SampleContents(LockTableLength), 1);
    for (int Lock = 0; Lock < 2; Lock++) {
      Phases.push_back({"lock", Platform.Trace().Calls().size(), 0});
      Platform.InstallDxeSmmReadyToLock();
      Phases.back().End = Platform.Trace().Calls().size();
    }
  }
  for (const EFI_GUID *Signal : {&NORMAL_BOOT_SIGNAL_GUID, &RECOVERY_BOOT_SIGNAL_GUID}) {
    for (EFI_HANDLE Handle : Handles.HandlesWith(*Signal)) {
      Facts.push_back(ProtocolsLine("boot-signal-handle", Handles.Find(Handle)));
    }
  }

  for (const auto &Line : DriverCallLines(Platform.Trace().Calls(), Phases, Image)) {
    std::cout << Line << "\n";
  }
  for (const auto &Line : Facts) {
    std::cout << Line << "\n";
  }

  return WriteFindings(Platform) || EFI_ERROR(EntryStatus) ? 1 : 0;
}

std::vector<std::string> SmmLoadLines(Session &Boot) {
  const ImageRun *Dxe = nullptr;
  const ImageRun *Smm = nullptr;
  for (const ImageRun &Run : Boot.Images) {
    const ImageRun *&Slot = Run.Spec.Smm ? Smm : Dxe;
    if (Run.Loaded != nullptr && Slot == nullptr) {
      Slot = &Run;
    }
  }
  if (Dxe == nullptr || Smm == nullptr) {
    return {};
  }
  emu::EmulatedBoot &Platform = Boot.Platform();
  emu::Firmware &Firmware = Platform.Firmware();
  auto Token = [&](UINTN Number) {
    return Firmware.Models().Pcd() == nullptr ? 0 : Firmware.Models().Pcd()->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, Number).value_or(0);
  };
  const uint64_t Record = Token(BOOT_SCRIPT_STATE_TOKEN);
  const uint64_t SmmCopy = Token(BOOT_SCRIPT_SMM_STATE_TOKEN);
  auto Load = [&](emu::ImageNumber Number) -> std::string {
    return Number == Dxe->Loaded->Number() ? "dxe" : Number == Smm->Loaded->Number() ? "smm" : "other";
  };
  std::vector<std::string> Lines;

  auto &Handles = Firmware.Handles();
  std::string Records = "DPD-SMM-FACT records";
  for (EFI_HANDLE Handle : Handles.HandlesWith(DISPLAY_POLICY_PROTOCOL_GUID)) {
    Records += Handle == Dxe->Loaded->Handle() ? " dxe" : Handle == Smm->Loaded->Handle() ? " smm" : " other";
  }
  Lines.push_back(Records);
  Lines.push_back("DPD-SMM-FACT boot-signals " + std::to_string(Handles.HandlesWith(NORMAL_BOOT_SIGNAL_GUID).size() +
                                                                Handles.HandlesWith(RECOVERY_BOOT_SIGNAL_GUID).size()));

  // The Get64 and Set64 calls of the two tokens, as the real-firmware PCD
  // double keeps them; the simulator's own calls are not the driver's.
  std::string PcdCalls = "DPD-SMM-FACT pcd-calls";
  const auto &Calls = Platform.Trace().Calls();
  for (const ServiceCall &Call : Calls) {
    const bool Get = Call.Id == Service::PcdGet64;
    if ((Get || Call.Id == Service::PcdSet64) && Call.Caller != emu::OutsideImages && Call.Guid &&
        emu::SameGuid(*Call.Guid, BOOT_SCRIPT_TOKEN_SPACE_GUID) &&
        (Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN || Call.Arguments[1] == BOOT_SCRIPT_SMM_STATE_TOKEN)) {
      PcdCalls += " " + Load(Call.Caller) + (Get ? ":get:" : ":set:") + Hex(Call.Arguments[1]);
    }
  }
  Lines.push_back(PcdCalls);

  const uint64_t SmramRanges = Firmware.Models().Access() == nullptr ? 0 : Firmware.Models().Access()->Map().size();
  auto Class = [&](uint64_t Value) -> std::string {
    if (Value == 0) {
      return "null";
    }
    if (Value == Record) {
      return "record";
    }
    if (Value == SmmCopy) {
      return "smm-copy";
    }
    if (Value == SmramRanges) {
      return "smram-ranges";
    }
    return Firmware.Smram().Contains(Value) ? "smram" : "outside";
  };
  for (const auto &[Name, Run] : {std::pair{"dxe", Dxe}, std::pair{"smm", Smm}}) {
    for (const std::string_view Variable : SmmLoadVariables) {
      Lines.push_back(std::string("DPD-SMM-STATE ") + Name + " " + std::string(Variable) + " " +
                      Class(Run->Loaded->Variable<uint64_t>(Variable)));
    }
  }

  const uint64_t Table = reinterpret_cast<uint64_t>(Boot.BootScriptTable);
  auto RecordLine = [&](const char *Name, uint64_t Address) {
    if (Address == 0) {
      return;
    }
    BOOT_SCRIPT_TABLE_STATE State;
    std::memcpy(&State, reinterpret_cast<const void *>(Address), sizeof(State));
    Lines.push_back(std::string("DPD-SMM-FACT ") + Name +
                    (State.ScriptBase == 0 ? " null" : State.ScriptBase == Table ? " table" : " other") + " " +
                    Hex(State.ScriptLength) + " " + std::to_string(State.ScriptPages) + " " +
                    std::to_string(State.Locked) + " " + std::to_string(State.SmmOwned));
  };
  RecordLine("smm-copy", SmmCopy);
  RecordLine("record", Record);

  // Who sent each message through SMM communication, and whether the DXE
  // load's first came before SMM ready-to-lock.
  size_t SmmLock = Calls.size();
  for (const PhaseRecord &Phase : Boot.Phases) {
    if (Phase.Step.Kind == "smm-ready-to-lock" && Phase.FirstCall < SmmLock) {
      SmmLock = Phase.FirstCall;
    }
  }
  std::string Senders = "DPD-SMM-FACT lockbox-senders";
  std::optional<size_t> FirstDxe;
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    const ServiceCall &Call = Calls[Index];
    if (Call.Id == Service::Communicate && Call.Caller != emu::OutsideImages) {
      Senders += " " + Load(Call.Caller);
      if (Call.Caller == Dxe->Loaded->Number() && !FirstDxe) {
        FirstDxe = Index;
      }
    }
  }
  Lines.push_back(Senders);
  const bool SmmLocked = SmmLock < Calls.size();
  Lines.push_back(std::string("DPD-SMM-FACT first-at-lock ") +
                  (FirstDxe && SmmLocked && *FirstDxe < SmmLock ? "dxe-notification"
                   : SmmLocked                                   ? "smm-notification"
                                                                 : "none"));
  return Lines;
}

int RunSmmLoads(Session &Boot) {
  Boot.Run();
  const std::vector<std::string> Lines = SmmLoadLines(Boot);
  if (Lines.empty()) {
    throw InputError("--calls on a board that loads the driver into SMRAM needs one load of it outside SMRAM and "
                     "one in it, both loaded by its phases");
  }
  for (const auto &Line : Lines) {
    std::cout << Line << "\n";
  }
  return WriteFindings(Boot.Platform()) ? 1 : 0;
}

}  // namespace dpdsim
