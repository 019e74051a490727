// The fault sweep: for each scenario, a boot without faults lists every
// service call the driver makes (its entries, the graphics output driver's
// calls into it, every notification and phase); then one boot per call and
// per answer the firmware may give it (each status ServiceStatuses lists for
// the service, a warning, and a success without the work done), with that
// call failed; and for each of those, one boot per clean-up call that
// follows the failure (an uninstallation, a free, a CloseEvent, an unhooking,
// a removal from the registry) and per answer it may get, with both failed.
// Each boot is judged where it ran, by the rules every tool judges by
// (judge/Judge.h).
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
  // An example board's name, or a file of the sweep's own boards
  // (sweep/boards/*.toml): the boundaries no example board needs to show.
  std::string Board;
  std::string What;
  // Only the calls of the loads in SMRAM are failed: what the scenario adds
  // is an attack on the SMM load, and inside-smm fails the DXE load's.
  bool SmmCallsOnly = false;
};

// Outside SMM and inside, in both lock orders, a pointer registry there from
// the start and one that comes late, a TSC table published before the driver
// or not, each strap level, several volumes and the wanted table in each of
// three, a boot-script table with room for its terminator exactly, one byte
// short of it and one byte past it, a late SMM variable protocol, a chipset
// the driver does not know, the PMC's ACPI decode off; every one goes
// through the lock. A scenario is one row here.
const std::vector<Scenario> &Scenarios();
// The board of a scenario's Board: an example board, or one of the sweep's.
dpdsim::BoardFile ScenarioBoard(const std::string &Board);
std::string SweepBoardsDirectory();

// What a failed call is to the driver's entry, for the table's reader (the
// judge reads the firmware's answers themselves).
enum class CallRole {
  StartUp,        // a start-up routine's or a notification's: the entry succeeds all the same
  RecordPool,     // the record's pool: the entry answers EFI_OUT_OF_RESOURCES
  RecordInstall,  // the record's installation: not detected, the entry answers the signal's status
  SignalInstall,  // the boot signal's installation: the entry answers that status
  SmmProbe,       // an SMM load's probe of SMM: refused, the load takes itself to run outside SMM
  Later,          // a call after the entries (the graphics output driver's, a later phase)
};

// One service call a driver image made.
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
  bool CleanUp = false;     // it gives something back or takes it from the platform
};

struct Fault {
  emu::Service Id = emu::Service::Count;
  uint32_t Occurrence = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  emu::ImageNumber Image = emu::OutsideImages;
};

// One boot of the board with the faults armed, judged where it ran:
// {"passed", "why" (each broken rule), "result" (what the boot came to, in
// a few words), "calls", "entry_failures", "entries"}. "calls": without
// faults every call the driver images made, in order; with one, the
// clean-up calls that follow it in its phase; with more, none.
// "entry_failures": with one fault, the calls after it in its image's entry
// whose failure sends the entry to its tear-down (the record's pool, the
// boot signal's installation). "entries": each image's entry status, null
// for one that did not return. Driver: the image the board's images load
// (the host image by default).
Json RunBoard(const dpdsim::BoardFile &Board, const std::vector<Fault> &Injected,
              emu::DriverImage &Driver = emu::SelectedDriverImage());
std::vector<CallPoint> CallsOf(const Json &Boot, const char *Key = "calls");
// The entry status of the board's image Index (from 1), none when its
// entry did not return.
std::optional<EFI_STATUS> EntryStatusOf(const Json &Boot, size_t Index);

// What a boot came to: the child's answer, or what stopped it.
struct Outcome {
  std::optional<Json> Summary;
  std::string Stopped;  // "crashed: ...", "hung: ...", "error: ..."; empty when the boot ended
};

struct Verdict {
  bool Passed = true;
  std::vector<std::string> Why;  // each broken rule, or what stopped the boot
};
Verdict VerdictOf(const Outcome &Run);
// The result column: what the boot came to, in a few words.
std::string DescribeOutcome(const Outcome &Run);

// The answers a call of the service is failed with: the statuses listed for
// it, a warning when none is listed, and a success without the work done;
// none for a service that answers no status.
std::vector<EFI_STATUS> Answers(emu::Service Id);
// The clean-up calls that follow the call that failed, in the same phase.
std::vector<CallPoint> CleanUpsAfter(const std::vector<CallPoint> &Calls, const CallPoint &Failed);
// The calls after the one that failed, in its image's entry, whose failure
// sends the entry to its tear-down.
std::vector<CallPoint> EntryFailuresAfter(const std::vector<CallPoint> &Calls, const CallPoint &Failed);

// A second fault for a boot that failed one call: a clean-up call that
// follows the failure, with each answer it may get; or, after a refusal or
// a lie in a start-up routine, a call whose failure sends the entry to its
// tear-down, with the first error listed for it (its other answers each
// have a row of their own as a single fault), so that the first changes the
// path the tear-down takes.
struct SecondFault {
  CallPoint Point;
  EFI_STATUS Status = EFI_SUCCESS;
  bool TearDown = false;
};
// Those of the boot Boot (RunBoard's, with First failed alone).
std::vector<SecondFault> SecondFaults(const CallPoint &First, const Json &Boot);

std::string RoleName(CallRole Role);

}  // namespace dpdsweep
