// The report for a reader, within 100 columns: the verdict and the findings
// first (with the board's warnings and its fault plan), then the summary,
// the board and the driver, then the phases, then on request every call and
// the folded accesses (all from the JSON report, so both say the same), or
// the whole trace one line each. Sentences longer than a line wrap at
// spaces; the listings of calls, accesses and the trace keep one a line.
#pragma once

#include "Report.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dpdsim {

inline constexpr size_t ReportColumns = 100;

// Quiet leaves out the phases and everything after them.
void PrintReport(std::ostream &Out, const Json &Report, bool Quiet);

// Every service call and hardware access in the order they happened, one a
// line, each with its phase, simulated time and meaning; Stable names host
// addresses as the stable report does.
void PrintTrace(std::ostream &Out, Session &Boot, bool Stable);

// Text broken at spaces into lines: the first starts after Lead, the others
// after Indent columns of spaces; none is wider than Width columns unless a
// single word is. Columns count characters, not bytes. Control characters
// are shown as escapes (fv::Printable).
std::vector<std::string> WrapText(std::string_view Lead, std::string_view Text, size_t Indent,
                                  size_t Width = ReportColumns);
size_t Columns(std::string_view Text);

}  // namespace dpdsim
