#include "Summary.h"

#include "Judge.h"
#include "summary/SummaryItems.h"

namespace dpdsim {
namespace {

// The summary, in the order the text report prints it: the findings first,
// beside the verdict they make.
constexpr SummaryItem Items[] = {
    {"findings", "Findings", FindingsSummary},
    {"entry", "Entry", EntrySummary},
    {"record", "Record", RecordSummary},
    {"signal", "Signal", SignalSummary},
    {"video_table", "Video table", VideoTableSummary},
    {"tsc", "TSC", TscSummary},
    {"pmc", "PMC", PmcSummary},
    {"boot_script", "Boot script", BootScriptSummary},
    {"lockbox", "LockBox", LockBoxSummary},
    {"pointers", "Pointers", PointersSummary},
    {"events_open", "Events open", EventsSummary},
};

}  // namespace

std::span<const SummaryItem> SummaryItems() { return Items; }

Json BuildSummary(Session &Boot) {
  Json Summary;
  for (const auto &Item : Items) {
    Summary[std::string(Item.Key)] = Item.Build(Boot);
  }
  return Summary;
}

Json BuildVerdict(Session &Boot) {
  const judge::Verdict Judged = judge::Judge(Boot.Watch().Finish());
  Json Verdict;
  Verdict["driver_defects"] = Judged.Broken.size();
  Verdict["exit_status"] = Judged.Passed() ? 0 : 1;
  Verdict["line"] = Judged.Passed() ? std::string("no driver defect (exit status 0)")
                                    : "DRIVER DEFECT: " + std::to_string(Judged.Broken.size()) +
                                          " rule(s) broken (exit status 1)";
  Verdict["broken"] = Json::array();
  for (const auto &Each : Judged.Broken) {
    Verdict["broken"].push_back({{"rule", std::string(judge::RuleName(Each.Which))}, {"what", Each.What}});
  }
  Verdict["excused"] = Json::array();
  for (const auto &Each : Judged.Excused) {
    Verdict["excused"].push_back(
        {{"rule", std::string(judge::RuleName(Each.Which))}, {"what", Each.What}, {"because", Each.Because}});
  }
  // What the verdict rests on, and what it does not reach.
  Json Rules = Json::array();
  std::string Names;
  for (const judge::Rule Each : judge::AllRules) {
    Rules.push_back(std::string(judge::RuleName(Each)));
    Names += (Names.empty() ? "" : ", ") + std::string(judge::RuleName(Each));
  }
  Verdict["covers"] = {
      {"rules", Rules},
      {"line", "the judge's " + std::to_string(Rules.size()) + " rules, each of what the driver must do and must not (" +
                   Names +
                   "), on this board's phases and the firmware's answers to this boot's calls; not judged: other "
                   "boards, answers and orders of steps (dpd-sweep and the boot fuzzer try those), and what the "
                   "emulated platform leaves out (timing on hardware, other processors, S3 resume itself)"}};
  return Verdict;
}

Json BuildVerdict(const Json &Summary, const Crash &Crashed) {
  Json Verdict;
  Verdict["driver_defects"] = Summary.is_object() ? Summary["findings"]["driver_defects"].get<uint64_t>() : 0;
  if (Crashed.Stopped.starts_with("judge ")) {
    // What stopped is dpd-sim's own judging of what the boot left: no
    // verdict on the driver, and none of its fault.
    const std::string How = Crashed.Stopped.starts_with("judge crashed: ") ? Crashed.Stopped.substr(15)
                                                                           : Crashed.Stopped.substr(6);
    Verdict["exit_status"] = 3;
    Verdict["line"] = "JUDGE CRASHED after phase " + Crashed.Phase + " (" + How +
                      "): a fault of dpd-sim's judge or report, not of the driver; no verdict on the driver (exit "
                      "status 3)";
    Verdict["crashed"] = {{"phase", Crashed.Phase}, {"stopped", Crashed.Stopped}};
    return Verdict;
  }
  Verdict["exit_status"] = 1;
  const std::string How = Crashed.Stopped.starts_with("crashed: ") ? Crashed.Stopped.substr(9) : Crashed.Stopped;
  Verdict["line"] = "DRIVER CRASHED in phase " + Crashed.Phase + " (" + How +
                    "); the report holds the phases before it (exit status 1)";
  Verdict["crashed"] = {{"phase", Crashed.Phase}, {"stopped", Crashed.Stopped}};
  return Verdict;
}

}  // namespace dpdsim
