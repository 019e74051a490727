// The bindings to other drivers' protocols, as the load's code type and the
// board's protocols require them.
//
// The pointer registry converts each address it holds when the operating
// system maps the runtime memory: only an image loaded as runtime code may
// hand it one, never the load in SMRAM. An image of any other code type is
// gone by then, and the registry would write into memory the operating
// system owns. A runtime DXE load that stays hands it the address of its
// registry pointer, and, when the registry was there at its entry, that of
// its copy of the runtime services pointer; nothing else.
//
// The load in SMRAM binds the SMM variable protocol: at its entry when the
// protocol is there, otherwise through a notification that runs at each of
// the protocol's arrivals; and keeps what it found in a pointer variable of
// its own image, which holds it to the end of the boot.
#include "Guids.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PointerRegistry.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmVariable.h"
#include "Rules.h"
#include "firmware/PointerRegistryModel.h"

#include <algorithm>
#include <cstring>

namespace judge::rules {
namespace {

bool OnTheRegistrysWay(const emu::ServiceCall &Call) {
  return (Call.Id == emu::Service::HandleProtocol && NamesGuid(Call, EFI_LOADED_IMAGE_PROTOCOL_GUID)) ||
         (Call.Id == emu::Service::LocateProtocol && NamesGuid(Call, POINTER_REGISTRY_PROTOCOL_GUID)) ||
         Call.Id == emu::Service::AddPointer || Call.Id == emu::Service::CreateEvent ||
         Call.Id == emu::Service::RegisterProtocolNotify || Call.Id == emu::Service::SignalEvent;
}

bool InSmram(const Context &Boot, emu::ImageNumber Image) {
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Entry.Image == Image) {
      return !OutsideSmm(Boot, Entry);
    }
  }
  return false;
}

void JudgeRegistryCalls(const Context &Boot) {
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    if (Call.Id != emu::Service::AddPointer) {
      return;
    }
    const EFI_MEMORY_TYPE CodeType = Boot.Platform.Image(Call.Caller).Protocol().ImageCodeType;
    if (InSmram(Boot, Call.Caller)) {
      Boot.Break(Rule::Registry, Boot.Platform.Describe(Call.Caller) + ", the load in SMRAM, handed " +
                                     Hex(Call.Arguments[0]) + " to the pointer registry, which it never uses");
    } else if (CodeType != EfiRuntimeServicesCode) {
      Boot.Break(Rule::Registry, Boot.Platform.Describe(Call.Caller) + ", loaded as code of memory type " +
                                     std::to_string(CodeType) + ", handed " + Hex(Call.Arguments[0]) +
                                     " to the pointer registry, which only a runtime image may");
    }
  });
}

