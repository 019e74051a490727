#include "firmware/Firmware.h"

#include "Crc32.h"
#include "Guid/HobList.h"
#include "Guids.h"
#include "Guid/EventGroup.h"
#include "firmware/AsanPoison.h"
#include "firmware/PointerRegistryModel.h"
#include "firmware/SmmAccess.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmmServices.h"
#include "firmware/SmmStepper.h"
#include "firmware/SmramArena.h"
#include "firmware/TplRestrictions.h"

#include <algorithm>
#include <cstdio>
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

Firmware *Firmware::Active() { return CurrentFirmware; }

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
  Memory_.CurrentCall = [this]() -> uint64_t { return CallStack_.empty() ? 0 : CallStack_.back() + 1; };
  HandOvers_.reserve(8);  // calls into images nest a few deep
  Events_.OnClose = [this](EFI_EVENT Event) { Handles_.DropRegistrationsOf(Event); };
  Events_.AroundNotify = [this](const EventRecord &Event, const std::function<void()> &Run) {
    // A notify function in an image that is gone is passed over: the
    // reference to it is a defect already.
    const uint64_t Function = AsArgument(Event.Function);
    if (std::any_of(Unloaded_.begin(), Unloaded_.end(), [Function](const ImageRange &Range) {
          return Function >= Range.Base && Function < Range.Base + Range.Size;
        })) {
      return;
    }
    const uint64_t Number = Event.Sequence;
    ImageCall Call(*this, reinterpret_cast<const void *>(Event.Function),
                   [Number] { return "the notify function of event #" + std::to_string(Number); });
    Run();
  };
  AddPointerHolders([this](std::vector<HeldPointer> &Held) { ListHeldPointers(Held); });
  AddForbiddenTargets([this](std::vector<ForbiddenRange> &Ranges) {
    Memory_.FreedRanges(Ranges);
    for (const auto &Image : Unloaded_) {
      Ranges.push_back({Image.Base, Image.Size, [Named = &Image] { return "the unloaded image " + Named->Name; },
                        Image.Image, false, {}});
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
  // The header's CRC32 covers the padding after FirmwareRevision too.
  std::memset(&System_, 0, sizeof(System_));
  System_.FirmwareVendor = const_cast<CHAR16 *>(Vendor);
  System_.FirmwareRevision = 0x00010000;
  System_.BootServices = &Boot_;
  System_.RuntimeServices = &Runtime_;
  if (Config.HobList) {
    Hobs_ = std::make_unique<HobList>(Config.BootMode);
    Tables_.Install(&EFI_HOB_LIST_GUID, Hobs_->First());
  }
  if (Config.Pcd) {
    Pcd_ = std::make_unique<PcdDatabase>(*this, *Config.Pcd);
  }
  if (Config.Smm) {
    Smm_ = std::make_unique<SmmServices>(*this);
    if (Config.Smm->Access) {
      Access_ = std::make_unique<SmmAccess>(*this);
    }
    if (Config.Smm->Communication) {
      Communication_ = std::make_unique<SmmCommunication>(*this);
      LockBox_ = std::make_unique<LockBoxHandler>(*this, Config.Smm->LockBox);
    }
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

PointerRegistryModel &Firmware::InstallPointerRegistry() {
  if (Registry_) {
    throw std::logic_error("the pointer registry is installed once per boot");
  }
  Registry_ = std::make_unique<PointerRegistryModel>(*this);
  Registry_->Install();
  return *Registry_;
}

void Firmware::ExitBootServices() {
  if (BootServicesEnded_) {
    throw std::logic_error("ExitBootServices ends boot services once");
  }
  // The loader has read the memory map it hands the operating system.
  Memory_.FixMap(true);
  Events_.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  Memory_.FixMap(false);
  BootServicesEnded_ = true;
}

void Firmware::AddSmramImage(ImageNumber Image) {
  for (auto &Range : Images_) {
    if (Range.Image == Image) {
      Range.Smram = true;
    }
  }
}

bool Firmware::IsSmram(uint64_t Address) const {
  if (SmramArena::Instance().Contains(Address)) {
    return true;
  }
  for (const auto &Range : Images_) {
    if (Range.Smram && Address >= Range.Base && Address < Range.Base + Range.Size) {
      return true;
    }
  }
  return false;
}

bool Firmware::IsReadable(uint64_t Address, uint64_t Length) const {
  if (Memory_.Covering(Address, Length) != nullptr) {
    return true;
  }
  for (const auto &Range : Images_) {
    if (Address >= Range.Base && Address - Range.Base <= Range.Size && Length <= Range.Size - (Address - Range.Base)) {
      return true;
    }
  }
  return false;
}

bool Firmware::ToolMayRead(uint64_t Address, uint64_t Length) const {
  return IsReadable(Address, Length) && !EMU_POISONED(Address, Length);
}

void Firmware::RecordSmramExposure(uint64_t Address, const std::string &Where) {
  char Text[40];
  (void)std::snprintf(Text, sizeof(Text), " SMRAM address 0x%llX", static_cast<unsigned long long>(Address));
  if (CallStack_.empty()) {
    Exposures_.push_back({Service::Count, OutsideImages, Where + Text});
    return;
  }
  const ServiceCall &Call = Trace_.At(CallStack_.back());
  Exposures_.push_back({Call.Id, Call.Caller, Where + Text});
}

void Firmware::RecordSmramCode(uint64_t Address, const std::string &Where) {
  char Text[48];
  (void)std::snprintf(Text, sizeof(Text), " SMRAM address 0x%llX", static_cast<unsigned long long>(Address));
  RecordDefect(Where + Text + ", which code outside SMM cannot reach once SMM locks");
}

bool Firmware::IsSmramImage(uint64_t Address) const {
  return std::any_of(Images_.begin(), Images_.end(), [Address](const ImageRange &Range) {
    return Range.Smram && Address >= Range.Base && Address < Range.Base + Range.Size;
  });
}

bool Firmware::OverlapsSmram(uint64_t Address, uint64_t Length) const {
  if (Length == 0) {
    return false;
  }
  const uint64_t Last = Address + (Length - 1);
  if (Last < Address) {
    return true;
  }
  auto Overlaps = [&](uint64_t Base, uint64_t Size) { return Size != 0 && Address < Base + Size && Last >= Base; };
  if (Overlaps(SmramArena::Instance().Base(), SmramArena::Instance().Size())) {
    return true;
  }
  return std::any_of(Images_.begin(), Images_.end(),
                     [&](const ImageRange &Range) { return Range.Smram && Overlaps(Range.Base, Range.Size); });
}

std::vector<std::pair<uint64_t, uint64_t>> Firmware::SmramImageRanges() const {
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (const auto &Range : Images_) {
    if (Range.Smram) {
      Ranges.emplace_back(Range.Base, Range.Size);
    }
  }
  return Ranges;
}

uint64_t Firmware::SmramImageIn(const VOID *Interface) const {
  const Allocation *Block = Memory_.Find(reinterpret_cast<uint64_t>(Interface));
  if (Block == nullptr || Block->Kind == AllocationKind::SmramPool) {
    return 0;
  }
  for (uint64_t Offset = 0; Offset + 8 <= Block->Size; Offset += 8) {
    uint64_t Word;
    std::memcpy(&Word, reinterpret_cast<const uint8_t *>(Interface) + Offset, 8);
    if (IsSmramImage(Word)) {
      return Word;
    }
  }
  return 0;
}

uint64_t Firmware::SmramIn(const VOID *Interface) const {
  const auto Address = reinterpret_cast<uint64_t>(Interface);
  if (IsSmram(Address)) {
    return Address;
  }
  // A record in pool is searched word by word (function pointers, above all).
  const Allocation *Block = Memory_.Find(Address);
  if (Block == nullptr || Block->Kind == AllocationKind::SmramPool) {
    return 0;
  }
  for (uint64_t Offset = 0; Offset + 8 <= Block->Size; Offset += 8) {
    uint64_t Word;
    std::memcpy(&Word, reinterpret_cast<const uint8_t *>(Address) + Offset, 8);
    if (IsSmram(Word)) {
      return Word;
    }
  }
  return 0;
}

void Firmware::MarkNativeImage(ImageNumber Image) {
  for (auto &Range : Images_) {
    if (Range.Image == Image) {
      Range.Native = true;
    }
  }
}

ImageNumber Firmware::ImageAt(uint64_t Address) const {
  for (const auto &Range : Images_) {
    if (Address >= Range.Base && Address < Range.Base + Range.Size) {
      return Range.Image;
    }
  }
  return OutsideImages;
}

ImageNumber Firmware::CallerOf(uint64_t ReturnAddress) {
  // A tail call returns where its routine would have: into whoever called
  // that routine, the platform or another image.
  const ImageNumber Caller =
      TailCall_.first == ReturnAddress && ReturnAddress != 0 ? TailCall_.second : ImageAt(ReturnAddress);
  TailCall_ = {0, OutsideImages};
  return Caller;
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

void Firmware::RecordRuleOnce(Service Id, ImageNumber Image, std::string What) {
  if (RulesRecorded_.insert(std::to_string(Image) + '|' + std::string(NameOf(Id)) + '|' + What).second) {
    Defects_.push_back({Id, Image, std::move(What)});
  }
}

void Firmware::RecordHardwareDefect(const std::string &What) {
  if (HandOvers_.empty()) {
    RecordRuleOnce(Service::Count, OutsideImages, What);
    return;
  }
  RecordRuleOnce(Service::Count, HandOvers_.back().Image, What + ", in " + HandOvers_.back().What());
}

namespace {

std::string Hex32(uint32_t Value) {
  char Text[16];
  (void)std::snprintf(Text, sizeof(Text), "0x%08X", Value);
  return Text;
}

// How the processor differs from what the firmware handed over, each as
// "interrupts off; they were on", to be followed by when that was.
std::vector<std::string> ProcessorDifferences(const ProcessorState &Now, const ProcessorState &Then) {
  std::vector<std::string> Found;
  if (Now.InterruptsEnabled != Then.InterruptsEnabled) {
    Found.push_back(Now.InterruptsEnabled ? "interrupts on; they were off" : "interrupts off; they were on");
  }
  if (Now.ConfigAddress != Then.ConfigAddress) {
    Found.push_back("the PCI configuration address (port 0xCF8) at " + Hex32(Now.ConfigAddress) + "; it held " +
                    Hex32(Then.ConfigAddress));
  }
  return Found;
}

}  // namespace

void Firmware::CheckCallRules(Service Id, bool InSmm) {
  const ImageNumber Caller = Trace_.At(CallStack_.back()).Caller;
  if (!InSmm) {
    const EFI_TPL Tpl = Events_.CurrentTpl();
    if (const auto Restriction = TplRestrictionOf(Id); Restriction && Tpl > Restriction->Highest) {
      RecordRuleOnce(Id, Caller, std::string(NameOf(Id)) + " called at " + TplName(Tpl) + ": " + Restriction->Rule);
    }
  }
  if (HandOvers_.empty() || !ReadProcessor_ || !HandOvers_.back().Processor) {
    return;
  }
  for (const auto &Difference : ProcessorDifferences(ReadProcessor_(), *HandOvers_.back().Processor)) {
    RecordRuleOnce(Id, Caller,
                   std::string(NameOf(Id)) + " called with " + Difference + " when the firmware entered " +
                       HandOvers_.back().What());
  }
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
                        [Record, Installed = &Entry] {
                          return "the interface of " + DescribeGuid(Installed->Protocol) + " on handle #" +
                                 std::to_string(Record->Sequence);
                        },
                        Entry.Owner, true, false});
      }
    }
  }
  for (const auto &Entry : Tables_.Entries()) {
    Held.push_back({AsArgument(Entry.VendorTable),
                    [Table = &Entry] { return "configuration table " + DescribeGuid(Table->VendorGuid); }, OutsideImages,
                    true, false});
  }
  for (const EventRecord *Event : Events_.Open()) {
    auto Name = [this, Event] {
      std::string Text = "event #" + std::to_string(Event->Sequence);
      for (const auto &[Protocol, Registered] : Handles_.Registrations()) {
        if (Registered == Event->Handle) {
          Text += " (the notification of " + DescribeGuid(Protocol) + ")";
        }
      }
      if (Event->Group) {
        Text += " (in group " + DescribeGuid(*Event->Group) + ")";
      }
      return Text;
    };
    Held.push_back({AsArgument(Event->Function), [Name] { return "the notify function of " + Name(); }, Event->Owner,
                    false, false});
    if (Event->Context != nullptr) {
      Held.push_back({AsArgument(Event->Context), [Name] { return "the notify context of " + Name(); }, Event->Owner,
                      true, false});
    }
  }
  if (Smm_) {
    for (const auto &Entry : Smm_->Interfaces()) {
      if (Entry.Interface != nullptr) {
        // Interfaces() is a copy: the description keeps the GUID itself.
        Held.push_back({AsArgument(Entry.Interface),
                        [Protocol = Entry.Protocol] { return "the SMM interface of " + DescribeGuid(Protocol); },
                        Entry.Owner, true, true});
      }
    }
    for (const auto &Entry : Smm_->Tables()) {
      Held.push_back({AsArgument(Entry.Table),
                      [Table = &Entry] { return "SMM configuration table " + DescribeGuid(Table->Guid); },
                      Entry.Owner, true, true});
    }
    for (const auto &Notification : Smm_->Notifications()) {
      if (Notification->Function != nullptr) {
        Held.push_back({AsArgument(Notification->Function),
                        [Watched = Notification.get()] {
                          return "the SMM notification function for " + DescribeGuid(Watched->Protocol);
                        },
                        Notification->Owner, false, true});
      }
    }
    for (const auto &Handler : Smm_->Handlers()) {
      if (Handler->Function != nullptr) {
        Held.push_back({AsArgument(Handler->Function),
                        [Registered = Handler.get()] {
                          return Registered->Type ? "the SMI handler for " + DescribeGuid(*Registered->Type)
                                                  : std::string("a root SMI handler");
                        },
                        Handler->Owner, false, true});
      }
    }
  }
  if (Registry_) {
    for (uint64_t Address : Registry_->Held()) {
      Held.push_back({Address, "an address the pointer registry holds", OutsideImages, false, false});
    }
  }
  if (Pcd_) {
    for (const auto &Callback : Pcd_->Callbacks()) {
      Held.push_back({AsArgument(Callback.Function),
                      [Token = Callback.Token] { return "a PCD callback for token " + std::to_string(Token); },
                      Callback.Owner, false, false});
    }
  }
}

