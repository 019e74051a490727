// What the rule files share: the boot being judged, the verdict being made,
// and how a call's answer reads.
#pragma once

#include "Guids.h"
#include "Judge.h"

#include <span>

namespace judge::rules {

class Context {
 public:
  Context(const Facts &Seen, Verdict &Out)
      : Seen(Seen), Platform(*Seen.Platform), Calls(Platform.Trace().Calls()), Board(Platform.Board()), Out_(Out) {}

  void Break(Rule Which, std::string What) const { Out_.Broken.push_back({Which, std::move(What)}); }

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
  emu::Platform &Platform;
  const std::vector<emu::ServiceCall> &Calls;
  const emu::BoardConfig &Board;

 private:
  Verdict &Out_;
};

// The firmware did what it was asked: no fault plan's answer, no error.
inline bool Done(const emu::ServiceCall &Call) { return !Call.Injected && !EFI_ERROR(Call.Status); }
// The firmware said no, or answered without doing the work.
inline bool Refused(const emu::ServiceCall &Call) { return Call.Injected || EFI_ERROR(Call.Status); }
// The firmware said it did the work and did not: what the driver cannot know.
inline bool Lied(const emu::ServiceCall &Call) { return Call.Injected && !EFI_ERROR(Call.Status); }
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
  bool ToldOutsideSmm = false;  // an SMM load whose probe of SMM the firmware refused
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
void JudgeLock(const Context &Boot);
void JudgeEvents(const Context &Boot);
void JudgeRegistry(const Context &Boot);

using emu::Hex;

}  // namespace judge::rules
