// dpd-sim's time limit on a boot, kept by a thread of the child that boots
// it. When the time runs out, whose code was running decides what the
// parent reports: the driver is blamed only when its code ran, in one place
// or calling services again and again. The simulator's own code running on
// (setting up a board, one service, a phase of its own, the report) is the
// board's being more than the simulator can boot in that time.
#pragma once

#include "ChildProcess.h"
#include "firmware/Firmware.h"

namespace dpdsim {

// From two samples taken apart: the driver's code kept running.
bool DriverToBlame(const emu::Firmware::CodeSample &First, const emu::Firmware::CodeSample &Second);

class TimeLimit {
 public:
  // Ends the process with SIGALRM after Seconds, as alarm() would, having
  // sent whose code ran to the parent through Channel, for DriverHung.
  TimeLimit(unsigned Seconds, ChildChannel &Channel);
  ~TimeLimit() { Watch(nullptr); }
  TimeLimit(const TimeLimit &) = delete;
  TimeLimit &operator=(const TimeLimit &) = delete;

  // The platform whose code is watched, while it lives; none: the
  // simulator's own code runs.
  void Watch(const emu::Firmware *Firmware);

 private:
  static void Expire(unsigned Seconds, ChildChannel &Channel);
};

// In the parent: the child the time limit ended was running the driver's code.
bool DriverHung(const ChildEnd &End);

}  // namespace dpdsim
