#include "firmware/Firmware.h"

#include "Guid/HobList.h"
#include "Guids.h"
#include "Guid/EventGroup.h"
#include "firmware/AsanPoison.h"
#include "firmware/PointerRegistryModel.h"
#include "firmware/SmmAccess.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmmServices.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace emu {
namespace {

thread_local Firmware *CurrentFirmware = nullptr;

void ListHeldPointers(Firmware &Fw, std::vector<HeldPointer> &Held);
Defect OverrunDefect(const ServiceTrace &Trace, const ImageMap &Images, const MemoryServices::PageOverrun &Overrun);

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
    : Log_([this]() -> const ServiceCall * { return Calls_.InService() ? &Trace_.At(Calls_.InnermostService()) : nullptr; }),
      Memory_([this](std::string What) { Log_.Record(std::move(What)); }),
      Events_([this](std::string What) { Log_.Record(std::move(What)); }),
      Handles_([this](std::string What) { Log_.Record(std::move(What)); },
               [this](EFI_EVENT Event) { Events_.Signal(Event); }),
      Tables_([this](std::string What) { Log_.Record(std::move(What)); }),
      Smram_(Images_, Memory_, Log_),
      References_(Memory_, Log_) {
  Memory_.CurrentCall = [this]() -> uint64_t { return Calls_.InService() ? Calls_.InnermostService() + 1 : 0; };
  Events_.OnClose = [this](EFI_EVENT Event) { Handles_.DropRegistrationsOf(Event); };
  Events_.AroundNotify = [this](const EventRecord &Event, const std::function<void()> &Run) {
    // A notify function in an image that is gone is passed over: the
    // reference to it is a defect already.
    if (Images_.InUnloaded(AsArgument(Event.Function))) {
      return;
    }
    const uint64_t Number = Event.Sequence;
    ImageCall Call(*this, reinterpret_cast<const void *>(Event.Function),
                   [Number] { return "the notify function of event #" + std::to_string(Number); });
    Run();
  };
  References_.AddHolders([this](std::vector<HeldPointer> &Held) { ListHeldPointers(*this, Held); });
  References_.AddTargets([this](std::vector<ForbiddenRange> &Ranges) {
    Memory_.FreedRanges(Ranges);
    for (const auto &Image : Images_.Unloaded()) {
      Ranges.push_back({Image.Base, Image.Size, [Named = &Image] { return "the unloaded image " + Named->Name; },
                        Image.Image, false, {}});
    }
  });
  if (Config.HobList) {
    Hobs_ = std::make_unique<HobList>(Config.BootMode);
    Tables_.Install(&EFI_HOB_LIST_GUID, Hobs_->First());
  }
  if (Config.Pcd) {
    Models_.Pcd_ = std::make_unique<PcdDatabase>(*this, *Config.Pcd);
  }
  if (Config.Smm) {
    Models_.Smm_ = std::make_unique<SmmServices>(*this);
    if (Config.Smm->Access) {
      Models_.Access_ = std::make_unique<SmmAccess>(*this);
    }
    if (Config.Smm->Communication) {
      Models_.Communication_ = std::make_unique<SmmCommunication>(*this);
      Models_.LockBox_ = std::make_unique<LockBoxHandler>(*this, Config.Smm->LockBox);
    }
  }
  System_.Refresh();
}

Firmware::~Firmware() {
  if (CurrentFirmware == this) {
    CurrentFirmware = nullptr;
  }
}

PointerRegistryModel &Firmware::InstallPointerRegistry() {
  if (Models_.Registry_) {
    throw std::logic_error("the pointer registry is installed once per boot");
  }
  Models_.Registry_ = std::make_unique<PointerRegistryModel>(*this);
  Models_.Registry_->Install();
  return *Models_.Registry_;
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

bool Firmware::IsReadable(uint64_t Address, uint64_t Length) const {
  if (Memory_.Covering(Address, Length) != nullptr) {
    return true;
  }
  for (const auto &Range : Images_.Loaded()) {
    if (Address >= Range.Base && Address - Range.Base <= Range.Size && Length <= Range.Size - (Address - Range.Base)) {
      return true;
    }
  }
  return false;
}

bool Firmware::ToolMayRead(uint64_t Address, uint64_t Length) const {
  return IsReadable(Address, Length) && !EMU_POISONED(Address, Length);
}

void Firmware::RecordHardwareDefect(const std::string &What) {
  const CallsUnderWay::HandOver *Call = Calls_.InnermostImageCall();
  if (Call == nullptr) {
    Log_.RecordOnce(Service::Count, OutsideImages, What);
    return;
  }
  Log_.RecordOnce(Service::Count, Call->Image, What + ", in " + Call->What());
}

void Firmware::CheckUnloadedImage(ImageNumber Image, uint64_t Base, uint64_t Size) {
  const std::string Name = Images_.Unload(Image, Base, Size);
  References_.Check("after " + Name + " was unloaded");
}

Findings Firmware::Report() const {
  Findings Result;
  Result.Defects = Log_.Defects();
  Result.SmmCallOuts = CallOuts_;
  Result.SmramExposures = Smram_.Exposures();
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
    Result.Defects.push_back(OverrunDefect(Trace_, Images_, Overrun));
  }
  References_.AddUnrecorded(Result.Defects);
  // Blocks other images find through a PCD value or the SMM handle database
  // are shared, not left behind.
  std::vector<uint64_t> Shared;
  if (Models_.Pcd_) {
    for (const auto &Token : Models_.Pcd_->Tokens()) {
      Shared.push_back(Token.Value);
    }
  }
  if (Models_.Smm_) {
    for (const auto &Entry : Models_.Smm_->Interfaces()) {
      Shared.push_back(reinterpret_cast<uint64_t>(Entry.Interface));
    }
    for (const auto &Entry : Models_.Smm_->Tables()) {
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
    if (!Published && !Images_.HeldByLoaded(Block.Address, Block.Address + Block.Size)) {
      Result.Leaks.push_back(Block);
    }
  }
  std::sort(Result.Leaks.begin(), Result.Leaks.end(),
            [](const Allocation &A, const Allocation &B) { return A.Sequence < B.Sequence; });
  return Result;
}

namespace {

// The pointers the firmware keeps for images: installed interfaces and
// configuration tables, notify functions and contexts, SMM interfaces,
// tables, notifications and SMI handlers, the pointer registry's addresses
// and PCD callbacks.
void ListHeldPointers(Firmware &Fw, std::vector<HeldPointer> &Held) {
  const HandleDatabase &Handles = Fw.Handles();
  for (EFI_HANDLE Handle : Handles.OrderedHandles()) {
    const HandleRecord *Record = Handles.Find(Handle);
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
  for (const auto &Entry : Fw.Tables().Entries()) {
    Held.push_back({AsArgument(Entry.VendorTable),
                    [Table = &Entry] { return "configuration table " + DescribeGuid(Table->VendorGuid); }, OutsideImages,
                    true, false});
  }
  for (const EventRecord *Event : Fw.Events().Open()) {
    auto Name = [Database = &Handles, Event] {
      std::string Text = "event #" + std::to_string(Event->Sequence);
      for (const auto &[Protocol, Registered] : Database->Registrations()) {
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
  if (const SmmServices *Smm = Fw.Models().Smm()) {
    for (const auto &Entry : Smm->Interfaces()) {
      if (Entry.Interface != nullptr) {
        // Interfaces() is a copy: the description keeps the GUID itself.
        Held.push_back({AsArgument(Entry.Interface),
                        [Protocol = Entry.Protocol] { return "the SMM interface of " + DescribeGuid(Protocol); },
                        Entry.Owner, true, true});
      }
    }
    for (const auto &Entry : Smm->Tables()) {
      Held.push_back({AsArgument(Entry.Table),
                      [Table = &Entry] { return "SMM configuration table " + DescribeGuid(Table->Guid); },
                      Entry.Owner, true, true});
    }
    for (const auto &Notification : Smm->Notifications()) {
      if (Notification->Function != nullptr) {
        Held.push_back({AsArgument(Notification->Function),
                        [Watched = Notification.get()] {
                          return "the SMM notification function for " + DescribeGuid(Watched->Protocol);
                        },
                        Notification->Owner, false, true});
      }
    }
    for (const auto &Handler : Smm->Handlers()) {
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
  if (const PointerRegistryModel *Registry = Fw.Models().Registry()) {
    for (uint64_t Address : Registry->Held()) {
      Held.push_back({Address, "an address the pointer registry holds", OutsideImages, false, false});
    }
  }
  if (PcdDatabase *Pcd = Fw.Models().Pcd()) {
    for (const auto &Callback : Pcd->Callbacks()) {
      Held.push_back({AsArgument(Callback.Function),
                      [Token = Callback.Token] { return "a PCD callback for token " + std::to_string(Token); },
                      Callback.Owner, false, false});
    }
  }
}

// "the 2nd AllocatePages call of DisplayPolicyDxe#1"; Call as Allocation::Call.
std::string DescribeCall(const ServiceTrace &Trace, const ImageMap &Images, uint64_t Call) {
  const auto &Calls = Trace.Calls();
  if (Call == 0 || Call > Calls.size()) {
    return "the platform itself";
  }
  const ServiceCall &Made = Calls[Call - 1];
  uint64_t Occurrence = 0;
  for (size_t Index = 0; Index < Call; Index++) {
    Occurrence += Calls[Index].Id == Made.Id && Calls[Index].Caller == Made.Caller ? 1 : 0;
  }
  return "the " + Ordinal(Occurrence) + " " + std::string(emu::NameOf(Made.Id)) + " call of " + Images.Name(Made.Caller);
}

Defect OverrunDefect(const ServiceTrace &Trace, const ImageMap &Images, const MemoryServices::PageOverrun &Overrun) {
  const Allocation &Block = Overrun.Block;
  const bool Below = Overrun.Hit.Address < Block.Address;
  const uint64_t Distance = Below ? Block.Address - Overrun.Hit.Address : Overrun.Hit.Address - (Block.Address + Block.Size) + 1;
  char Where[96];
  (void)std::snprintf(Where, sizeof(Where), " at 0x%llX, %llu byte(s) %s ", static_cast<unsigned long long>(Overrun.Hit.Address),
                static_cast<unsigned long long>(Distance), Below ? "before the start of" : "past the end of");
  const Service Id = Block.Call != 0 && Block.Call <= Trace.Calls().size() ? Trace.Calls()[Block.Call - 1].Id
                                                                             : Service::Count;
  return {Id, Block.Owner,
          std::string(Overrun.Hit.Write ? "a write" : "a read") + " by " + Images.NameAt(Overrun.Hit.Pc) + Where +
              std::to_string(Block.Size / 4096) + " page(s) that " + DescribeCall(Trace, Images, Block.Call) +
              " allocated: an access must stay within the pages it was given",
          DefectKind::PageOverrun, Block.Address};
}

}  // namespace

}  // namespace emu
