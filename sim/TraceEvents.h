// The boot as Chrome trace-event JSON, for Perfetto (ui.perfetto.dev) or
// chrome://tracing: one track of phases, one of service calls (nested as
// they nest), one of hardware accesses (repeated groups as one slice), all
// on the simulated clock.
#pragma once

#include "Report.h"

#include <string>

namespace dpdsim {

Json BuildTimeline(Session &Boot);
// Writes it; a file that cannot be written throws InputError naming it.
void WriteTimeline(const std::string &Path, Session &Boot);

}  // namespace dpdsim
