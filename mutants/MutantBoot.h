// A driver image booted on each example board, as the simulator boots it,
// and what each boot showed: its stable trace (every service call and
// hardware access, addresses by the names the boot gave them) with the
// values of the report's summary (what each entry and operation answered,
// the record, the table handed over, the TSC table, the PMC, the saves), and
// the verdict of the rules every tool judges by.
#pragma once

#include "BoardFile.h"
#include "ChildProcess.h"
#include "Mutation.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace dpdmutants {

using Json = nlohmann::ordered_json;

// JSON as text, for a child's answer, a boot's summary and the results file.
// A mutant may leave any bytes where the report quotes them (a name, a
// string it wrote over): bytes that are no UTF-8 come out as U+FFFD, so the
// mutant still gets its outcome.
std::string JsonText(const Json &Value, int Indent = -1);

struct BoardBoot {
  std::string Board;
  std::string Shown;  // the stable trace, then the summary
  bool Passed = true;
  std::vector<std::string> Why;  // each broken rule
  double Processor = 0;          // seconds of processor time the boot and its judging took
};

// One boot of the board with the image. Sends what it is doing through
// Marker (when given) under "doing", "boot BOARD" then "judge BOARD", so
// that a crash names the part that crashed. With a Limit (seconds of processor time), a boot that
// takes more ends the process with SIGPROF: a mutant that loops, told
// apart from a slow one whatever else the machine runs.
BoardBoot BootBoard(const dpdsim::BoardFile &Board, emu::DriverImage &Image,
                    dpdsim::ChildChannel *Marker = nullptr, double Limit = 0);

// The first line where two boots' shown text differs (from 1), with the line
// of each; none when they are the same.
struct Difference {
  size_t Line = 0;
  std::string Was;
  std::string Now;
};
std::optional<Difference> FirstDifference(const std::string &Was, const std::string &Now);

// In a mutant's child: the mutant made from the unmutated image and booted
// on the boards in order, each compared with the unmutated image's boot;
// the boots stop at the first board whose verdict fails. The answer:
// {"refused": why the loader refused the mutant} or {"boards": [{"board",
// "same", "passed", "why", "line", "was", "now"}]}.
// Limits: each board's limit of processor time (none when empty).
Json BootMutant(const emu::NativeImageFile &Unmutated, const Mutation &Change,
                const std::vector<dpdsim::BoardFile> &Boards, const std::vector<std::string> &Baseline,
                dpdsim::ChildChannel *Marker, const std::vector<double> &Limits = {});

}  // namespace dpdmutants
