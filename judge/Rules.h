// What the rule files share: the boot being judged, the verdict being made,
// and how a call's answer reads.
#pragma once

#include "Guids.h"
#include "Judge.h"

#include <functional>
#include <span>

namespace judge::rules {

class Context {
 public:
  Context(const Facts &Seen, Verdict &Out)
      : Seen(Seen), Platform(*Seen.Platform), Calls(Platform.Trace().Calls()), Board(Platform.Board()), Out_(Out) {}

  void Break(Rule Which, std::string What) const { Out_.Broken.push_back({Which, std::move(What)}); }
  void Excuse(Rule Which, std::string What, std::string Because) const {
    Out_.Excused.push_back({Which, std::move(What), std::move(Because)});
  }

  // The calls [First, End) of the trace that driver images made.
  template <typename Each>
  void ImageCalls(size_t First, size_t End, Each &&Visit) const {
    for (size_t Index = First; Index < End && Index < Calls.size(); Index++) {
      if (Calls[Index].Caller != emu::OutsideImages) {
        Visit(Calls[Index]);
      }
    }
  }

  const Facts &Seen;
  emu::EmulatedBoot &Platform;
  const std::vector<emu::ServiceCall> &Calls;
  const emu::BoardConfig &Board;

 private:
  Verdict &Out_;
};

// The firmware did what it was asked: no fault plan's answer, no error.
inline bool Done(const emu::ServiceCall &Call) { return !Call.Injected && !EFI_ERROR(Call.Status); }
// The firmware said no, or answered without doing the work.
inline bool Refused(const emu::ServiceCall &Call) { return Call.Injected || EFI_ERROR(Call.Status); }
// A call that produced what it was asked for (a buffer, an interface).
inline bool Gave(const emu::ServiceCall &Call) { return Done(Call) && Call.Output && *Call.Output != 0; }

// A call that takes something back (an uninstallation, CloseEvent, an
// unhooking, a removal from the registry) counts as done only when the
// firmware answers EFI_SUCCESS: anything else, a warning included, may have
// kept what it names. A removal that finds nothing counts as done.
inline bool SaidTakenBack(const emu::ServiceCall &Call) {
  return Call.Status == EFI_SUCCESS || (Call.Id == emu::Service::RemovePointer && Call.Status == EFI_NOT_FOUND);
}

bool NamesGuid(const emu::ServiceCall &Call, const EFI_GUID &Guid);

// A call the firmware refused or answered without the work, as a fault
// that excuses what it explains. A lookup that finds nothing is not one
// unless the fault plan answered it: the protocol is simply not there.
bool Faulted(const emu::ServiceCall &Call);
// The first call Image made in [First, End) that Faulted, among those
// Explains picks: the fault that excuses a shortfall. Refusal names it for
// the finding.
const emu::ServiceCall *FirstRefusal(const Context &Boot, size_t First, size_t End, emu::ImageNumber Image,
                                     const std::function<bool(const emu::ServiceCall &)> &Explains);
std::string Refusal(const emu::ServiceCall &Call);

// Whether an entry ran outside SMM: a DXE load, or an SMM load one of whose
// probes of SMM the firmware refused (which of its routines then took the
// paths outside SMM is not told).
bool OutsideSmm(const Context &Boot, const EntryFacts &Entry);
// Whether the entry failed, or gave up what it had set up: its driver entry
// failed and the tear-down ran, or the image is gone.
bool TornDown(const Context &Boot, const EntryFacts &Entry);
// A failed creator that kept its record and set token 0x30000 back to it,
// which the database would not take: the refused call, if so. Its record
// stays its own, its notification closing it at the lock, but no other
// image can find it.
const emu::ServiceCall *RefusedSetBack(const Context &Boot, const EntryFacts &Entry);
// The step of an entry, and whether a step of a kind ended before a call.
const StepFacts *StepOf(const Context &Boot, const EntryFacts &Entry);
bool StepBefore(const Context &Boot, StepKind Kind, size_t Call);

// What an entry's calls were, as the rules on its status and on what it
// publishes read them.
struct EntryCalls {
  const emu::ServiceCall *RecordPool = nullptr;     // the record's AllocatePool
  const emu::ServiceCall *RecordInstall = nullptr;  // its InstallProtocolInterface
  const emu::ServiceCall *SignalInstall = nullptr;  // the boot signal's
  const emu::ServiceCall *Uninstall = nullptr;      // the record's UninstallProtocolInterface
  // Calls that take something back which the firmware answered with anything
  // but a success: it may have kept what they name.
  std::vector<const emu::ServiceCall *> KeptBack;
  // The shared boot-script record's page the entry allocated.
  const emu::ServiceCall *RecordPage = nullptr;
  // An SMM load whose probe of SMM the firmware refused, and that no probe
  // told it runs inside SMM.
  bool ToldOutsideSmm = false;
};
EntryCalls ReadEntry(const Context &Boot, const EntryFacts &Entry);
// The SMM loads whose probe of SMM was refused: the firmware told them they
// run outside SMM.
std::vector<emu::ImageNumber> ToldOutsideSmm(const Context &Boot);

void JudgeFindings(const Context &Boot);
void JudgeEntries(const Context &Boot);
void JudgeVideoTables(const Context &Boot);
void JudgeOperations(const Context &Boot);
void JudgeTsc(const Context &Boot);
void JudgePmc(const Context &Boot);
void JudgeBootScript(const Context &Boot);
void JudgeLock(const Context &Boot);
void JudgeEvents(const Context &Boot);
void JudgeBindings(const Context &Boot);
void JudgeHardware(const Context &Boot);
void JudgeSmmCopy(const Context &Boot);

using emu::Hex;

}  // namespace judge::rules
