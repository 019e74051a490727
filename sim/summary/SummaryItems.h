// The summary's items, one file each in sim/summary/; Summary.cpp lists them
// in the order the report prints them.
#pragma once

#include "Report.h"

namespace dpdsim {

Json FindingsSummary(Session &Boot);
Json EntrySummary(Session &Boot);
Json RecordSummary(Session &Boot);
Json SignalSummary(Session &Boot);
Json VideoTableSummary(Session &Boot);
Json TscSummary(Session &Boot);
Json PmcSummary(Session &Boot);
Json BootScriptSummary(Session &Boot);
// Every LockBox message, its sender and its answer, and what the handler
// holds (S3Summary.cpp, beside what S3 resume finds).
Json LockBoxSummary(Session &Boot);
Json PointersSummary(Session &Boot);
Json EventsSummary(Session &Boot);

}  // namespace dpdsim
