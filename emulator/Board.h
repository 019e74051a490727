// What an emulated board is made of. The default board is a normal boot on a
// board with an embedded controller and a HOB list.
#pragma once

#include "Pi/PiHob.h"

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

struct BoardConfig {
  std::string Name = "default";
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  bool HobList = true;
  // The embedded controller's status byte; no controller when empty.
  std::optional<uint8_t> EmbeddedControllerStatus = 0x00;
  bool InterruptsEnabled = true;  // the interrupt flag when the driver is entered
};

}  // namespace emu

#include <vector>

namespace emu {

// Boards an integrator can pick by name in the simulator and the tests.
std::optional<BoardConfig> BoardNamed(const std::string &Name);
std::vector<std::string> BoardNames();

}  // namespace emu
