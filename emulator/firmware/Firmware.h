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
#include "firmware/References.h"
#include "firmware/ServiceTrace.h"
#include "firmware/SmmBoundary.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace emu {

class SmmServices;
class SmmCommunication;
class SmmAccess;
class PointerRegistryModel;

// The order of the platform's lock: OVMF's, where every image's DXE SMM
// ready-to-lock notification runs before SMM ready-to-lock is installed in
// SMM, or that of firmware whose own DXE SMM ready-to-lock notification,
// registered before any image's, enters SMM and installs it first.
enum class SmmLockOrder : uint8_t { DxeFirst, SmmFirst };

// The SMM half of a board: the SMM base protocol and system table,
// EFI_SMM_ACCESS2_PROTOCOL describing SMRAM (when Access is set), and, when
// Communication is set, EFI_SMM_COMMUNICATION_PROTOCOL with the LockBox
// handler behind it.
struct SmmConfig {
  bool Communication = true;
  bool Access = true;
  SmmLockOrder LockOrder = SmmLockOrder::DxeFirst;
  LockBoxConfig LockBox;
};

// The processor state the firmware hands an image with each call into its
// code, and expects back whenever control returns to the firmware: the
// interrupt flag and the PCI configuration address (port 0xCF8), which every
// agent on the processor shares.
struct ProcessorState {
  bool InterruptsEnabled = true;
  uint32_t ConfigAddress = 0;
};

