// Handles and the protocol interfaces on them, with the registrations that
// learn of later installations.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ServiceTrace.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct ProtocolInterface {
  EFI_GUID Protocol{};
  VOID *Interface = nullptr;
  ImageNumber Owner = OutsideImages;
  uint64_t Sequence = 0;  // order of installation over the whole database
};

struct HandleRecord {
  HandleRecord() = default;
  HandleRecord(const HandleRecord &) = delete;
  HandleRecord &operator=(const HandleRecord &) = delete;

  uint64_t Sequence = 0;  // order of creation
  // Most handles carry one or two protocols: room for two in the record
  // itself, the heap beyond.
  alignas(ProtocolInterface) std::array<std::byte, 2 * sizeof(ProtocolInterface)> Room{};
  std::pmr::monotonic_buffer_resource Storage{Room.data(), Room.size()};
  std::pmr::vector<ProtocolInterface> Protocols{&Storage};
};

class HandleDatabase {
 public:
  using DefectSink = std::function<void(std::string)>;
  // Signals the event of a registration when its protocol is installed.
  using SignalSink = std::function<void(EFI_EVENT)>;

  HandleDatabase(DefectSink Defect, SignalSink Signal) : Defect_(std::move(Defect)), Signal_(std::move(Signal)) {
    Handles_.reserve(16);  // a boot's handles, without regrowing
  }

  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface,
                     ImageNumber Owner);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  // The handles of a search, in the order the firmware reports them.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                    std::vector<EFI_HANDLE> &Found);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

  void DropRegistrationsOf(EFI_EVENT Event);
  bool HasRegistrationFor(const void *Event) const;

  bool IsHandle(EFI_HANDLE Handle) const { return Find(Handle) != nullptr; }
  const HandleRecord *Find(EFI_HANDLE Handle) const;
  std::vector<EFI_HANDLE> OrderedHandles() const;  // in creation order
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;  // in installation order
  bool IsInstalledInterface(const VOID *Interface) const;
  // The event of each protocol notification, with the protocol it watches.
  std::vector<std::pair<EFI_GUID, EFI_EVENT>> Registrations() const;

 private:
  struct NotifyRegistration {
    EFI_GUID Protocol{};
    EFI_EVENT Event = nullptr;
    std::vector<EFI_HANDLE> Fresh;  // handles that gained the protocol since the registration
  };

  ProtocolInterface *FindInterface(HandleRecord &Record, const EFI_GUID &Protocol);
  HandleRecord *FindRecord(EFI_HANDLE Handle) const;
  void NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &Protocol);

  DefectSink Defect_;
  SignalSink Signal_;
  // In creation order; a handle is its record's address. A boot has a dozen
  // handles or so, which a search through this list finds faster than a map.
  std::vector<std::unique_ptr<HandleRecord>> Handles_;
  std::vector<std::unique_ptr<NotifyRegistration>> Registrations_;
  uint64_t HandleSequence_ = 0;
  uint64_t InterfaceSequence_ = 0;
};

}  // namespace emu
