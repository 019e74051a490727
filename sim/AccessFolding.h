// Folds the long runs of a hardware trace: a group of up to a few accesses
// repeated back to back (a PM timer read and a PAUSE, thousands of times)
// becomes one run with its count. Accesses count as the same when they
// differ at most in the value a read returned.
#pragma once

#include "machine/AccessTrace.h"

#include <cstddef>
#include <span>
#include <vector>

namespace dpdsim {

struct AccessRun {
  size_t First = 0;    // index of the run's first access
  size_t Period = 1;   // accesses in the repeated group
  size_t Repeats = 1;  // times the group comes
  size_t End() const { return First + Period * Repeats; }
};

bool SameAccess(const emu::Access &First, const emu::Access &Second);

// Runs that together cover every access once, in order. A group folds when
// it comes at least MinRepeats times; of the groups that fold at a place,
// the one covering most accesses wins, the shorter on a tie.
std::vector<AccessRun> FoldAccesses(std::span<const emu::Access> Accesses, size_t MaxPeriod = 4,
                                    size_t MinRepeats = 3);

}  // namespace dpdsim