// What code running in SMM is: an SMM load's entry point, which runs while
// boot services are there and may use them, or code the SMM core dispatches
// (an SMM notification, an SMI handler, the platform's own SMM code), which
// may call nothing outside SMRAM.
enum class SmmContext : uint8_t { ImageEntry, Dispatch };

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
  static Firmware *Active();  // NULL when none is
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
  SmmAccess *Access() { return Access_.get(); }
  LockBoxHandler *LockBox() { return LockBox_.get(); }
  PointerRegistryModel *Registry() { return Registry_.get(); }
  // Another driver installs the pointer registry; once per boot.
  PointerRegistryModel &InstallPointerRegistry();

  // The end of boot services: the ExitBootServices event group is signalled
  // once, with the memory map fixed while its notify functions run;
  // afterwards an image's call of a boot-time service is a defect.
  void ExitBootServices();
  bool BootServicesEnded() const { return BootServicesEnded_; }

  // Code runs in SMM only inside an SmmEntry.
  bool InSmm() const { return !SmmContexts_.empty(); }
  // What code in SMM reads and writes across SMRAM's edge.
  SmmBoundary &Boundary() { return Boundary_; }
  // An instruction's place, for findings: "OnSmmReadyToLock+0x4A of
  // DisplayPolicyDxe#2 (RVA 0x1C3A)"; the platform says how images name
  // their code.
  void SetCodeNames(std::function<std::string(uint64_t)> Name) { CodeNames_ = std::move(Name); }
  std::string DescribeCode(uint64_t Address) const;
  SmmContext InnermostSmmContext() const { return SmmContexts_.back(); }
  // SMRAM: the SMM pool arena and the images the SMM dispatcher loaded.
  bool IsSmram(uint64_t Address) const;
  void AddSmramImage(ImageNumber Image);
  // Memory the platform knows holds something: a live allocation or an image.
  bool IsReadable(uint64_t Address, uint64_t Length) const;
  // What a tool may read of memory a driver names: readable, and no byte of
  // it marked untouchable (in the sanitizer build an image's globals have
  // marked gaps between them).
  bool ToolMayRead(uint64_t Address, uint64_t Length) const;
  // An SMRAM address handed where code outside SMM can reach it. Where says
  // where it went; it is built only for an address that is in SMRAM.
  template <typename Describe>
  void CheckSmramExposure(uint64_t Value, Describe Where) {
    if (IsSmram(Value)) {
      RecordSmramExposure(Value, Where());
    }
  }
  uint64_t SmramIn(const VOID *Interface) const;  // 0 when nothing of it is in SMRAM
  void RecordSmramExposure(uint64_t Address, const std::string &Where);
  // Code in SMRAM handed to code outside SMM (a notify function, an
  // installed interface in SMRAM or whose words lead into an SMM image):
  // once SMM locks, the first call faults. A defect, where an SMRAM data
  // address alone is an exposure.
  template <typename Describe>
  void CheckSmramCode(uint64_t Value, Describe Where) {
    if (IsSmram(Value)) {
      RecordSmramCode(Value, Where());
    }
  }
  template <typename Describe>
  void CheckSmramInterface(const VOID *Interface, Describe Where) {
    const auto Address = reinterpret_cast<uint64_t>(Interface);
    if (IsSmram(Address)) {
      RecordSmramCode(Address, Where() + " is the");
    } else if (const uint64_t Code = SmramImageIn(Interface)) {
      RecordSmramCode(Code, Where() + " holds the");
    } else if (const uint64_t Data = SmramIn(Interface)) {
      RecordSmramExposure(Data, Where() + " holds the");
    }
  }
  bool IsSmramImage(uint64_t Address) const;
  // Any byte of the range in SMRAM; a range that wraps counts as reaching it.
  bool OverlapsSmram(uint64_t Address, uint64_t Length) const;
  std::vector<std::pair<uint64_t, uint64_t>> SmramImageRanges() const;  // (base, size) of each SMM image
  uint64_t SmramImageIn(const VOID *Interface) const;  // a word of its block that leads into an SMM image
  void RecordSmramCode(uint64_t Address, const std::string &Where);

  // Where loaded images lie, to tell which one made a call, and their names
  // for reports ("image #N" when none is given).
  void AddImageRange(ImageNumber Image, uint64_t Base, uint64_t Size, std::string Name = {});
  // The image is the firmware image run natively: its code in SMM is stepped
  // (SmmStepper) for the SMM boundary.
  void MarkNativeImage(ImageNumber Image);
  void RemoveImageRange(ImageNumber Image);
  ImageNumber ImageAt(uint64_t Address) const;
  // A native image's indirect jump out of its code, from From with
  // ReturnAddress on the stack: the service it reaches is charged to that
  // image, as the call it replaces would have been (the host image is built
  // without such tail calls; the firmware image is not).
  void NoteTailCall(uint64_t ReturnAddress, uint64_t From) { TailCall_ = {ReturnAddress, ImageAt(From)}; }
  // The image a service call with this return address comes from.
  ImageNumber CallerOf(uint64_t ReturnAddress);

  // Configuration-table changes made by the platform itself, outside a call.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table);
  void RefreshSystemTable();  // republishes the tables and the header CRC

  Findings Report() const;

  // Called as each service call begins, before the service acts, with the
  // call as the trace records it: a test sees what the caller hands over at
  // that moment.
  void ObserveCalls(std::function<void(const ServiceCall &)> Observer) { Observer_ = std::move(Observer); }

  // The innermost service call under way was made by code running in SMM.
  bool CallMadeInSmm() const { return !CallStack_.empty() && Trace_.At(CallStack_.back()).InSmm; }

  void RecordDefect(std::string What);
  void RecordDefect(ImageNumber Image, std::string What);

  // How the firmware reads the board's processor; without it (a firmware on
  // its own) no processor state is checked.
  void SetProcessor(std::function<ProcessorState()> Read) { ReadProcessor_ = std::move(Read); }
  // The image whose code runs now: the innermost ImageCall's, or
  // OutsideImages.
  ImageNumber RunningImage() const { return HandOvers_.empty() ? OutsideImages : HandOvers_.back().Image; }
  // Whose code runs now, as a watchdog on another thread samples it: an
  // image's (inside an ImageCall and not in a service it called), else the
  // platform's; and how many times that has changed, so that two samples
  // tell code that keeps calling services from code stuck in one place.
  struct CodeSample {
    bool InImageCall = false;  // an image's code has been called and has not returned
    bool ImageCode = false;
    uint64_t Changes = 0;
  };
  CodeSample SampleRunningCode() const {
    return {ImageCalls_.load(std::memory_order_relaxed) != 0, ImageCode_.load(std::memory_order_relaxed),
            CodeChanges_.load(std::memory_order_relaxed)};
  }
  // A hardware rule the code running now broke, recorded against its image
  // and the call into it, once per boot for each text.
  void RecordHardwareDefect(const std::string &What);
  const std::vector<SmmCallOut> &SmmCallOuts() const { return CallOuts_; }
  const std::vector<SmramExposure> &SmramExposures() const { return Exposures_; }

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
  friend class SmmEntry;
  friend class ImageCall;
  friend class SmmBoundary;
  // What a service call must find: a TPL the service allows, and the
  // processor as the firmware handed it to the code that runs now.
  void CheckCallRules(Service Id, bool InSmm);
  void NoteSmmCall(const ServiceCall &Call, size_t Index);
  // A firmware rule broken by the code running now, recorded once per boot.
  void RecordRuleOnce(Service Id, ImageNumber Image, std::string What);
  void ListHeldPointers(std::vector<HeldPointer> &Held) const;
  std::string ImageName(ImageNumber Image) const;  // "DisplayPolicyDxe#1", "the platform"
  std::string ImageNameAt(uint64_t Code) const;  // of the image, loaded or gone, that holds Code
  // "the 2nd AllocatePages call of DisplayPolicyDxe#1"; Call as Allocation::Call.
  std::string DescribeCall(uint64_t Call) const;
  Defect OverrunDefect(const MemoryServices::PageOverrun &Overrun) const;
  // Memory a loaded image's own words still point into lives on with it, as
  // the image keeps it for the rest of the boot.
  bool HeldByLoadedImage(const Allocation &Block) const;

  FirmwareConfig Config_;
  EFI_SYSTEM_TABLE System_{};
  EFI_BOOT_SERVICES Boot_{};
  EFI_RUNTIME_SERVICES Runtime_{};
  ServiceTrace Trace_;
  FaultPlan Faults_;
  std::vector<Defect> Defects_;
  std::vector<size_t> CallStack_;  // trace indices of the calls under way
  std::pair<uint64_t, ImageNumber> TailCall_{0, OutsideImages};  // the last tail call, until a service takes it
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
    bool Smram = false;
    bool Native = false;
  };
  std::vector<ImageRange> Images_;
  std::vector<ImageRange> Removed_;   // no longer attributed calls
  std::vector<ImageRange> Unloaded_;  // out of bounds to every held pointer
  std::vector<PointerHolders> Holders_;
  std::vector<ForbiddenTargets> Targets_;
  std::vector<std::string> Reported_;  // dangling references recorded so far, by holder and target
  std::vector<SmmContext> SmmContexts_;
  std::vector<SmmCallOut> CallOuts_;
  std::vector<SmramExposure> Exposures_;
  // The calls into images under way, innermost last.
  struct HandOver {
    ImageNumber Image = OutsideImages;
    std::function<std::string()> What;  // "the notify function of event #3"
    EFI_TPL Tpl = TPL_APPLICATION;
    std::optional<ProcessorState> Processor;
    bool WasImageCode = false;
  };
  std::vector<HandOver> HandOvers_;
  void SetImageCode(bool Running) {
    ImageCode_.store(Running, std::memory_order_relaxed);
    CodeChanges_.store(CodeChanges_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::atomic<bool> ImageCode_{false};
  std::atomic<uint64_t> CodeChanges_{0};
  std::atomic<uint32_t> ImageCalls_{0};
  std::function<ProcessorState()> ReadProcessor_;
  std::unordered_set<std::string> RulesRecorded_;
  // After the handle database: each uninstalls its protocol when it goes.
  std::unique_ptr<PcdDatabase> Pcd_;
  std::unique_ptr<SmmServices> Smm_;
  std::unique_ptr<SmmAccess> Access_;
  std::unique_ptr<SmmCommunication> Communication_;
  std::unique_ptr<LockBoxHandler> LockBox_;
  std::unique_ptr<PointerRegistryModel> Registry_;
  SmmBoundary Boundary_{*this};
  std::function<std::string(uint64_t)> CodeNames_;
  bool BootServicesEnded_ = false;
};

// Code of the platform or of an image running in SMM for as long as this
// lives: the SMM load's entry, an SMM notification, an SMI handler.
class SmmEntry {
 public:
  SmmEntry(Firmware &Fw, SmmContext Context) : Firmware_(Fw) {
    Firmware_.SmmContexts_.push_back(Context);
    Firmware_.Boundary_.Enter(this);
  }
  ~SmmEntry() {
    Firmware_.Boundary_.Leave();
    Firmware_.SmmContexts_.pop_back();
  }
  SmmEntry(const SmmEntry &) = delete;
  SmmEntry &operator=(const SmmEntry &) = delete;

 private:
  Firmware &Firmware_;
};

// A call from the firmware into an image's code for as long as this lives:
// its entry point, a notify function, an SMM notification or SMI handler, a
// PCD callback, or a protocol operation another driver calls. Code is the
// address called, which tells the image. When the call returns, the TPL, the
// interrupt flag and the PCI configuration address must be as they were when
// it began; each is a defect naming the call otherwise.
class ImageCall {
 public:
  ImageCall(Firmware &Fw, const void *Code, std::function<std::string()> What);
  ~ImageCall();
  ImageCall(const ImageCall &) = delete;
  ImageCall &operator=(const ImageCall &) = delete;

 private:
  Firmware &Firmware_;
  bool Stepped_ = false;
};

// Calls an image's protocol operation (Name: "GetVideoTable") as another
// driver does, inside an ImageCall.
template <typename Operation, typename... Arguments>
auto CallOperation(Firmware &Fw, const char *Name, Operation Function, Arguments... Values) {
  ImageCall Call(Fw, reinterpret_cast<const void *>(Function), [Name] { return std::string(Name); });
  return Function(Values...);
}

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
  bool WasImageCode_ = false;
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
