#include "firmware/HandleDatabase.h"

#include "Guids.h"

#include <algorithm>

namespace emu {

ProtocolInterface *HandleDatabase::FindInterface(HandleRecord &Record, const EFI_GUID &Protocol) {
  for (auto &Entry : Record.Protocols) {
    if (SameGuid(Entry.Protocol, Protocol)) {
      return &Entry;
    }
  }
  return nullptr;
}

HandleRecord *HandleDatabase::FindRecord(EFI_HANDLE Handle) const {
  for (const auto &Record : Handles_) {
    if (Record.get() == Handle) {
      return Record.get();
    }
  }
  return nullptr;
}

const HandleRecord *HandleDatabase::Find(EFI_HANDLE Handle) const { return FindRecord(Handle); }

EFI_STATUS HandleDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                   VOID *Interface, ImageNumber Owner) {
  if (Handle == nullptr || Protocol == nullptr) {
    Defect_("InstallProtocolInterface without a handle slot or a protocol");
    return EFI_INVALID_PARAMETER;
  }
  if (Type != EFI_NATIVE_INTERFACE) {
    Defect_("InstallProtocolInterface with an interface type other than EFI_NATIVE_INTERFACE");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = nullptr;
  if (*Handle != nullptr) {
    Record = FindRecord(*Handle);
    if (Record == nullptr) {
      Defect_("InstallProtocolInterface onto something that is not a handle");
      return EFI_INVALID_PARAMETER;
    }
    // The protocol is already there: the firmware refuses a second interface.
    if (FindInterface(*Record, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    auto Created = std::make_unique<HandleRecord>();
    Created->Protocols.reserve(2);  // the record's own room, taken whole
    Created->Sequence = ++HandleSequence_;
    Record = Created.get();
    Handles_.push_back(std::move(Created));
    *Handle = Record;
  }
  Record->Protocols.push_back({*Protocol, Interface, Owner, ++InterfaceSequence_});
  NotifyInstalled(*Handle, *Protocol);
  return EFI_SUCCESS;
}

void HandleDatabase::NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  std::vector<EFI_EVENT> ToSignal;
  for (auto &Entry : Registrations_) {
    if (SameGuid(Entry->Protocol, Protocol)) {
      Entry->Fresh.push_back(Handle);
      ToSignal.push_back(Entry->Event);
    }
  }
  for (EFI_EVENT Event : ToSignal) {
    Signal_(Event);
  }
}

EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr) {
    Defect_("UninstallProtocolInterface without a protocol");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = FindRecord(Handle);
  if (Record == nullptr) {
    Defect_("UninstallProtocolInterface from something that is not a handle");
    return EFI_INVALID_PARAMETER;
  }
  auto &Protocols = Record->Protocols;
  auto Entry = std::find_if(Protocols.begin(), Protocols.end(), [&](const ProtocolInterface &Candidate) {
    return SameGuid(Candidate.Protocol, *Protocol) && Candidate.Interface == Interface;
  });
  if (Entry == Protocols.end()) {
    return EFI_NOT_FOUND;
  }
  Protocols.erase(Entry);
  for (auto &Registration : Registrations_) {
    if (SameGuid(Registration->Protocol, *Protocol)) {
      std::erase(Registration->Fresh, Handle);
    }
  }
  if (Protocols.empty()) {
    std::erase_if(Handles_, [Record](const std::unique_ptr<HandleRecord> &Each) { return Each.get() == Record; });
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                     VOID *NewInterface) {
  if (Protocol == nullptr) {
    Defect_("ReinstallProtocolInterface without a protocol");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = FindRecord(Handle);
  if (Record == nullptr) {
    Defect_("ReinstallProtocolInterface on something that is not a handle");
    return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface *Entry = FindInterface(*Record, *Protocol);
  if (Entry == nullptr || Entry->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  Entry->Interface = NewInterface;
  NotifyInstalled(Handle, *Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    Defect_("HandleProtocol without a protocol or a place for the interface");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Record = FindRecord(Handle);
  if (Record == nullptr) {
    Defect_("HandleProtocol on something that is not a handle");
    return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface *Entry = FindInterface(*Record, *Protocol);
  if (Entry == nullptr) {
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) {
    Defect_("RegisterProtocolNotify without a protocol, an event or a registration slot");
    return EFI_INVALID_PARAMETER;
  }
  auto Entry = std::make_unique<NotifyRegistration>();
  Entry->Protocol = *Protocol;
  Entry->Event = Event;
  *Registration = Entry.get();
  Registrations_.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

void HandleDatabase::DropRegistrationsOf(EFI_EVENT Event) {
  std::erase_if(Registrations_, [Event](const std::unique_ptr<NotifyRegistration> &Entry) { return Entry->Event == Event; });
}

bool HandleDatabase::HasRegistrationFor(const void *Event) const {
  return std::any_of(Registrations_.begin(), Registrations_.end(),
                     [Event](const std::unique_ptr<NotifyRegistration> &Entry) { return Entry->Event == Event; });
}

std::vector<EFI_HANDLE> HandleDatabase::OrderedHandles() const {
  std::vector<EFI_HANDLE> All;
  All.reserve(Handles_.size());
  for (const auto &Record : Handles_) {
    All.push_back(Record.get());
  }
  return All;
}

// A handle carries a protocol once: each sorts by that interface's sequence.
std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Found;
  Found.reserve(Handles_.size());
  for (const auto &Record : Handles_) {
    for (const auto &Entry : Record->Protocols) {
      if (SameGuid(Entry.Protocol, Protocol)) {
        Found.push_back(Record.get());
      }
    }
  }
  auto SequenceOf = [&Protocol](EFI_HANDLE Handle) {
    for (const auto &Entry : static_cast<const HandleRecord *>(Handle)->Protocols) {
      if (SameGuid(Entry.Protocol, Protocol)) {
        return Entry.Sequence;
      }
    }
    return uint64_t{0};
  };
  std::sort(Found.begin(), Found.end(), [&](EFI_HANDLE A, EFI_HANDLE B) { return SequenceOf(A) < SequenceOf(B); });
  return Found;
}

EFI_STATUS HandleDatabase::Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                  std::vector<EFI_HANDLE> &Found) {
  Found.clear();
  switch (Type) {
    case AllHandles:
      Found = OrderedHandles();
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        Defect_("a search by protocol without a protocol");
        return EFI_INVALID_PARAMETER;
      }
      Found = HandlesWith(*Protocol);
      break;
    case ByRegisterNotify: {
      auto Entry = std::find_if(Registrations_.begin(), Registrations_.end(),
                                [SearchKey](const std::unique_ptr<NotifyRegistration> &Candidate) {
                                  return Candidate.get() == SearchKey;
                                });
      if (Entry == Registrations_.end()) {
        Defect_("a search by registration with a key that is not a registration");
        return EFI_INVALID_PARAMETER;
      }
      // Each call hands over the next handle that is new to the registration.
      if (!(*Entry)->Fresh.empty()) {
        Found.push_back((*Entry)->Fresh.front());
        (*Entry)->Fresh.erase((*Entry)->Fresh.begin());
      }
      break;
    }
    default:
      Defect_("a handle search of type " + std::to_string(Type));
      return EFI_INVALID_PARAMETER;
  }
  return Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    Defect_("LocateProtocol without a protocol or a place for the interface");
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Registration == nullptr) {
    // The earliest installation of the protocol, the first of HandlesWith.
    const ProtocolInterface *First = nullptr;
    for (const auto &Record : Handles_) {
      for (const auto &Entry : Record->Protocols) {
        if (SameGuid(Entry.Protocol, *Protocol) && (First == nullptr || Entry.Sequence < First->Sequence)) {
          First = &Entry;
        }
      }
    }
    if (First == nullptr) {
      return EFI_NOT_FOUND;
    }
    *Interface = First->Interface;
    return EFI_SUCCESS;
  }
  std::vector<EFI_HANDLE> Candidates;
  EFI_STATUS Status = Search(ByRegisterNotify, Protocol, Registration, Candidates);
  if (Status == EFI_INVALID_PARAMETER) {
    return Status;
  }
  for (EFI_HANDLE Handle : Candidates) {
    HandleRecord *Record = FindRecord(Handle);
    if (ProtocolInterface *Entry = Record == nullptr ? nullptr : FindInterface(*Record, *Protocol)) {
      *Interface = Entry->Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool HandleDatabase::IsInstalledInterface(const VOID *Interface) const {
  for (const auto &Record : Handles_) {
    for (const auto &Entry : Record->Protocols) {
      if (Entry.Interface == Interface) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::pair<EFI_GUID, EFI_EVENT>> HandleDatabase::Registrations() const {
  std::vector<std::pair<EFI_GUID, EFI_EVENT>> All;
  for (const auto &Entry : Registrations_) {
    All.emplace_back(Entry->Protocol, Entry->Event);
  }
  return All;
}

}  // namespace emu