std::vector<DanglingReference> Firmware::DanglingReferences() const {
  // Kept on the thread from one boot to the next: the lists, not reallocated
  // for each report; emptied again before the call returns, so nothing of this
  // platform outlives it.
  thread_local std::vector<ForbiddenRange> Targets;
  thread_local std::vector<HeldPointer> Held;
  Targets.clear();
  for (const auto &Source : Targets_) {
    Source(Targets);
  }
  if (Targets.empty()) {
    return {};
  }
  Held.clear();
  for (const auto &Source : Holders_) {
    Source(Held);
  }
  auto Found = FindDanglingReferences(Held, Targets, Memory_);
  Targets.clear();
  Held.clear();
  return Found;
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
  Result.SmmCallOuts = CallOuts_;
  Result.SmramExposures = Exposures_;
  if (BootServicesEnded_) {
    for (const EventRecord *Event : Events_.Open()) {
      if (Event->Owner != OutsideImages) {
        Result.OpenAtExitBootServices.push_back({Event->Owner, Event->Type, reinterpret_cast<uint64_t>(Event->Function),
                                                 Event->Group, Handles_.HasRegistrationFor(Event->Handle)});
      }
    }
  }
  for (auto &Damaged : Memory_.DamagedBlocks()) {
    Result.Defects.push_back(std::move(Damaged));
  }
  for (const auto &Overrun : Memory_.PageOverruns()) {
    Result.Defects.push_back(OverrunDefect(Overrun));
  }
  for (const auto &Reference : DanglingReferences()) {
    if (std::find(Reported_.begin(), Reported_.end(), KeyOf(Reference)) == Reported_.end()) {
      Result.Defects.push_back(AsDefect("at the end of the boot", Reference));
    }
  }
  // Blocks other images find through a PCD value or the SMM handle database
  // are shared, not left behind.
  std::vector<uint64_t> Shared;
  if (Pcd_) {
    for (const auto &Token : Pcd_->Tokens()) {
      Shared.push_back(Token.Value);
    }
  }
  if (Smm_) {
    for (const auto &Entry : Smm_->Interfaces()) {
      Shared.push_back(reinterpret_cast<uint64_t>(Entry.Interface));
    }
    for (const auto &Entry : Smm_->Tables()) {
      Shared.push_back(reinterpret_cast<uint64_t>(Entry.Table));
    }
  }
  for (const auto &[Start, Block] : Memory_.Live()) {
    if (Block.Owner == OutsideImages) {
      continue;
    }
    const auto *Address = reinterpret_cast<const VOID *>(Block.Address);
    const bool Published = Handles_.IsInstalledInterface(Address) || Tables_.Contains(Address) ||
                           std::find(Shared.begin(), Shared.end(), Block.Address) != Shared.end();
    if (!Published && !HeldByLoadedImage(Block)) {
      Result.Leaks.push_back(Block);
    }
  }
  std::sort(Result.Leaks.begin(), Result.Leaks.end(),
            [](const Allocation &A, const Allocation &B) { return A.Sequence < B.Sequence; });
  return Result;
}

