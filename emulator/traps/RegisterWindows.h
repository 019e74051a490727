// The register windows at their physical addresses in the host process,
// reserved without access: a native image's load or store there faults, and
// the trap layer carries it out on the machine model, where the host image's
// MmioRead* reach the same windows through its instruction hooks.
#pragma once

#include "machine/Machine.h"

namespace emu::traps {

// Once per range and process. Throws std::runtime_error when a range is
// already mapped with access (something else of the process lives there).
void ReserveRegisterWindows(const Machine &Board);

}  // namespace emu::traps
