// The steps of a simulated boot. A board file lists them by name (its
// `phases` key) in the order they run; each kind below says what it does,
// what must come before it, and who the simulator plays while it runs (the
// caller "platform" in the report).
//
// A new phase is one row of the table in Phases.cpp and one function that
// runs it; it then slots into any board's list by its name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dpdsim {

class Session;
struct PhaseRecord;

struct PhaseStep {
  std::string Kind;    // the name of a PhaseKind
  uint32_t Image = 0;  // from 1, for the phases of one image; 0 for the others
  std::string Name() const;  // "entry:1", "get-video-table"
};

struct PhaseKind {
  std::string_view Name;
  std::string_view Meaning;  // one line: what the phase does
  bool PerImage;             // written NAME:N for image N of the board's [[images]] (NAME alone is image 1)
  bool Once;                 // at most once in a boot (per image)
  std::string_view After;    // a phase (of the same image) that must run earlier, or none
  std::string_view Role;     // what the simulator plays when it calls a service in this phase
  void (*Run)(Session &Boot, const PhaseStep &Step, PhaseRecord &Record);
};

std::span<const PhaseKind> PhaseKinds();
const PhaseKind *FindPhaseKind(std::string_view Name);

// Each image loaded and started in turn, the graphics output driver's calls,
// a table-building image, the lock (its SMM step on a board with SMM), and
// ExitBootServices: what a boot of the driver is when a board file does not
// say.
std::vector<PhaseStep> DefaultPhases(size_t Images, bool Smm);

// Why the list cannot run (an unknown image, a phase before the one it
// needs, one repeated that runs once), with the index of the step at fault.
struct PhaseOrderError {
  size_t Index;
  std::string What;
};
std::optional<PhaseOrderError> CheckPhaseOrder(const std::vector<PhaseStep> &Steps, size_t Images);

}  // namespace dpdsim
