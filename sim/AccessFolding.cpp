#include "AccessFolding.h"

namespace dpdsim {

bool SameAccess(const emu::Access &First, const emu::Access &Second) {
  if (First.Kind != Second.Kind || First.Width != Second.Width || First.Address != Second.Address ||
      First.InterruptsEnabled != Second.InterruptsEnabled) {
    return false;
  }
  // A write is the same only with the same value; a read may find another.
  return First.Kind != emu::AccessKind::PortWrite || First.Value == Second.Value;
}

std::vector<AccessRun> FoldAccesses(std::span<const emu::Access> Accesses, size_t MaxPeriod, size_t MinRepeats) {
  std::vector<AccessRun> Runs;
  const size_t Count = Accesses.size();
  size_t At = 0;
  while (At < Count) {
    AccessRun Best{At, 1, 1};
    for (size_t Period = 1; Period <= MaxPeriod && At + Period * 2 <= Count; Period++) {
      size_t Repeats = 1;
      for (;;) {
        const size_t Next = At + Repeats * Period;
        if (Next + Period > Count) {
          break;
        }
        bool Same = true;
        for (size_t Offset = 0; Offset < Period && Same; Offset++) {
          Same = SameAccess(Accesses[At + Offset], Accesses[Next + Offset]);
        }
        if (!Same) {
          break;
        }
        Repeats++;
      }
      if (Repeats >= MinRepeats && Period * Repeats > Best.Period * Best.Repeats) {
        Best = {At, Period, Repeats};
      }
    }
    Runs.push_back(Best);
    At = Best.End();
  }
  return Runs;
}

}  // namespace dpdsim