namespace {

// Reads the image's words as the image itself would: in the sanitizer
// build its globals' redzones are poisoned, and they are not what is asked.
__attribute__((no_sanitize("address"))) bool PointsInto(uint64_t Base, uint64_t Size, uint64_t Start,
                                                        uint64_t End) {
  for (uint64_t At = Base; At + sizeof(uint64_t) <= Base + Size; At += sizeof(uint64_t)) {
    const uint64_t Word = *reinterpret_cast<const volatile uint64_t *>(At);
    if (Word >= Start && Word < End) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Firmware::ImageName(ImageNumber Image) const {
  if (Image == OutsideImages) {
    return "the platform";
  }
  for (const auto *Ranges : {&Images_, &Removed_}) {
    for (const auto &Range : *Ranges) {
      if (Range.Image == Image) {
        return Range.Name;
      }
    }
  }
  return "image #" + std::to_string(Image);
}

std::string Firmware::ImageNameAt(uint64_t Code) const {
  for (const auto *Ranges : {&Images_, &Removed_}) {
    for (const auto &Range : *Ranges) {
      if (Code >= Range.Base && Code - Range.Base < Range.Size) {
        return Range.Name;
      }
    }
  }
  return "the platform";
}

std::string Firmware::DescribeCall(uint64_t Call) const {
  const auto &Calls = Trace_.Calls();
  if (Call == 0 || Call > Calls.size()) {
    return "the platform itself";
  }
  const ServiceCall &Made = Calls[Call - 1];
  uint64_t Occurrence = 0;
  for (size_t Index = 0; Index < Call; Index++) {
    Occurrence += Calls[Index].Id == Made.Id && Calls[Index].Caller == Made.Caller ? 1 : 0;
  }
  return "the " + Ordinal(Occurrence) + " " + std::string(emu::NameOf(Made.Id)) + " call of " + ImageName(Made.Caller);
}

Defect Firmware::OverrunDefect(const MemoryServices::PageOverrun &Overrun) const {
  const Allocation &Block = Overrun.Block;
  const bool Below = Overrun.Hit.Address < Block.Address;
  const uint64_t Distance = Below ? Block.Address - Overrun.Hit.Address : Overrun.Hit.Address - (Block.Address + Block.Size) + 1;
  char Where[96];
  (void)std::snprintf(Where, sizeof(Where), " at 0x%llX, %llu byte(s) %s ", static_cast<unsigned long long>(Overrun.Hit.Address),
                static_cast<unsigned long long>(Distance), Below ? "before the start of" : "past the end of");
  const Service Id = Block.Call != 0 && Block.Call <= Trace_.Calls().size() ? Trace_.Calls()[Block.Call - 1].Id
                                                                             : Service::Count;
  return {Id, Block.Owner,
          std::string(Overrun.Hit.Write ? "a write" : "a read") + " by " + ImageNameAt(Overrun.Hit.Pc) + Where +
              std::to_string(Block.Size / 4096) + " page(s) that " + DescribeCall(Block.Call) +
              " allocated: an access must stay within the pages it was given",
          DefectKind::PageOverrun, Block.Address};
}

bool Firmware::HeldByLoadedImage(const Allocation &Block) const {
  for (const auto &Range : Images_) {
    if (PointsInto(Range.Base, Range.Size, Block.Address, Block.Address + Block.Size)) {
      return true;
    }
  }
  return false;
}

ImageCall::ImageCall(Firmware &Fw, const void *Code, std::function<std::string()> What) : Firmware_(Fw) {
  Firmware::HandOver Entry;
  Entry.Image = Fw.ImageAt(reinterpret_cast<uint64_t>(Code));
  Entry.What = std::move(What);
  Entry.Tpl = Fw.Events_.CurrentTpl();
  if (Fw.ReadProcessor_) {
    Entry.Processor = Fw.ReadProcessor_();
  }
  Entry.WasImageCode = Fw.ImageCode_.load(std::memory_order_relaxed);
  const ImageNumber Image = Entry.Image;
  Fw.HandOvers_.push_back(std::move(Entry));
  Fw.ImageCalls_.store(static_cast<uint32_t>(Fw.HandOvers_.size()), std::memory_order_relaxed);
  Fw.SetImageCode(true);
  if (Fw.InSmm()) {
    Fw.Boundary_.NoteImageEntry();
  }
  // Last, so that little of the firmware's own code is stepped on the way in.
  if (Fw.InSmm()) {
    for (const auto &Range : Fw.Images_) {
      if (Range.Image == Image && Range.Native) {
        Stepped_ = SmmStepper::Arm(Range.Base, Range.Base + Range.Size);
      }
    }
  }
}

ImageCall::~ImageCall() {
  if (Stepped_) {
    SmmStepper::Disarm();
  }
  Firmware::HandOver Entry = std::move(Firmware_.HandOvers_.back());
  Firmware_.HandOvers_.pop_back();
  Firmware_.ImageCalls_.store(static_cast<uint32_t>(Firmware_.HandOvers_.size()), std::memory_order_relaxed);
  Firmware_.SetImageCode(Entry.WasImageCode);
  const EFI_TPL Tpl = Firmware_.Events_.CurrentTpl();
  if (Tpl != Entry.Tpl) {
    Firmware_.RecordRuleOnce(Service::Count, Entry.Image,
                             Entry.What() + " returned at " + TplName(Tpl) + ", entered at " + TplName(Entry.Tpl));
  }
  if (Entry.Processor && Firmware_.ReadProcessor_) {
    for (const auto &Difference : ProcessorDifferences(Firmware_.ReadProcessor_(), *Entry.Processor)) {
      Firmware_.RecordRuleOnce(Service::Count, Entry.Image, Entry.What() + " returned with " + Difference + " when it was entered");
    }
  }
}

ServiceCallScope::ServiceCallScope(Service Id, const void *ReturnAddress, std::initializer_list<uint64_t> Arguments,
                                   const EFI_GUID *Guid)
    : Firmware_(Firmware::Current()), Id_(Id), Caller_(Firmware_.CallerOf(reinterpret_cast<uint64_t>(ReturnAddress))) {
  ServiceCall Call;
  Call.Id = Id;
  Call.Caller = Caller_;
  Call.InSmm = Firmware_.InSmm();
  // SMM code that calls a service outside SMRAM runs code that anything
  // outside SMM may have replaced; the SMM core's dispatch of notifications
  // and handlers must not, and strict SMM stops it with a fault. Only an SMM
  // load's entry, during boot services, may.
  bool CallsOutOfSmram = false;
  if (Call.InSmm && Caller_ != OutsideImages && !IsSmmService(Id)) {
    Firmware_.Boundary_.NoteCallOut();
    if (Firmware_.InnermostSmmContext() == SmmContext::ImageEntry) {
      Firmware_.CallOuts_.push_back({Id, Caller_});
    } else {
      CallsOutOfSmram = true;
    }
  }
  const bool AfterBootServices = Firmware_.BootServicesEnded_ && Caller_ != OutsideImages && IsBootTimeService(Id);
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
  WasImageCode_ = Firmware_.ImageCode_.load(std::memory_order_relaxed);
  Firmware_.SetImageCode(false);
  Injected_ = Firmware_.Faults_.OnCall(Id, Caller_);
  Call.Injected = Injected_.has_value();
  Index_ = Firmware_.Trace_.Begin(Call);
  Firmware_.CallStack_.push_back(Index_);
  if (Firmware_.Observer_) {
    Firmware_.Observer_(Firmware_.Trace_.At(Index_));
  }
  // The service is gone with boot services: what the call reads or writes
  // would belong to the operating system by now.
  if (AfterBootServices) {
    Firmware_.RecordDefect(std::string(NameOf(Id)) + " called after ExitBootServices");
  }
  Firmware_.CheckCallRules(Id, Call.InSmm);
  if (CallsOutOfSmram) {
    Firmware_.RecordDefect(std::string(NameOf(Id)) + " called from SMM outside the image's entry: a call out of SMRAM");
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
  Call.EndTime = Firmware_.Trace_.Now();
  Firmware_.CallStack_.pop_back();
  Firmware_.SetImageCode(WasImageCode_);
  if (Call.InSmm && Call.Caller != OutsideImages) {
    Firmware_.NoteSmmCall(Call, Index_);
  }
  return Status;
}

// What an image's call in SMM tells the boundary: a value code outside SMM
// handed it, or a block of its own SMM pool it published.
void Firmware::NoteSmmCall(const ServiceCall &Call, size_t Index) {
  if (!IsSmmService(Call.Id) && Call.Output) {
    Boundary_.NoteServiceOutput(*Call.Output, Index);
  }
  const bool Publishes = Call.Id == Service::PcdSet64 || Call.Id == Service::SmmInstallConfigurationTable;
  if (Publishes && !Call.Injected && !EFI_ERROR(Call.Status)) {
    const uint64_t Block = Call.Arguments[2];
    const Allocation *Published = Memory_.Find(Block);
    if (Published != nullptr && Published->Kind == AllocationKind::SmramPool && Published->Owner == Call.Caller) {
      Boundary_.NoteGenuineCopy(Block);
    }
  }
}

std::string Firmware::DescribeCode(uint64_t Address) const {
  return CodeNames_ ? CodeNames_(Address) : Hex(Address);
}

}  // namespace emu
