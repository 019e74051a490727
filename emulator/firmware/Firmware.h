// The emulated UEFI/PI firmware: the system table with its boot and runtime
// services, and the state behind them. Every service call goes through a
// ServiceCall scope that attributes it to the image whose code made it,
// applies the fault plan, and records it in the trace.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ConfigurationTables.h"
#include "firmware/EventServices.h"
#include "firmware/FaultPlan.h"
#include "firmware/Findings.h"
#include "firmware/HandleDatabase.h"
#include "firmware/HobList.h"
#include "firmware/MemoryServices.h"
#include "firmware/References.h"
#include "firmware/ServiceTrace.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct FirmwareConfig {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  bool HobList = true;  // publish the HOB list as a configuration table
};

class Firmware {
 public:
  explicit Firmware(const FirmwareConfig &Config);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The firmware whose tables the running code was given.
  static Firmware &Current();
  static Firmware *Activate(Firmware *Next);  // returns the one it replaces

  EFI_SYSTEM_TABLE *SystemTable() { return &System_; }
  EFI_BOOT_SERVICES *BootServices() { return &Boot_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Runtime_; }

  MemoryServices &Memory() { return Memory_; }
  HandleDatabase &Handles() { return Handles_; }
  EventServices &Events() { return Events_; }
  ConfigurationTables &Tables() { return Tables_; }
  ServiceTrace &Trace() { return Trace_; }
  FaultPlan &Faults() { return Faults_; }
  const std::vector<Defect> &Defects() const { return Defects_; }
  HobList *Hobs() { return Hobs_.get(); }

  // Where loaded images lie, to tell which one made a call, and their names
  // for reports ("image #N" when none is given).
  void AddImageRange(ImageNumber Image, uint64_t Base, uint64_t Size, std::string Name = {});
  void RemoveImageRange(ImageNumber Image);
  ImageNumber ImageAt(uint64_t Address) const;

  // Configuration-table changes made by the platform itself, outside a call.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table);
  void RefreshSystemTable();  // republishes the tables and the header CRC

  Findings Report() const;

  // Called as each service call begins, before the service acts, with the
  // call as the trace records it: a test sees what the caller hands over at
  // that moment.
  void ObserveCalls(std::function<void(const ServiceCall &)> Observer) { Observer_ = std::move(Observer); }

  void RecordDefect(std::string What);
  void RecordDefect(ImageNumber Image, std::string What);

  // Once the firmware has unloaded an image, its code and data are out of
  // bounds to every pointer the platform keeps; the references are checked at
  // once.
  void CheckUnloadedImage(ImageNumber Image, uint64_t Base, uint64_t Size);

  // Pointers the platform keeps for images, and memory they must not lead
  // into. The firmware lists its own (installed interfaces, configuration
  // tables, notify functions and contexts; freed pool and pages, unloaded
  // images); other models add theirs.
  void AddPointerHolders(PointerHolders Source) { Holders_.push_back(std::move(Source)); }
  void AddForbiddenTargets(ForbiddenTargets Source) { Targets_.push_back(std::move(Source)); }
  std::vector<DanglingReference> DanglingReferences() const;
  // Records each dangling reference as a defect, once per boot, the text
  // beginning with Moment ("after DisplayPolicyDxe#1 was unloaded").
  void CheckReferences(const std::string &Moment);

 private:
  friend class ServiceCallScope;
  void ListHeldPointers(std::vector<HeldPointer> &Held) const;

  FirmwareConfig Config_;
  EFI_SYSTEM_TABLE System_{};
  EFI_BOOT_SERVICES Boot_{};
  EFI_RUNTIME_SERVICES Runtime_{};
  ServiceTrace Trace_;
  FaultPlan Faults_;
  std::vector<Defect> Defects_;
  std::vector<size_t> CallStack_;  // trace indices of the calls under way
  std::function<void(const ServiceCall &)> Observer_;
  MemoryServices Memory_;
  EventServices Events_;
  HandleDatabase Handles_;
  ConfigurationTables Tables_;
  std::unique_ptr<HobList> Hobs_;
  struct ImageRange {
    ImageNumber Image;
    uint64_t Base;
    uint64_t Size;
    std::string Name;
  };
  std::vector<ImageRange> Images_;
  std::vector<ImageRange> Removed_;   // no longer attributed calls
  std::vector<ImageRange> Unloaded_;  // out of bounds to every held pointer
  std::vector<PointerHolders> Holders_;
  std::vector<ForbiddenTargets> Targets_;
  std::vector<std::string> Reported_;  // dangling references recorded so far, by holder and target
};

// One service call under way.
class ServiceCallScope {
 public:
  ServiceCallScope(Service Id, const void *ReturnAddress, std::initializer_list<uint64_t> Arguments,
                   const EFI_GUID *Guid = nullptr);
  Firmware &Fw() { return Firmware_; }
  ImageNumber Caller() const { return Caller_; }
  std::optional<EFI_STATUS> Injected() const { return Injected_; }
  void Output(uint64_t Value) { Firmware_.Trace_.At(Index_).Output = Value; }
  void HandleIn(uint64_t Value) { Firmware_.Trace_.At(Index_).HandleIn = Value; }
  void Listed(const std::vector<EFI_HANDLE> &Handles);
  EFI_STATUS Finish(EFI_STATUS Status);

 private:
  Firmware &Firmware_;
  size_t Index_;
  ImageNumber Caller_;
  std::optional<EFI_STATUS> Injected_;
};

template <typename T>
uint64_t AsArgument(T Value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(Value);
  } else {
    return static_cast<uint64_t>(Value);
  }
}

void FillBootServices(EFI_BOOT_SERVICES &Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);

}  // namespace emu
