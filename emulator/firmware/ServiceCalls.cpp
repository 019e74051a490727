#include "firmware/ServiceCalls.h"

#include "Guids.h"
#include "firmware/Firmware.h"
#include "firmware/SmmStepper.h"
#include "firmware/TplRestrictions.h"

namespace emu {
namespace {

// How the processor differs from what the firmware handed over, each as
// "interrupts off; they were on", to be followed by when that was.
std::vector<std::string> ProcessorDifferences(const ProcessorState &Now, const ProcessorState &Then) {
  std::vector<std::string> Found;
  if (Now.InterruptsEnabled != Then.InterruptsEnabled) {
    Found.push_back(Now.InterruptsEnabled ? "interrupts on; they were off" : "interrupts off; they were on");
  }
  if (Now.ConfigAddress != Then.ConfigAddress) {
    Found.push_back("the PCI configuration address (port 0xCF8) at " + Hex(Now.ConfigAddress, 8) + "; it held " +
                    Hex(Then.ConfigAddress, 8));
  }
  return Found;
}

// What a service call must find: a TPL the service allows, and the
// processor as the firmware handed it to the code that runs now.
void CheckCallRules(Firmware &Fw, Service Id, bool InSmm) {
  CallsUnderWay &Calls = Fw.Calls();
  const ImageNumber Caller = Fw.Trace().At(Calls.InnermostService()).Caller;
  if (!InSmm) {
    const EFI_TPL Tpl = Fw.Events().CurrentTpl();
    if (const auto Restriction = TplRestrictionOf(Id); Restriction && Tpl > Restriction->Highest) {
      Fw.Log().RecordOnce(Id, Caller,
                          std::string(NameOf(Id)) + " called at " + TplName(Tpl) + ": " + Restriction->Rule);
    }
  }
  const CallsUnderWay::HandOver *Entered = Calls.InnermostImageCall();
  if (Entered == nullptr || !Calls.ReadsProcessor() || !Entered->Processor) {
    return;
  }
  for (const auto &Difference : ProcessorDifferences(Calls.ReadProcessor(), *Entered->Processor)) {
    Fw.Log().RecordOnce(Id, Caller,
                        std::string(NameOf(Id)) + " called with " + Difference + " when the firmware entered " +
                            Entered->What());
  }
}

// What an image's call in SMM tells the boundary: a value code outside SMM
// handed it, or a block of its own SMM pool it published.
void NoteSmmCall(Firmware &Fw, const ServiceCall &Call, size_t Index) {
  if (!IsSmmService(Call.Id) && Call.Output) {
    Fw.Boundary().NoteServiceOutput(*Call.Output, Index);
  }
  const bool Publishes = Call.Id == Service::PcdSet64 || Call.Id == Service::SmmInstallConfigurationTable;
  if (Publishes && !Call.Injected && !EFI_ERROR(Call.Status)) {
    const uint64_t Block = Call.Arguments[2];
    const Allocation *Published = Fw.Memory().Find(Block);
    if (Published != nullptr && Published->Kind == AllocationKind::SmramPool && Published->Owner == Call.Caller) {
      Fw.Boundary().NoteGenuineCopy(Block);
    }
  }
}

}  // namespace

SmmEntry::SmmEntry(Firmware &Fw, SmmContext Context) : Firmware_(Fw) {
  Firmware_.Calls().EnterSmm(Context);
  Firmware_.Boundary().Enter(this);
}

SmmEntry::~SmmEntry() {
  Firmware_.Boundary().Leave();
  Firmware_.Calls().LeaveSmm();
}

ImageCall::ImageCall(Firmware &Fw, const void *Code, std::function<std::string()> What) : Firmware_(Fw) {
  CallsUnderWay &Calls = Fw.Calls();
  CallsUnderWay::HandOver Entry;
  Entry.Image = Fw.Images().At(reinterpret_cast<uint64_t>(Code));
  Entry.What = std::move(What);
  Entry.Tpl = Fw.Events().CurrentTpl();
  if (Calls.ReadsProcessor()) {
    Entry.Processor = Calls.ReadProcessor();
  }
  Entry.WasImageCode = Calls.ImageCode();
  const ImageNumber Image = Entry.Image;
  Calls.EnterImage(std::move(Entry));
  Calls.SetImageCode(true);
  if (Fw.InSmm()) {
    Fw.Boundary().NoteImageEntry();
  }
  // Last, so that little of the firmware's own code is stepped on the way in.
  if (Fw.InSmm()) {
    for (const auto &Range : Fw.Images().Loaded()) {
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
  CallsUnderWay &Calls = Firmware_.Calls();
  CallsUnderWay::HandOver Entry = Calls.LeaveImage();
  Calls.SetImageCode(Entry.WasImageCode);
  const EFI_TPL Tpl = Firmware_.Events().CurrentTpl();
  if (Tpl != Entry.Tpl) {
    Firmware_.Log().RecordOnce(Service::Count, Entry.Image,
                               Entry.What() + " returned at " + TplName(Tpl) + ", entered at " + TplName(Entry.Tpl));
  }
  if (Entry.Processor && Calls.ReadsProcessor()) {
    for (const auto &Difference : ProcessorDifferences(Calls.ReadProcessor(), *Entry.Processor)) {
      Firmware_.Log().RecordOnce(Service::Count, Entry.Image,
                                 Entry.What() + " returned with " + Difference + " when it was entered");
    }
  }
}

ServiceCallScope::ServiceCallScope(Service Id, const void *ReturnAddress, std::initializer_list<uint64_t> Arguments,
                                   const EFI_GUID *Guid)
    : Firmware_(Firmware::Current()),
      Id_(Id),
      Caller_(Firmware_.Images().CallerOf(reinterpret_cast<uint64_t>(ReturnAddress))) {
  CallsUnderWay &Calls = Firmware_.Calls();
  ServiceCall Call;
  Call.Id = Id;
  Call.Caller = Caller_;
  Call.InSmm = Calls.InSmm();
  // SMM code that calls a service outside SMRAM runs code that anything
  // outside SMM may have replaced; the SMM core's dispatch of notifications
  // and handlers must not, and strict SMM stops it with a fault. Only an SMM
  // load's entry, during boot services, may.
  bool CallsOutOfSmram = false;
  if (Call.InSmm && Caller_ != OutsideImages && !IsSmmService(Id)) {
    Firmware_.Boundary().NoteCallOut();
    if (Calls.InnermostSmmContext() == SmmContext::ImageEntry) {
      Firmware_.CallOuts_.push_back({Id, Caller_});
    } else {
      CallsOutOfSmram = true;
    }
  }
  const bool AfterBootServices = Firmware_.BootServicesEnded() && Caller_ != OutsideImages && IsBootTimeService(Id);
  Call.Depth = static_cast<uint32_t>(Calls.ServiceDepth());
  size_t Index = 0;
  for (uint64_t Argument : Arguments) {
    if (Index < Call.Arguments.size()) {
      Call.Arguments[Index++] = Argument;
    }
  }
  if (Guid != nullptr) {
    Call.Guid = *Guid;
  }
  WasImageCode_ = Calls.ImageCode();
  Calls.SetImageCode(false);
  Injected_ = Firmware_.Faults().OnCall(Id, Caller_);
  Call.Injected = Injected_.has_value();
  Index_ = Firmware_.Trace().Begin(Call);
  Calls.BeginService(Index_);
  if (Firmware_.Observer_) {
    Firmware_.Observer_(Firmware_.Trace().At(Index_));
  }
  // The service is gone with boot services: what the call reads or writes
  // would belong to the operating system by now.
  if (AfterBootServices) {
    Firmware_.Log().Record(std::string(NameOf(Id)) + " called after ExitBootServices");
  }
  CheckCallRules(Firmware_, Id, Call.InSmm);
  if (CallsOutOfSmram) {
    Firmware_.Log().Record(std::string(NameOf(Id)) + " called from SMM outside the image's entry: a call out of SMRAM");
  }
}

void ServiceCallScope::Output(uint64_t Value) { Firmware_.Trace().At(Index_).Output = Value; }

void ServiceCallScope::HandleIn(uint64_t Value) { Firmware_.Trace().At(Index_).HandleIn = Value; }

void ServiceCallScope::Listed(const std::vector<EFI_HANDLE> &Handles) {
  std::vector<uint64_t> &Listed = Firmware_.Trace().At(Index_).Listed;
  for (EFI_HANDLE Handle : Handles) {
    Listed.push_back(AsArgument(Handle));
  }
}

EFI_STATUS ServiceCallScope::Finish(EFI_STATUS Status) {
  ServiceCall &Call = Firmware_.Trace().At(Index_);
  Call.Status = Status;
  Call.Finished = true;
  Call.EndTime = Firmware_.Trace().Now();
  Firmware_.Calls().EndService();
  Firmware_.Calls().SetImageCode(WasImageCode_);
  if (Call.InSmm && Call.Caller != OutsideImages) {
    NoteSmmCall(Firmware_, Call, Index_);
  }
  return Status;
}

}  // namespace emu
