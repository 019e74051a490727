// The report for a reader: the verdict and the summary first, then the
// phases, then on request every call and the folded accesses (all from the
// JSON report, so both say the same), or the whole trace one line each.
#pragma once

#include "Report.h"

#include <ostream>

namespace dpdsim {

// Quiet leaves out everything after the summary.
void PrintReport(std::ostream &Out, const Json &Report, bool Quiet);

// Every service call and hardware access in the order they happened, one a
// line, each with its phase, simulated time and meaning.
void PrintTrace(std::ostream &Out, Session &Boot);

}  // namespace dpdsim
