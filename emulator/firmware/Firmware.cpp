#include "firmware/Firmware.h"

#include "Crc32.h"
#include "Guid/HobList.h"
#include "Guids.h"

#include <algorithm>
#include <cstring>

#include <stdexcept>

namespace emu {
namespace {

thread_local Firmware *CurrentFirmware = nullptr;

constexpr char16_t Vendor[] = u"DisplayPolicyDxe emulated platform";

template <typename Table>
void SealHeader(Table &Record, uint64_t Signature, uint32_t Revision) {
  Record.Hdr.Signature = Signature;
  Record.Hdr.Revision = Revision;
  Record.Hdr.HeaderSize = sizeof(Table);
  Record.Hdr.Reserved = 0;
  Record.Hdr.CRC32 = 0;
  Record.Hdr.CRC32 = Crc32(&Record, sizeof(Table));
}

}  // namespace

Firmware &Firmware::Current() {
  if (CurrentFirmware == nullptr) {
    throw std::logic_error("a firmware service was called with no emulated platform active");
  }
  return *CurrentFirmware;
}

Firmware *Firmware::Activate(Firmware *Next) {
  Firmware *Previous = CurrentFirmware;
  CurrentFirmware = Next;
  return Previous;
}

Firmware::Firmware(const FirmwareConfig &Config)
    : Config_(Config),
      Memory_([this](std::string What) { RecordDefect(std::move(What)); }),
      Events_([this](std::string What) { RecordDefect(std::move(What)); }),
      Handles_([this](std::string What) { RecordDefect(std::move(What)); },
               [this](EFI_EVENT Event) { Events_.Signal(Event); }),
      Tables_([this](std::string What) { RecordDefect(std::move(What)); }) {
  Events_.OnClose = [this](EFI_EVENT Event) { Handles_.DropRegistrationsOf(Event); };
  AddPointerHolders([this](std::vector<HeldPointer> &Held) { ListHeldPointers(Held); });
  AddForbiddenTargets([this](std::vector<ForbiddenRange> &Ranges) {
    Memory_.FreedRanges(Ranges);
    for (const auto &Image : Unloaded_) {
      Ranges.push_back({Image.Base, Image.Size, "the unloaded image " + Image.Name, Image.Image, false, {}});
    }
  });
  // The service tables are the same for every boot: sealed once, copied.
  static const EFI_BOOT_SERVICES BootTemplate = [] {
    EFI_BOOT_SERVICES Table;
    FillBootServices(Table);
    SealHeader(Table, EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION);
    return Table;
  }();
  static const EFI_RUNTIME_SERVICES RuntimeTemplate = [] {
    EFI_RUNTIME_SERVICES Table;
    FillRuntimeServices(Table);
    SealHeader(Table, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION);
    return Table;
  }();
  Boot_ = BootTemplate;
  Runtime_ = RuntimeTemplate;
  System_.FirmwareVendor = const_cast<CHAR16 *>(Vendor);
  System_.FirmwareRevision = 0x00010000;
  System_.BootServices = &Boot_;
  System_.RuntimeServices = &Runtime_;
  if (Config.HobList) {
    Hobs_ = std::make_unique<HobList>(Config.BootMode);
    Tables_.Install(&EFI_HOB_LIST_GUID, Hobs_->First());
  }
  RefreshSystemTable();
}

Firmware::~Firmware() {
  if (CurrentFirmware == this) {
    CurrentFirmware = nullptr;
  }
}

void Firmware::RefreshSystemTable() {
  Tables_.Publish(System_);
  SealHeader(System_, EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION);
}

EFI_STATUS Firmware::InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table) {
  EFI_STATUS Status = Tables_.Install(&Guid, Table);
  RefreshSystemTable();
  return Status;
}

void Firmware::AddImageRange(ImageNumber Image, uint64_t Base, uint64_t Size, std::string Name) {
  Images_.push_back({Image, Base, Size, Name.empty() ? "image #" + std::to_string(Image) : std::move(Name)});
}

void Firmware::RemoveImageRange(ImageNumber Image) {
  for (auto &Range : Images_) {
    if (Range.Image == Image) {
      Removed_.push_back(std::move(Range));
    }
  }
  std::erase_if(Images_, [Image](const ImageRange &Range) { return Range.Image == Image; });
}

ImageNumber Firmware::ImageAt(uint64_t Address) const {
  for (const auto &Range : Images_) {
    if (Address >= Range.Base && Address < Range.Base + Range.Size) {
      return Range.Image;
    }
  }
  return OutsideImages;
}

void Firmware::RecordDefect(std::string What) {
  if (CallStack_.empty()) {
    Defects_.push_back({Service::Count, OutsideImages, std::move(What)});
    return;
  }
  const ServiceCall &Call = Trace_.At(CallStack_.back());
  Defects_.push_back({Call.Id, Call.Caller, std::move(What)});
}

void Firmware::RecordDefect(ImageNumber Image, std::string What) {
  Defects_.push_back({Service::Count, Image, std::move(What)});
}

void Firmware::CheckUnloadedImage(ImageNumber Image, uint64_t Base, uint64_t Size) {
  std::string Name = "image #" + std::to_string(Image);
  for (const auto &Range : Removed_) {
    if (Range.Image == Image) {
      Name = Range.Name;
    }
  }
  Unloaded_.push_back({Image, Base, Size, Name});
  CheckReferences("after " + Name + " was unloaded");
}

