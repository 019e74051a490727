#include "AddressNames.h"

#include "Guids.h"
#include "EmulatedBoot.h"
#include "firmware/SmmServices.h"
#include "firmware/SmramArena.h"

#include <algorithm>
#include <set>
#include <string_view>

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

const char *KindOf(AllocationKind Kind) {
  return Kind == AllocationKind::Pool ? "pool" : Kind == AllocationKind::Pages ? "pages" : "smram";
}

}  // namespace

AddressNames::AddressNames(const EmulatedBoot &Boot) : Platform_(Boot) {
  auto &Fw = const_cast<class EmulatedBoot &>(Boot).Firmware();
  Names_[AsArgument(Fw.System().Table())] = "system-table";
  Names_[AsArgument(Fw.System().BootServices())] = "boot-services";
  Names_[AsArgument(Fw.System().RuntimeServices())] = "runtime-services";
  if (Fw.Hobs() != nullptr) {
    Names_[AsArgument(Fw.Hobs()->First())] = "hob-list";
  }
  if (Fw.Models().Smm() != nullptr) {
    Names_[AsArgument(Fw.Models().Smm()->Table())] = "smst";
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
  // And inside SMM: their SMRAM addresses differ from run to run.
  if (Fw.Models().Smm() != nullptr) {
    for (const auto &Entry : Fw.Models().Smm()->Interfaces()) {
      if (Entry.Owner == OutsideImages && Entry.Interface != nullptr) {
        Names_.emplace(AsArgument(Entry.Interface), DescribeGuid(Entry.Protocol) + "-smm-interface");
      }
    }
  }
}

AddressNames AddressNames::OfBoot(const EmulatedBoot &Boot) {
  AddressNames Names(Boot);
  auto &Fw = const_cast<class EmulatedBoot &>(Boot).Firmware();
  for (const auto &Call : Fw.Trace().Calls()) {
    Names.Produced(Call);
  }
  return Names;
}

std::string AddressNames::Argument(uint64_t Value, bool Number) const {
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

std::optional<std::string> AddressNames::Address(uint64_t Value) const {
  if (auto Found = Names_.find(Value); Found != Names_.end()) {
    return Found->second;
  }
  for (const auto &Image : Platform_.Images()) {
    if (!Image->Contains(reinterpret_cast<const void *>(Value))) {
      continue;
    }
    const uint64_t Offset = Value - Image->Base();
    if (Offset == 0) {
      return "image#" + std::to_string(Image->Number());
    }
    const auto Symbol = Image->File().SymbolAt(Offset);
    if (!Symbol) {
      return Image->Name() + "+" + Hex(Offset);
    }
    return Image->Name() + "!" + Symbol->Name + (Offset == Symbol->Value ? "" : "+" + Hex(Offset - Symbol->Value));
  }
  // The block that holds it, the latest of the boot's allocations if freed
  // memory was taken again.
  const auto &All = Blocks();
  const NamedBlock *Found = nullptr;
  for (auto Block = std::upper_bound(All.begin(), All.end(), Value,
                                     [](uint64_t Address, const NamedBlock &Each) { return Address < Each.Address; });
       Block != All.begin();) {
    --Block;
    if (Value - Block->Address >= LargestBlock_) {
      break;  // no block further down reaches Value
    }
    if (Value < Block->End && (Found == nullptr || Block->Order > Found->Order)) {
      Found = &*Block;
    }
  }
  if (Found != nullptr) {
    return Value == Found->Address ? Found->Name : Found->Name + "+" + Hex(Value - Found->Address);
  }
  // Around SMRAM's edges, as code outside SMM may point there.
  const SmramArena &Smram = SmramArena::Instance();
  constexpr uint64_t Near = 4096;
  if (Value < Smram.Base() && Smram.Base() - Value <= Near) {
    return "smram-start-" + Hex(Smram.Base() - Value);
  }
  const uint64_t End = Smram.Base() + Smram.Size();
  if (Value >= Smram.Base() && Value < End && End - Value <= Near) {
    return "smram-end-" + Hex(End - Value);
  }
  return std::nullopt;
}

const std::vector<AddressNames::NamedBlock> &AddressNames::Blocks() const {
  const auto &Memory = const_cast<class EmulatedBoot &>(Platform_).Firmware().Memory();
  const std::pair<size_t, uint64_t> Now{Memory.Allocations(), Productions_};
  if (BlocksOf_ == Now) {
    return Blocks_;
  }
  // A block no call produced is the platform's own, numbered in allocation order.
  Blocks_.clear();
  LargestBlock_ = 0;
  std::map<std::string, uint32_t> Unnamed;
  const auto Map = Memory.Map();
  for (size_t Order = 0; Order < Map.size(); Order++) {
    const Allocation &Block = Map[Order];
    const auto Named = Names_.find(Block.Address);
    std::string Name = Named != Names_.end() ? Named->second
                                             : std::string("platform-") + KindOf(Block.Kind) + "#" +
                                                   std::to_string(++Unnamed[KindOf(Block.Kind)]);
    const uint64_t Size = std::max<uint64_t>(Block.Size, 1);
    LargestBlock_ = std::max(LargestBlock_, Size);
    Blocks_.push_back({Block.Address, Block.Address + Size, Order, std::move(Name)});
  }
  std::stable_sort(Blocks_.begin(), Blocks_.end(),
                   [](const NamedBlock &A, const NamedBlock &B) { return A.Address < B.Address; });
  BlocksOf_ = Now;
  return Blocks_;
}

void AddressNames::Produced(const ServiceCall &Call) {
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
  Productions_++;
}

std::string AddressNames::Call(const ServiceCall &Call, bool WithCaller) const {
  const ServiceInfo &Info = InfoOf(Call.Id);
  std::string Line(size_t{Call.Depth} * 2, ' ');
  if (WithCaller) {
    Line += Platform_.Describe(Call.Caller);
    Line += Call.InSmm ? " [SMM] " : " ";
  }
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
      Line += Argument(Value, NumberArguments().count(Name) != 0);
    }
  }
  Line += ") -> ";
  Line += StatusName(Call.Status);
  if (Call.Injected) {
    Line += " (injected)";
  }
  if (Call.Output) {
    Line += ", out ";
    Line += Argument(*Call.Output, true);
  }
  for (uint64_t Handle : Call.Listed) {
    Line += " [" + Argument(Handle, false) + "]";
  }
  return Line;
}

}  // namespace emu
