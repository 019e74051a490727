#include "TraceText.h"

#include "Guids.h"
#include "firmware/PcdDatabase.h"
#include "firmware/PointerRegistryModel.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmmServices.h"

#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace emu {
namespace {

// Arguments that carry a number, not an address.
const std::set<std::string_view> &NumberArguments() {
  static const std::set<std::string_view> Names = {
      "NewTpl", "OldTpl", "Type", "MemoryType", "Pages", "*Memory", "PoolType", "Size", "NotifyTpl", "TriggerTime",
      "NumberOfEvents", "InterfaceType", "SearchType", "TableSize", "Width", "Count", "CpuNumber", "TokenNumber",
      "Value", "SkuId", "CallBackToken", "Attributes", "MapKey", "Microseconds", "SectionType", "SectionInstance",
      "NumberOfFiles", "WritePolicy", "DataSize", "ExitStatus", "ExitDataSize", "Timeout", "WatchdogCode", "Length",
      "BootPolicy", "SourceSize", "Recursive", "DebugDisposition", "ResetType", "ResetStatus", "CapsuleCount",
      "MemoryMapSize", "DescriptorSize", "DescriptorVersion", "Address"};
  return Names;
}

class Namer {
 public:
  explicit Namer(const Platform &Boot) : Platform_(Boot) {
    auto &Fw = const_cast<class Platform &>(Boot).Firmware();
    Names_[AsArgument(Fw.SystemTable())] = "system-table";
    Names_[AsArgument(Fw.BootServices())] = "boot-services";
    Names_[AsArgument(Fw.RuntimeServices())] = "runtime-services";
    if (Fw.Hobs() != nullptr) {
      Names_[AsArgument(Fw.Hobs()->First())] = "hob-list";
    }
    if (Fw.Smm() != nullptr) {
      Names_[AsArgument(Fw.Smm()->Table())] = "smst";
    }
    for (const auto &Image : Boot.Images()) {
      Names_[AsArgument(Image->Handle())] = Image->Name() + "-handle";
      Names_[AsArgument(&Image->Protocol())] = Image->Name() + "-loaded-image";
    }
    // The platform's own protocols, and the handles they sit on.
    for (EFI_HANDLE Handle : Fw.Handles().OrderedHandles()) {
      for (const auto &Entry : Fw.Handles().Find(Handle)->Protocols) {
        if (Entry.Owner == OutsideImages && Entry.Interface != nullptr) {
          Names_.emplace(AsArgument(Entry.Interface), DescribeGuid(Entry.Protocol) + "-interface");
          Names_.emplace(AsArgument(Handle), DescribeGuid(Entry.Protocol) + "-handle");
        }
      }
    }
  }

  std::string Value(uint64_t Value, bool Number) const {
    if (auto Found = Names_.find(Value); Found != Names_.end()) {
      return Found->second;
    }
    if (Number) {
      return Hex(Value);
    }
    if (Value == 0) {
      return "null";
    }
    for (const auto &Image : Platform_.Images()) {
      if (Image->Contains(reinterpret_cast<const void *>(Value))) {
        return Image->Symbolize(reinterpret_cast<const void *>(Value));
      }
    }
    // The caller's stack, or anything else that differs from run to run.
    return "other";
  }

  void Produced(const ServiceCall &Call) {
    if (!Call.Output || *Call.Output == 0 || EFI_ERROR(Call.Status)) {
      return;
    }
    const char *Kind = nullptr;
    switch (Call.Id) {
      case Service::AllocatePool:
      case Service::LocateHandleBuffer:
        Kind = "pool";
        break;
      case Service::AllocatePages:
        Kind = "pages";
        break;
      case Service::SmmAllocatePool:
        Kind = "smram";
        break;
      case Service::CreateEvent:
      case Service::CreateEventEx:
        Kind = "event";
        break;
      case Service::InstallProtocolInterface:
      case Service::SmmInstallProtocolInterface:
        Kind = "handle";
        break;
      case Service::RegisterProtocolNotify:
      case Service::SmmRegisterProtocolNotify:
        Kind = "registration";
        break;
      case Service::FvReadFile:
        Kind = "file";
        break;
      default:
        return;
    }
    if (Names_.count(*Call.Output) != 0 && Call.Id == Service::InstallProtocolInterface) {
      return;  // a protocol joining a handle already named
    }
    Names_[*Call.Output] = std::string(Kind) + "#" + std::to_string(++Counts_[Kind]);
  }