void Firmware::ListHeldPointers(std::vector<HeldPointer> &Held) const {
  for (EFI_HANDLE Handle : Handles_.OrderedHandles()) {
    const HandleRecord *Record = Handles_.Find(Handle);
    for (const auto &Entry : Record->Protocols) {
      if (Entry.Interface != nullptr) {
        Held.push_back({AsArgument(Entry.Interface),
                        "the interface of " + DescribeGuid(Entry.Protocol) + " on handle #" +
                            std::to_string(Record->Sequence),
                        Entry.Owner, true, false});
      }
    }
  }
  for (const auto &Entry : Tables_.Entries()) {
    Held.push_back({AsArgument(Entry.VendorTable), "configuration table " + DescribeGuid(Entry.VendorGuid),
                    OutsideImages, true, false});
  }
  const auto Registrations = Handles_.Registrations();
  for (const EventRecord *Event : Events_.Open()) {
    std::string Name = "event #" + std::to_string(Event->Sequence);
    for (const auto &[Protocol, Registered] : Registrations) {
      if (Registered == Event) {
        Name += " (the notification of " + DescribeGuid(Protocol) + ")";
      }
    }
    if (Event->Group) {
      Name += " (in group " + DescribeGuid(*Event->Group) + ")";
    }
    Held.push_back({AsArgument(Event->Function), "the notify function of " + Name, Event->Owner, false, false});
    if (Event->Context != nullptr) {
      Held.push_back({AsArgument(Event->Context), "the notify context of " + Name, Event->Owner, true, false});
    }
  }
}

std::vector<DanglingReference> Firmware::DanglingReferences() const {
  std::vector<ForbiddenRange> Targets;
  for (const auto &Source : Targets_) {
    Source(Targets);
  }
  if (Targets.empty()) {
    return {};
  }
  std::vector<HeldPointer> Held;
  for (const auto &Source : Holders_) {
    Source(Held);
  }
  return FindDanglingReferences(Held, Targets, Memory_);
}

namespace {

std::string KeyOf(const DanglingReference &Reference) { return Reference.Holder + '\n' + Reference.Target; }

Defect AsDefect(const std::string &Moment, const DanglingReference &Reference) {
  return {Service::Count, Reference.Image, Moment + ", " + Reference.Holder + " points into " + Reference.Target,
          DefectKind::DanglingReference, Reference.Subject};
}

}  // namespace

void Firmware::CheckReferences(const std::string &Moment) {
  for (const auto &Reference : DanglingReferences()) {
    std::string Key = KeyOf(Reference);
    if (std::find(Reported_.begin(), Reported_.end(), Key) == Reported_.end()) {
      Defects_.push_back(AsDefect(Moment, Reference));
      Reported_.push_back(std::move(Key));
    }
  }
}

Findings Firmware::Report() const {
  Findings Result;
  Result.Defects = Defects_;
  for (auto &Damaged : Memory_.DamagedBlocks()) {
    Result.Defects.push_back(std::move(Damaged));
  }
  for (const auto &Reference : DanglingReferences()) {
    if (std::find(Reported_.begin(), Reported_.end(), KeyOf(Reference)) == Reported_.end()) {
      Result.Defects.push_back(AsDefect("at the end of the boot", Reference));
    }
  }
  for (const auto &Block : Memory_.Map()) {
    if (!Block.Live || Block.Owner == OutsideImages) {
      continue;
    }
    const auto *Address = reinterpret_cast<const VOID *>(Block.Address);
    const bool Published = Handles_.IsInstalledInterface(Address) || Tables_.Contains(Address);
    if (!Published) {
      Result.Leaks.push_back(Block);
    }
  }
  return Result;
}

ServiceCallScope::ServiceCallScope(Service Id, const void *ReturnAddress, std::initializer_list<uint64_t> Arguments,
                                   const EFI_GUID *Guid)
    : Firmware_(Firmware::Current()), Caller_(Firmware_.ImageAt(reinterpret_cast<uint64_t>(ReturnAddress))) {
  ServiceCall Call;
  Call.Id = Id;
  Call.Caller = Caller_;
  Call.Depth = static_cast<uint32_t>(Firmware_.CallStack_.size());
  size_t Index = 0;
  for (uint64_t Argument : Arguments) {
    if (Index < Call.Arguments.size()) {
      Call.Arguments[Index++] = Argument;
    }
  }
  if (Guid != nullptr) {
    Call.Guid = *Guid;
  }
  Injected_ = Firmware_.Faults_.OnCall(Id, Caller_);
  Call.Injected = Injected_.has_value();
  Index_ = Firmware_.Trace_.Begin(Call);
  Firmware_.CallStack_.push_back(Index_);
  if (Firmware_.Observer_) {
    Firmware_.Observer_(Firmware_.Trace_.At(Index_));
  }
}

void ServiceCallScope::Listed(const std::vector<EFI_HANDLE> &Handles) {
  std::vector<uint64_t> &Listed = Firmware_.Trace_.At(Index_).Listed;
  for (EFI_HANDLE Handle : Handles) {
    Listed.push_back(AsArgument(Handle));
  }
}

EFI_STATUS ServiceCallScope::Finish(EFI_STATUS Status) {
  ServiceCall &Call = Firmware_.Trace_.At(Index_);
  Call.Status = Status;
  Call.Finished = true;
  Firmware_.CallStack_.pop_back();
  return Status;
}

}  // namespace emu
