// Each boot of the sweep in a child process of its own (sim/ChildProcess.h), so
// that a boot that crashes, trips a sanitizer or never ends is one row of
// the table rather than the end of the sweep.
#pragma once

#include "ChildProcess.h"
#include "FaultSweep.h"

#include <functional>
#include <string>
#include <vector>

namespace dpdsweep {

class IsolatedBoots {
 public:
  // Makes what every boot of the process shares (the page arena, SMRAM, a
  // copy of Driver for each of MaxImages loads) and then the process that
  // forks each boot: no boot makes them again. Work runs in the program as it
  // is now, Parallel boots at a time, each ended as hung after Seconds.
  IsolatedBoots(std::function<Json(const std::string &Request)> Work, unsigned Parallel, unsigned Seconds,
                emu::DriverImage *Driver = nullptr, unsigned MaxImages = 0);

  // Work(Requests[I]) for each I, Done(I, its outcome) as each ends, in any
  // order. False when SIGINT or SIGTERM came: the boots that had not ended
  // get no Done.
  bool Run(const std::vector<std::string> &Requests, const std::function<void(size_t, Outcome)> &Done);
  // The signal that interrupted the boots, 0 when none did.
  int Interruption() const { return Runner_->Interruption(); }

 private:
  std::unique_ptr<dpdsim::IsolatedRunner> Runner_;
};

}  // namespace dpdsweep
