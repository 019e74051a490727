// The boot as Chrome trace-event JSON, for Perfetto (ui.perfetto.dev) or
// chrome://tracing: one track of phases, one of service calls (nested as
// they nest), one of hardware accesses (repeated groups as one slice), all
// on the simulated clock, each slice as long as the board's clock made it:
// a call its service call cost and what it ran, a port read and a PAUSE
// their costs. Stable: host addresses named as in a stable report.
#pragma once

#include "Report.h"

#include <string>

namespace dpdsim {

Json BuildTimeline(Session &Boot, bool Stable = false);
// Writes it; a file that cannot be written throws InputError naming it.
void WriteTimeline(const std::string &Path, Session &Boot, bool Stable = false);

}  // namespace dpdsim
