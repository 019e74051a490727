// The report of a simulated boot, as one JSON document (docs/report.schema.json):
// the board, the verdict, the summary that leads the text report, the
// phases, and on request every service call and the folded hardware
// accesses. The text report (TextReport.h) prints the same document.
//
// Each summary item carries its values and "lines": the sentences the text
// report prints, each with its meaning on it. A new item is one row of the
// table in Report.cpp and a property of "summary" in the schema.
#pragma once

#include "Session.h"

#include <nlohmann/json.hpp>

namespace dpdsim {

using Json = nlohmann::ordered_json;

// A document as text. A path is any bytes, not always UTF-8: a byte that is
// not becomes U+FFFD rather than failing the report.
inline std::string JsonText(const Json &Document, int Indent = -1) {
  return Document.dump(Indent, ' ', false, Json::error_handler_t::replace);
}

struct ReportOptions {
  bool Detail = false;  // add "calls" and "accesses"
  // Host addresses by the names the boot gave them (StableNames.h), so that
  // two runs of one board give the same report.
  bool Stable = false;
};

Json BuildReport(Session &Boot, const ReportOptions &Options);

// What a boot of the driver with this report exits with: 1 when the
// emulator recorded a driver defect, else 0.
int ExitStatus(const Json &Report);

// The folded accesses [First, End) of the trace, as the report lists them.
Json FoldedAccesses(Session &Boot, size_t First, size_t End);

// The index of the phase a call or an access belongs to.
size_t PhaseOfCall(const Session &Boot, size_t Call);
size_t PhaseOfAccess(const Session &Boot, size_t Access);

// "DisplayPolicyDxe#1", or "platform (the graphics output driver)": who
// made a call, the simulator's own calls named by what it plays then.
std::string CallerName(Session &Boot, const emu::ServiceCall &Call, size_t Phase);

// The tool's version, for --version and the report.
const char *Version();

}  // namespace dpdsim
