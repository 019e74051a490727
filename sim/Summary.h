// The summary that leads the report: what the driver left the platform
// with, one item per concern, each with its values and the lines the text
// report prints.
#pragma once

#include "Report.h"

#include <optional>
#include <string>
#include <string_view>

namespace dpdsim {

struct SummaryItem {
  std::string_view Key;    // the property of "summary" in the JSON report
  std::string_view Label;  // the text report's column
  Json (*Build)(Session &Boot);
};

std::span<const SummaryItem> SummaryItems();

Json BuildSummary(Session &Boot);
// The verdict on the driver: the judge's, on what the boot left.
Json BuildVerdict(Session &Boot);
// A boot that did not end: the phase it was in, and what stopped it
// ("crashed: Segmentation fault", "hung: no end within 120 s").
struct Crash {
  std::string Phase;
  std::string Stopped;
};

// The verdict on a boot that did not end, from what stopped it.
Json BuildVerdict(const Json &Summary, const Crash &Crashed);

}  // namespace dpdsim