 private:
  const Platform &Platform_;
  std::unordered_map<uint64_t, std::string> Names_;
  std::map<std::string, uint32_t> Counts_;
};

std::string CallLine(const ServiceCall &Call, const Namer &Names, const Platform &Platform) {
  const ServiceInfo &Info = InfoOf(Call.Id);
  std::string Line(size_t{Call.Depth} * 2, ' ');
  Line += Platform.Describe(Call.Caller);
  Line += Call.InSmm ? " [SMM] " : " ";
  Line += Info.Name;
  Line += '(';
  for (size_t Index = 0; Index < Info.ArgumentCount; Index++) {
    if (Index != 0) {
      Line += ", ";
    }
    const std::string_view Name = Info.Arguments[Index];
    Line += Name;
    Line += '=';
    const uint64_t Value = Call.Arguments[Index];
    const bool IsGuid = Name == "Protocol" || Name == "Guid" || Name == "EventGroup" || Name == "NameGuid" ||
                        Name == "HandlerType" || Name == "InformationType";
    if (IsGuid && Call.Guid && Value != 0) {
      Line += DescribeGuid(*Call.Guid);
    } else {
      Line += Names.Value(Value, NumberArguments().count(Name) != 0);
    }
  }
  Line += ") -> ";
  Line += StatusName(Call.Status);
  if (Call.Injected) {
    Line += " (injected)";
  }
  if (Call.Output) {
    Line += ", out ";
    Line += Names.Value(*Call.Output, true);
  }
  for (uint64_t Handle : Call.Listed) {
    Line += " [" + Names.Value(Handle, false) + "]";
  }
  return Line;
}

std::string AccessName(const Access &Entry) {
  static constexpr const char *Names[] = {"in", "out", "load", "pushfq", "cli", "sti", "rdtsc", "pause", "store"};
  std::string Text = Names[static_cast<int>(Entry.Kind)];
  if (Entry.Kind == AccessKind::PortRead || Entry.Kind == AccessKind::PortWrite ||
      Entry.Kind == AccessKind::MemoryRead || Entry.Kind == AccessKind::MemoryWrite) {
    Text += std::to_string(Entry.Width * 8) + " " + Hex(Entry.Address);
  }
  return Text;
}

bool SameAccess(const Access &A, const Access &B) {
  return A.Kind == B.Kind && A.Width == B.Width && A.Address == B.Address;
}

// One access, or a run of the same block of one or two accesses folded into
// one line with its count and its first and last values.
size_t AccessLines(const std::vector<Access> &Accesses, size_t First, size_t End, std::string &Text) {
  for (size_t Block : {size_t{1}, size_t{2}}) {
    size_t Repeats = 1;
    while (First + (Repeats + 1) * Block <= End) {
      bool Same = true;
      for (size_t Offset = 0; Offset < Block && Same; Offset++) {
        Same = SameAccess(Accesses[First + Offset], Accesses[First + Repeats * Block + Offset]);
      }
      if (!Same) {
        break;
      }
      Repeats++;
    }
    if (Repeats >= 3) {
      std::string Names;
      for (size_t Offset = 0; Offset < Block; Offset++) {
        Names += (Offset == 0 ? "" : ", ") + AccessName(Accesses[First + Offset]);
      }
      const Access &Head = Accesses[First];
      const Access &Tail = Accesses[First + (Repeats - 1) * Block];
      Text += "  hw (" + Names + ") x" + std::to_string(Repeats) + ", " + AccessName(Head) + " reads " +
              Hex(Head.Value) + " .. " + Hex(Tail.Value) + "\n";
      return Repeats * Block;
    }
  }
  const Access &Entry = Accesses[First];
  Text += "  hw " + AccessName(Entry) + " = " + Hex(Entry.Value) + (Entry.InterruptsEnabled ? " IF=1" : " IF=0") + "\n";
  return 1;
}

}  // namespace

std::string StableTrace(const Platform &Platform) {
  auto &Fw = const_cast<class Platform &>(Platform).Firmware();
  const auto &Calls = Fw.Trace().Calls();
  const auto &Accesses = const_cast<class Platform &>(Platform).Machine().Trace().Accesses();
  const auto &Phases = Platform.Phases();
  Namer Names(Platform);
  std::string Text;
  size_t Call = 0, AccessIndex = 0, Phase = 0;
  for (;;) {
    const uint64_t NextCall = Call < Calls.size() ? Calls[Call].Stamp : UINT64_MAX;
    const uint64_t NextAccess = AccessIndex < Accesses.size() ? Accesses[AccessIndex].Stamp : UINT64_MAX;
    const uint64_t NextPhase = Phase < Phases.size() ? Phases[Phase].first : UINT64_MAX;
    if (NextCall == UINT64_MAX && NextAccess == UINT64_MAX && NextPhase == UINT64_MAX) {
      break;
    }
    if (NextPhase <= NextCall && NextPhase <= NextAccess) {
      Text += "== " + Phases[Phase++].second + "\n";
    } else if (NextCall < NextAccess) {
      // What the call produced is named first, so that its line shows the name.
      Names.Produced(Calls[Call]);
      Text += CallLine(Calls[Call], Names, Platform) + "\n";
      Call++;
    } else {
      // Accesses up to the next call or phase.
      size_t End = AccessIndex;
      while (End < Accesses.size() && Accesses[End].Stamp < std::min(NextCall, NextPhase)) {
        End++;
      }
      AccessIndex += AccessLines(Accesses, AccessIndex, End, Text);
    }
  }
  return Text;
}

}  // namespace emu