void JudgeRegistryBinding(const Context &Boot, const EntryFacts &Entry, emu::PointerRegistryModel &Registry) {
  emu::LoadedImage &Image = Boot.Platform.Image(Entry.Image);
  if (Entry.Smm || TornDown(Boot, Entry) || Image.Protocol().ImageCodeType != EfiRuntimeServicesCode) {
    return;
  }
  const std::string Name = Boot.Platform.Describe(Entry.Image);
  const bool AtEntry = Boot.Board.PointerRegistry || StepBefore(Boot, StepKind::InstallPointerRegistry, Entry.FirstCall);
  bool HoldsRegistry = false;
  bool HoldsServices = false;
  for (const emu::PointerRegistryCall &Call : Registry.Calls()) {
    const uint64_t Address = Call.Address;
    if (Call.Caller != Entry.Image || Call.Id != emu::Service::AddPointer || Call.Status != EFI_SUCCESS ||
        std::find(Registry.Held().begin(), Registry.Held().end(), Address) == Registry.Held().end()) {
      continue;
    }
    // Only what lies in the image is read: the address is the driver's word.
    const auto *Slot = reinterpret_cast<const uint8_t *>(Address);
    if (Address > UINT64_MAX - sizeof(uint64_t) || !Image.Contains(Slot) || !Image.Contains(Slot + sizeof(uint64_t) - 1) ||
        !Boot.Platform.Firmware().ToolMayRead(Address, sizeof(uint64_t))) {
      Boot.Break(Rule::Registry, Name + " handed the pointer registry " + Hex(Address) +
                                     ", which is no pointer variable of its image");
      continue;
    }
    uint64_t Value = 0;
    std::memcpy(&Value, Slot, sizeof(Value));
    if (Value == reinterpret_cast<uint64_t>(Registry.Interface())) {
      HoldsRegistry = true;
    } else if (Value == reinterpret_cast<uint64_t>(Boot.Platform.Firmware().System().RuntimeServices())) {
      HoldsServices = true;
    } else {
      Boot.Break(Rule::Registry, Name + " handed the pointer registry " + Hex(Address) + ", which holds " + Hex(Value) +
                                     ": neither its registry pointer nor its copy of the runtime services pointer");
    }
  }
  auto Missing = [&](const std::string &What) {
    const std::string Said = Name + ", a runtime image that stayed, has not handed the pointer registry " + What;
    if (const emu::ServiceCall *Refusing = FirstRefusal(Boot, 0, Boot.Calls.size(), Entry.Image, OnTheRegistrysWay)) {
      Boot.Excuse(Rule::Registry, Said, Refusal(*Refusing));
    } else {
      Boot.Break(Rule::Registry, Said);
    }
  };
  if (!HoldsRegistry) {
    Missing(std::string("the address of its registry pointer, where the registry is installed ") +
            (AtEntry ? "since before its entry" : "since after it"));
  }
  if (AtEntry && !HoldsServices) {
    Missing("the address of its runtime services copy, where the registry was there at its entry");
  } else if (!AtEntry && HoldsServices) {
    Boot.Break(Rule::Registry, Name + " handed the pointer registry its runtime services copy, where the registry "
                                      "came after its entry: only its registry pointer was due then");
  }
}

bool LocatesSmmVariable(const emu::ServiceCall &Call, emu::ImageNumber Image) {
  return Call.Caller == Image && Call.Id == emu::Service::SmmLocateProtocol && Done(Call) &&
         NamesGuid(Call, SMM_VARIABLE_PROTOCOL_GUID);
}

bool OnTheVariablesWay(const emu::ServiceCall &Call) {
  return (Call.Id == emu::Service::LocateProtocol && NamesGuid(Call, EFI_SMM_BASE2_PROTOCOL_GUID)) ||
         Call.Id == emu::Service::GetSmstLocation || Call.Id == emu::Service::SmmLocateProtocol ||
         Call.Id == emu::Service::SmmRegisterProtocolNotify;
}

// The interface the last successful lookup produced, where the lookup put it.
void JudgeSmmVariableKept(const Context &Boot, const EntryFacts &Entry) {
  const emu::ServiceCall *Last = nullptr;
  // Every lookup, found or not, names the one variable the image reads.
  std::optional<uint64_t> Into;
  bool Moved = false;
  Boot.ImageCalls(Entry.FirstCall, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    Last = LocatesSmmVariable(Call, Entry.Image) && Call.Output ? &Call : Last;
    if (Call.Caller == Entry.Image && Call.Id == emu::Service::SmmLocateProtocol &&
        NamesGuid(Call, SMM_VARIABLE_PROTOCOL_GUID)) {
      Moved |= Into && *Into != Call.Arguments[2];
      Into = Into.value_or(Call.Arguments[2]);
    }
  });
  if (Moved) {
    Boot.Break(Rule::Variables, Boot.Platform.Describe(Entry.Image) + " looked the SMM variable protocol up into "
                                    "more than one place, where one pointer variable of its own was due");
  }
  // The notification's registration is written where the driver keeps it,
  // which is not the variable the protocol goes into.
  Boot.ImageCalls(Entry.FirstCall, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    const uint64_t Registration = Call.Arguments[2];
    if (Into && Call.Caller == Entry.Image && Call.Id == emu::Service::SmmRegisterProtocolNotify &&
        NamesGuid(Call, SMM_VARIABLE_PROTOCOL_GUID) && Registration + sizeof(uint64_t) > *Into &&
        Registration < *Into + sizeof(uint64_t)) {
      Boot.Break(Rule::Variables, Boot.Platform.Describe(Entry.Image) + " had the registration of its SMM variable "
                                      "notification written at " + Hex(Registration) + ", over the variable it "
                                      "keeps the protocol in");
    }
  });
  if (Last == nullptr) {
    return;
  }
  emu::LoadedImage &Image = Boot.Platform.Image(Entry.Image);
  const std::string Name = Boot.Platform.Describe(Entry.Image);
  // Only what lies in the image is read: the address is the driver's word.
  const uint64_t Address = Last->Arguments[2];
  const auto *Slot = reinterpret_cast<const uint8_t *>(Address);
  if (Address > UINT64_MAX - sizeof(uint64_t) || !Image.Contains(Slot) || !Image.Contains(Slot + sizeof(uint64_t) - 1)) {
    Boot.Break(Rule::Variables, Name + " had the SMM variable protocol written to " + Hex(Address) +
                                    ", which is no pointer variable of its image: it keeps nothing of what it found");
    return;
  }
  uint64_t Value = 0;
  std::memcpy(&Value, Slot, sizeof(Value));
  if (Value != *Last->Output) {
    Boot.Break(Rule::Variables, Name + "'s pointer variable at " + Hex(Address) + " holds " + Hex(Value) +
                                    " at the end of the boot, where the SMM variable protocol it found (" +
                                    Hex(*Last->Output) + ") was due to stay");
  }
}

