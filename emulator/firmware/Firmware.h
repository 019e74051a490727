// The emulated UEFI/PI firmware: the system table with its boot and runtime
// services, and the models behind them, each in its own class. Every service
// call goes through a ServiceCallScope that charges it to the image whose
// code made it, applies the fault plan, and records it in the trace.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/BoardModels.h"
#include "firmware/ConfigurationTables.h"
#include "firmware/DefectLog.h"
#include "firmware/EventServices.h"
#include "firmware/FaultPlan.h"
#include "firmware/FirmwareConfig.h"
#include "firmware/HandleDatabase.h"
#include "firmware/HobList.h"
#include "firmware/ImageMap.h"
#include "firmware/MemoryServices.h"
#include "firmware/References.h"
#include "firmware/ServiceCalls.h"
#include "firmware/ServiceTrace.h"
#include "firmware/SmmBoundary.h"
#include "firmware/SmramMap.h"
#include "firmware/SystemTables.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class Firmware {
 public:
  explicit Firmware(const FirmwareConfig &Config);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The firmware whose tables the running code was given.
  static Firmware &Current();
  static Firmware *Active();  // NULL when none is
  static Firmware *Activate(Firmware *Next);  // returns the one it replaces

  SystemTables &System() { return System_; }
  MemoryServices &Memory() { return Memory_; }
  const MemoryServices &Memory() const { return Memory_; }
  HandleDatabase &Handles() { return Handles_; }
  EventServices &Events() { return Events_; }
  ConfigurationTables &Tables() { return Tables_; }
  ServiceTrace &Trace() { return Trace_; }
  FaultPlan &Faults() { return Faults_; }
  HobList *Hobs() { return Hobs_.get(); }
  ImageMap &Images() { return Images_; }
  const ImageMap &Images() const { return Images_; }
  SmramMap &Smram() { return Smram_; }
  const SmramMap &Smram() const { return Smram_; }
  DefectLog &Log() { return Log_; }
  ReferenceCheck &References() { return References_; }
  SmmBoundary &Boundary() { return Boundary_; }  // what code in SMM reads and writes across SMRAM's edge
  const BoardModels &Models() const { return Models_; }
  // Another driver installs the pointer registry; once per boot.
  PointerRegistryModel &InstallPointerRegistry();

  // The end of boot services: the ExitBootServices event group is signalled
  // once, with the memory map fixed while its notify functions run;
  // afterwards an image's call of a boot-time service is a defect.
  void ExitBootServices();
  bool BootServicesEnded() const { return BootServicesEnded_; }

  // The calls under way, and code in SMM only inside an SmmEntry.
  CallsUnderWay &Calls() { return Calls_; }
  bool InSmm() const { return Calls_.InSmm(); }
  // The innermost service call under way was made by code running in SMM.
  bool CallMadeInSmm() const { return Calls_.InService() && Trace_.At(Calls_.InnermostService()).InSmm; }
  // Memory the platform knows holds something: a live allocation or an image.
  bool IsReadable(uint64_t Address, uint64_t Length) const;
  // What a tool may read of memory a driver names: readable, and no byte of
  // it marked untouchable (in the sanitizer build an image's globals have
  // marked gaps between them).
  bool ToolMayRead(uint64_t Address, uint64_t Length) const;
  // Called as each service call begins, before the service acts, with the
  // call as the trace records it: a test sees what the caller hands over at
  // that moment.
  void ObserveCalls(std::function<void(const ServiceCall &)> Observer) { Observer_ = std::move(Observer); }
  // Whose code runs now, as a watchdog on another thread samples it.
  using CodeSample = CallsUnderWay::CodeSample;
  CodeSample SampleRunningCode() const { return Calls_.Sample(); }
  // A hardware rule the code running now broke, recorded against its image
  // and the call into it, once per boot for each text.
  void RecordHardwareDefect(const std::string &What);
  // Once the firmware has unloaded an image, its code and data are out of
  // bounds to every pointer the platform keeps; the references are checked
  // at once.
  void CheckUnloadedImage(ImageNumber Image, uint64_t Base, uint64_t Size);
  Findings Report() const;

 private:
  friend class ServiceCallScope;  // calls the observer, lists the SMM call-outs

  SystemTables System_{Tables_};  // only keeps Tables_, constructed later
  ServiceTrace Trace_;
  FaultPlan Faults_;
  CallsUnderWay Calls_;
  DefectLog Log_;
  ImageMap Images_;
  std::function<void(const ServiceCall &)> Observer_;
  MemoryServices Memory_;
  EventServices Events_;
  HandleDatabase Handles_;
  ConfigurationTables Tables_;
  std::unique_ptr<HobList> Hobs_;
  SmramMap Smram_;
  ReferenceCheck References_;
  std::vector<SmmCallOut> CallOuts_;
  BoardModels Models_;  // after the handle database: each uninstalls its protocol when it goes
  SmmBoundary Boundary_{*this};
  bool BootServicesEnded_ = false;
};

}  // namespace emu
