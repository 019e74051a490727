// The shipped bytes against the host build: each input booted on the host
// image and on the firmware image run natively, every service call (by the
// names that are the same on every run), hardware access, finding and the
// judge's verdict compared in the order they happened.
#pragma once

#include "BootInput.h"
#include "loader/DriverImage.h"

#include <string>

namespace dpdfuzz {

// The firmware image the comparison boots: the one DPD_DRIVER_IMAGE names,
// else this build's DisplayPolicyDxe.efi.
emu::DriverImage &DifferentialImage();

// The first thing the two boots did differently, with what led to it; empty
// when they did the same.
std::string FirstDifference(const BootScenario &Scenario, emu::DriverImage &Native);

}  // namespace dpdfuzz
