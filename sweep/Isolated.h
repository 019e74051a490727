// Each boot of the sweep in a child process of its own (sim/ChildProcess.h), so
// that a boot that crashes, trips a sanitizer or never ends is one row of
// the table rather than the end of the sweep.
#pragma once

#include "FaultSweep.h"

#include <functional>

namespace dpdsweep {

// Runs Work(0) .. Work(Count - 1), Parallel at a time, each in a child that
// Seconds of wall-clock time end; Done is called in the parent as each one
// ends, in any order.
void RunIsolated(size_t Count, const std::function<Json(size_t)> &Work, unsigned Parallel, unsigned Seconds,
                 const std::function<void(size_t, Outcome)> &Done);

}  // namespace dpdsweep
