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
#include "firmware/LockBoxHandler.h"
#include "firmware/MemoryServices.h"
#include "firmware/PcdDatabase.h"
#include "firmware/ServiceTrace.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class SmmServices;
class SmmCommunication;
class PointerRegistryModel;

// The SMM half of a board: the SMM base protocol and system table, and, when
// Communication is set, EFI_SMM_COMMUNICATION_PROTOCOL with the LockBox
// handler behind it.
struct SmmConfig {
  bool Communication = true;
  LockBoxConfig LockBox;
};

struct FirmwareConfig {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  bool HobList = true;  // publish the HOB list as a configuration table
  std::optional<PcdConfig> Pcd = PcdConfig{};  // none: a board without EFI_PCD_PROTOCOL
  std::optional<SmmConfig> Smm = SmmConfig{};  // none: a board without SMM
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
  const MemoryServices &Memory() const { return Memory_; }
  HandleDatabase &Handles() { return Handles_; }
  EventServices &Events() { return Events_; }
  ConfigurationTables &Tables() { return Tables_; }
  ServiceTrace &Trace() { return Trace_; }
  FaultPlan &Faults() { return Faults_; }
  const std::vector<Defect> &Defects() const { return Defects_; }
  HobList *Hobs() { return Hobs_.get(); }
  // NULL on a board without them.
  PcdDatabase *Pcd() { return Pcd_.get(); }
  SmmServices *Smm() { return Smm_.get(); }
  SmmCommunication *Communication() { return Communication_.get(); }
  LockBoxHandler *LockBox() { return LockBox_.get(); }
  PointerRegistryModel *Registry() { return Registry_.get(); }
  // Another driver installs the pointer registry; once per boot.
  PointerRegistryModel &InstallPointerRegistry();

  // The end of boot services: the ExitBootServices event group is signalled
  // once; afterwards an image's call of a boot-time service is a defect.
  void ExitBootServices();
  bool BootServicesEnded() const { return BootServicesEnded_; }

  // Code runs in SMM only inside an SmmEntry.
  bool InSmm() const { return SmmDepth_ != 0; }
  // SMRAM: the SMM pool arena and the images the SMM dispatcher loaded.
  bool IsSmram(uint64_t Address) const;
  void AddSmramImage(ImageNumber Image);
  // Memory the platform knows holds something: a live allocation or an image.
  bool IsReadable(uint64_t Address, uint64_t Length) const;
  // An SMRAM address handed where code outside SMM can reach it: Value
  // itself, or (for an interface in pool) a word of its block. Where says
  // where it went; it is built only for an address that is in SMRAM.
  template <typename Describe>
  void CheckSmramExposure(uint64_t Value, Describe Where) {
    if (IsSmram(Value)) {
      RecordSmramExposure(Value, Where());
    }
  }
  template <typename Describe>
  void CheckSmramExposureIn(const VOID *Interface, Describe Where) {
    if (const uint64_t Found = SmramIn(Interface)) {
      RecordSmramExposure(Found, Where());
    }
  }
  uint64_t SmramIn(const VOID *Interface) const;  // 0 when nothing of it is in SMRAM
  void RecordSmramExposure(uint64_t Address, const std::string &Where);

  // Where loaded images lie, to tell which one made a call.
  void AddImageRange(ImageNumber Image, uint64_t Base, uint64_t Size);
  void RemoveImageRange(ImageNumber Image);
  ImageNumber ImageAt(uint64_t Address) const;

  // Configuration-table changes made by the platform itself, outside a call.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table);
  void RefreshSystemTable();  // republishes the tables and the header CRC

  Findings Report() const;

  void RecordDefect(std::string What);
  void RecordDefect(ImageNumber Image, std::string What);
  const std::vector<SmmCallOut> &SmmCallOuts() const { return CallOuts_; }
  const std::vector<SmramExposure> &SmramExposures() const { return Exposures_; }

  // What an image whose entry failed leaves behind once the firmware has
  // unloaded it: installed interfaces, configuration tables and open events
  // that point into its code or data.
  void CheckUnloadedImage(ImageNumber Image, uint64_t Base, uint64_t Size);

 private:
  friend class ServiceCallScope;
  friend class SmmEntry;

  FirmwareConfig Config_;
  EFI_SYSTEM_TABLE System_{};
  EFI_BOOT_SERVICES Boot_{};
  EFI_RUNTIME_SERVICES Runtime_{};
  ServiceTrace Trace_;
  FaultPlan Faults_;
  std::vector<Defect> Defects_;
  std::vector<size_t> CallStack_;  // trace indices of the calls under way
  MemoryServices Memory_;
  EventServices Events_;
  HandleDatabase Handles_;
  ConfigurationTables Tables_;
  std::unique_ptr<HobList> Hobs_;
  struct ImageRange {
    ImageNumber Image;
    uint64_t Base;
    uint64_t Size;
    bool Smram = false;
  };
  std::vector<ImageRange> Images_;
  uint32_t SmmDepth_ = 0;
  std::vector<SmmCallOut> CallOuts_;
  std::vector<SmramExposure> Exposures_;
  // After the handle database: each uninstalls its protocol when it goes.
  std::unique_ptr<PcdDatabase> Pcd_;
  std::unique_ptr<SmmServices> Smm_;
  std::unique_ptr<SmmCommunication> Communication_;
  std::unique_ptr<LockBoxHandler> LockBox_;
  std::unique_ptr<PointerRegistryModel> Registry_;
  bool BootServicesEnded_ = false;
};

// Code of the platform or of an image running in SMM for as long as this
// lives: the SMM load's entry, an SMM notification, an SMI handler.
class SmmEntry {
 public:
  explicit SmmEntry(Firmware &Fw) : Firmware_(Fw) { ++Firmware_.SmmDepth_; }
  ~SmmEntry() { --Firmware_.SmmDepth_; }
  SmmEntry(const SmmEntry &) = delete;
  SmmEntry &operator=(const SmmEntry &) = delete;

 private:
  Firmware &Firmware_;
};

// One service call under way.
class ServiceCallScope {
 public:
  ServiceCallScope(Service Id, const void *ReturnAddress, std::initializer_list<uint64_t> Arguments,
                   const EFI_GUID *Guid = nullptr);
  Firmware &Fw() { return Firmware_; }
  Service Id() const { return Id_; }
  ImageNumber Caller() const { return Caller_; }
  std::optional<EFI_STATUS> Injected() const { return Injected_; }
  void Output(uint64_t Value) { Firmware_.Trace_.At(Index_).Output = Value; }
  void HandleIn(uint64_t Value) { Firmware_.Trace_.At(Index_).HandleIn = Value; }
  void Listed(const std::vector<EFI_HANDLE> &Handles);
  EFI_STATUS Finish(EFI_STATUS Status);

 private:
  Firmware &Firmware_;
  Service Id_;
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
