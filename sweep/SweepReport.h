// What dpd-sweep prints, within 100 columns: the verdict first, then the
// driver and the scenarios, one narrow row per boot, the details of each
// boot that failed (what it came to, the rules it broke, and the board
// entry and dpd-sim command that reproduce it alone), and last
// "N passed, N failed". Presentation only: the judge decides each verdict.
#pragma once

#include "FaultSweep.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dpdsweep {

struct SweepScenario {
  std::string Name;
  std::string Board;      // as given: an example board's name or a path
  std::string BoardPath;  // the file it was read from
  std::string What;
  bool NamesFiles = false;  // its paths are taken from its folder
  size_t Calls = 0;         // the driver's calls in the boot without faults
  size_t Failable = 0;      // of services that answer a status
};

struct SweepRow {
  size_t Scenario = 0;             // index into the scenarios
  std::optional<CallPoint> Point;  // none: the boot without faults
  EFI_STATUS Status = EFI_SUCCESS;
  // A second call failed after Point: the row (from 1) that failed Point
  // alone, the call, its status, and what it is (a clean-up that follows
  // Point's failure, or a call whose failure sends the entry to its
  // tear-down after Point's refusal or lie in a start-up routine).
  size_t After = 0;
  std::optional<CallPoint> Second;
  EFI_STATUS SecondStatus = EFI_SUCCESS;
  enum class Pair { CleanUp, TearDown } SecondIs = Pair::CleanUp;
  std::string Outcome;  // what the boot came to (DescribeOutcome)
  Verdict Judged;
};

struct SweepHeader {
  std::string Driver;     // the image's line: its file, kind and SHA-256
  std::string Simulator;  // how to run dpd-sim, with the sweep's --image if it had one
  bool FailuresOnly = false;
  // The signal that ended the sweep early ("SIGINT"), empty when it ran to
  // its end; then the rows are the boots that ended, of Planned so far.
  std::string Interrupted;
  int InterruptedStatus = 0;
  size_t Planned = 0;
};

void PrintSweep(std::ostream &Out, const SweepHeader &Header, const std::vector<SweepScenario> &Scenarios,
                const std::vector<SweepRow> &Rows);

// The [[faults]] entry with which a board fails the same call with the same
// status in dpd-sim, one key a line.
std::string FaultEntry(const CallPoint &Point, EFI_STATUS Status);
// The row's entries: its call's, and its second call's.
std::string FaultEntries(const SweepRow &Row);

}  // namespace dpdsweep
