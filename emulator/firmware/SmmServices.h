// The SMM half of the platform: EFI_SMM_BASE2_PROTOCOL in the boot-services
// handle database, and inside SMM the SMM system table with its pool in
// SMRAM, its own handle database, protocol notifications that run as soon as
// a protocol is installed, and SMI handlers. Code runs in SMM only inside an
// SmmEntry (the SMM load's entry, SMM notifications, SMI handlers), and
// InSmm answers TRUE only there.
#pragma once

#include "Pi/PiSmmCis.h"
#include "Protocol/SmmBase2.h"
#include "firmware/ServiceTrace.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class Firmware;

struct SmmProtocolInterface {
  EFI_GUID Protocol{};
  VOID *Interface = nullptr;
  ImageNumber Owner = OutsideImages;
};

// A notification for an SMM protocol: an image's EFIAPI function, or the
// platform's own. An image's registration is a block of SMRAM, as the SMM
// core's records are.
struct SmmNotification {
  EFI_GUID Protocol{};
  EFI_SMM_NOTIFY_FN Function = nullptr;
  VOID *Registration = nullptr;
  std::function<void(EFI_HANDLE)> Platform;
  ImageNumber Owner = OutsideImages;
  uint64_t Sequence = 0;
};

// An SMM configuration table and the image that installed it.
struct SmmTable {
  EFI_GUID Guid{};
  VOID *Table = nullptr;
  ImageNumber Owner = OutsideImages;
};

struct SmiHandler {
  std::optional<EFI_GUID> Type;  // none: a root handler, run for every SMI
  EFI_SMM_HANDLER_ENTRY_POINT2 Function = nullptr;
  std::function<EFI_STATUS(VOID *CommBuffer, UINTN *CommBufferSize)> Platform;
  ImageNumber Owner = OutsideImages;
};

class SmmServices {
 public:
  explicit SmmServices(Firmware &Fw);
  ~SmmServices();
  SmmServices(const SmmServices &) = delete;
  SmmServices &operator=(const SmmServices &) = delete;

  EFI_SMM_SYSTEM_TABLE2 *Table() { return Table_; }  // lies in SMRAM
  EFI_SMM_BASE2_PROTOCOL *Base2() { return &Base2_; }

  // The SMM handle database.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface,
                     ImageNumber Owner);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID **Interface) const;
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, UINTN *BufferSize,
                          EFI_HANDLE *Buffer) const;
  // A NULL function with an existing registration unhooks it.
  EFI_STATUS RegisterNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration,
                            ImageNumber Owner);
  void NotifyPlatform(const EFI_GUID &Protocol, std::function<void(EFI_HANDLE)> Notify);

  EFI_STATUS RegisterHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *Type, EFI_HANDLE *DispatchHandle,
                             ImageNumber Owner);
  EFI_STATUS UnregisterHandler(EFI_HANDLE DispatchHandle);
  void HandlePlatform(const EFI_GUID &Type, std::function<EFI_STATUS(VOID *, UINTN *)> Handler);
  // Runs the handlers for Type; EFI_NOT_FOUND when none is registered.
  EFI_STATUS Manage(const EFI_GUID *Type, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);

  // The SMM configuration tables: the SMM system table's array lies in
  // SMRAM, and each change publishes a new one, as the SMM core does.
  EFI_STATUS InstallTable(const EFI_GUID *Guid, VOID *Table, ImageNumber Owner);
  const std::vector<SmmTable> &Tables() const { return Tables_; }

  const std::vector<std::unique_ptr<SmmNotification>> &Notifications() const { return Notifications_; }
  const std::vector<std::unique_ptr<SmiHandler>> &Handlers() const { return Handlers_; }
  // Every interface in the SMM handle database, in installation order.
  std::vector<SmmProtocolInterface> Interfaces() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;

 private:
  struct HandleRecord {
    uint64_t Sequence = 0;
    std::vector<std::pair<uint64_t, SmmProtocolInterface>> Protocols;  // with their installation order
  };
  HandleRecord *FindHandle(EFI_HANDLE Handle) const;

  Firmware &Firmware_;
  EFI_SMM_SYSTEM_TABLE2 *Table_ = nullptr;
  EFI_SMM_BASE2_PROTOCOL Base2_{};
  EFI_HANDLE Base2Handle_ = nullptr;
  std::vector<std::unique_ptr<HandleRecord>> Handles_;
  std::vector<std::unique_ptr<SmmNotification>> Notifications_;
  std::vector<std::unique_ptr<SmiHandler>> Handlers_;
  std::vector<SmmTable> Tables_;
  VOID *PublishedTables_ = nullptr;  // SMM pool of the platform's
  uint64_t Sequence_ = 0;
};

}  // namespace emu