void JudgeSmmVariables(const Context &Boot, const EntryFacts &Entry) {
  if (!Entry.Smm || OutsideSmm(Boot, Entry) || TornDown(Boot, Entry)) {
    return;
  }
  const std::string Name = Boot.Platform.Describe(Entry.Image);
  const bool There = Boot.Board.SmmVariable || StepBefore(Boot, StepKind::InstallSmmVariable, Entry.FirstCall);
  bool Located = false;
  bool Registered = false;
  Boot.ImageCalls(Entry.FirstCall, Entry.EndCall, [&](const emu::ServiceCall &Call) {
    Located |= LocatesSmmVariable(Call, Entry.Image);
    Registered |= Call.Caller == Entry.Image && Call.Id == emu::Service::SmmRegisterProtocolNotify && Done(Call) &&
                  Call.Arguments[1] != 0 && NamesGuid(Call, SMM_VARIABLE_PROTOCOL_GUID);
  });
  auto Short = [&](size_t First, size_t End, const std::string &What) {
    if (const emu::ServiceCall *Refusing = FirstRefusal(Boot, First, End, Entry.Image, OnTheVariablesWay)) {
      Boot.Excuse(Rule::Variables, What, Refusal(*Refusing));
    } else {
      Boot.Break(Rule::Variables, What);
    }
  };
  if (There && !Located) {
    Short(Entry.FirstCall, Entry.EndCall,
          Name + ", the load in SMRAM, did not locate the SMM variable protocol at its entry, where the protocol was "
                 "there");
  } else if (!There && !Located && !Registered) {
    Short(Entry.FirstCall, Entry.EndCall,
          Name + ", the load in SMRAM, neither located the SMM variable protocol nor registered for its arrival, "
                 "where the protocol was not there yet");
  }
  JudgeSmmVariableKept(Boot, Entry);
  if (!Registered) {
    return;
  }
  for (const auto &Step : Boot.Seen.Steps) {
    if (Step.Kind != StepKind::InstallSmmVariable || Step.FirstCall < Entry.EndCall) {
      continue;
    }
    bool Again = false;
    Boot.ImageCalls(Step.FirstCall, Step.EndCall,
                    [&](const emu::ServiceCall &Call) { Again |= LocatesSmmVariable(Call, Entry.Image); });
    if (!Again) {
      Short(Step.FirstCall, Step.EndCall,
            Name + "'s notification for the SMM variable protocol did not locate it at its arrival, where each "
                   "arrival runs it");
    }
  }
}

}  // namespace

void JudgeBindings(const Context &Boot) {
  JudgeRegistryCalls(Boot);
  emu::PointerRegistryModel *Registry = Boot.Platform.Firmware().Models().Registry();
  for (const auto &Entry : Boot.Seen.Entries) {
    if (Registry != nullptr) {
      JudgeRegistryBinding(Boot, Entry, *Registry);
    }
    JudgeSmmVariables(Boot, Entry);
  }
}

}  // namespace judge::rules
