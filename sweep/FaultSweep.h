// The fault sweep: for each scenario, a boot without faults lists every
// service call the driver makes (its entries, the graphics output driver's
// calls into it, every notification and phase); then one boot per call and
// per status the UEFI and PI specifications list for that service, with that
// one call failed. Each boot's outcome is the simulator's summary of it; the
// judge holds it against the outcome without faults and the rules below.
#pragma once

#include "BoardFile.h"
#include "Report.h"
#include "firmware/Services.h"
#include "loader/DriverImage.h"

#include <optional>
#include <string>
#include <vector>

namespace dpdsweep {

using dpdsim::Json;

struct Scenario {
  std::string Name;
  std::string Board;  // an example board's name
  std::string What;
};

// Outside SMM and inside, a pointer registry there from the start and one
// that comes late, a TSC table published before the driver or not, each
// strap level; every one goes through the lock.
const std::vector<Scenario> &Scenarios();

// What a failed call means to the driver's entry.
enum class CallRole {
  StartUp,        // a start-up routine's or a notification's: the entry succeeds all the same
  RecordPool,     // the record's pool: the entry answers EFI_OUT_OF_RESOURCES
  RecordInstall,  // the record's installation: not detected, the entry answers the signal's status
  SignalInstall,  // the boot signal's installation: the entry answers that status
  SmmProbe,       // an SMM load's probe of SMM (EFI_SMM_BASE2_PROTOCOL, InSmm): refused, the firmware tells the
                  // load it runs outside SMM, and what it then publishes from SMRAM is the firmware's doing
  Later,          // a call after the entries (the graphics output driver's, a later phase)
};

// One service call a driver image made in the boot without faults.
struct CallPoint {
  emu::ImageNumber Image = emu::OutsideImages;
  size_t ImageIndex = 0;  // from 1: the board's [[images]] entry
  std::string ImageName;
  emu::Service Id = emu::Service::Count;
  uint32_t Occurrence = 0;  // among this image's calls of the service, from 1
  // Among every caller's calls of the service, as a board's [[faults]]
  // entry counts: the same call in dpd-sim.
  uint32_t BootOccurrence = 0;
  std::string Phase;        // the phase it was made in
  CallRole Role = CallRole::Later;
};

struct Fault {
  emu::Service Id = emu::Service::Count;
  uint32_t Occurrence = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  emu::ImageNumber Image = emu::OutsideImages;
};

// One boot of the board, with the fault when one is given: the summary of
// the simulator's report, and the calls that the driver images made.
struct Boot {
  Json Summary;
  std::vector<CallPoint> Calls;
};
// Driver: the image the board's images load (the host image by default).
Boot RunBoard(const dpdsim::BoardFile &Board, const std::optional<Fault> &Injected,
              emu::DriverImage &Driver = emu::SelectedDriverImage());

// What a boot came to: the outcome, or what stopped it.
struct Outcome {
  std::optional<Json> Summary;
  std::string Stopped;  // "crashed: ...", "hung: ...", "error: ..."; empty when the boot ended
};

struct Verdict {
  bool Passed = true;
  std::vector<std::string> Why;  // each broken rule
};

// The rules: nothing stopped the boot; no driver defect (a firmware rule
// broken, a dangling reference, memory left that no refusal explains); each
// entry answers what the failed call's role gives and every other entry what
// it answered without faults; a record exactly when an entry succeeded whose
// record went in, and a boot signal of the boot mode for each entry that
// succeeded; every video table handed over is
// the one handed over without faults, and an error hands over none; a
// measured TSC frequency within 1 % of the board's clock; a locked record's
// table closed.
Verdict Judge(const CallPoint &Point, EFI_STATUS Status, const Json &Baseline, const Outcome &Run,
              const dpdsim::BoardFile &Board);

// The result column: what the boot came to, in a few words.
std::string DescribeOutcome(const Outcome &Run);
std::string RoleName(CallRole Role);

}  // namespace dpdsweep
