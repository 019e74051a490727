#include "firmware/Firmware.h"

#include "Crc32.h"
#include "Guid/HobList.h"
#include "Guids.h"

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

void Firmware::AddImageRange(ImageNumber Image, uint64_t Base, uint64_t Size) {
  Images_.push_back({Image, Base, Size});
}

void Firmware::RemoveImageRange(ImageNumber Image) {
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
  auto Inside = [Base, Size](uint64_t Address) { return Address >= Base && Address < Base + Size; };
  // An interface in pool is searched word by word for pointers into the image
  // (a record of function pointers, above all).
  auto PointsInside = [&](const VOID *Interface) {
    const auto Address = reinterpret_cast<uint64_t>(Interface);
    if (Inside(Address)) {
      return true;
    }
    const Allocation *Block = Memory_.Find(Address);
    if (Block == nullptr) {
      return false;
    }
    for (uint64_t Offset = 0; Offset + 8 <= Block->Size; Offset += 8) {
      uint64_t Word;
      std::memcpy(&Word, reinterpret_cast<const uint8_t *>(Address) + Offset, 8);
      if (Inside(Word)) {
        return true;
      }
    }
    return false;
  };
  for (EFI_HANDLE Handle : Handles_.OrderedHandles()) {
    for (const auto &Entry : Handles_.Find(Handle)->Protocols) {
      if (Entry.Interface != nullptr && PointsInside(Entry.Interface)) {
        RecordDefect(Image, "after its entry failed and it was unloaded, " + DescribeGuid(Entry.Protocol) +
                                " is still installed and points into the image");
      }
    }
  }
  for (const auto &Entry : Tables_.Entries()) {
    if (PointsInside(Entry.VendorTable)) {
      RecordDefect(Image, "after it was unloaded, configuration table " + DescribeGuid(Entry.VendorGuid) +
                              " points into the image");
    }
  }
  for (const EventRecord *Event : Events_.Open()) {
    if (Inside(reinterpret_cast<uint64_t>(Event->Function))) {
      RecordDefect(Image, "after it was unloaded, an open event's notify function lies in the image");
    }
  }
}

Findings Firmware::Report() const {
  Findings Result;
  Result.Defects = Defects_;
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
  Injected_ = Firmware_.Faults_.OnCall(Id);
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
