// A boot's service calls and hardware accesses as text that is the same on
// every run: addresses the platform handed out are named by the call that
// produced them (pool#2, event#1, handle#3), addresses in an image by its
// symbols, the platform's own records by what they are; runs of the same
// access (a wait loop) are folded. Phases the platform marked head their
// part of the boot. For golden-trace tests and the simulator.
#pragma once

#include "EmulatedBoot.h"

#include <string>

namespace emu {

std::string StableTrace(const EmulatedBoot &Platform);

}  // namespace emu
