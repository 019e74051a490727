// What an emulated board is made of. The default board is a normal boot on a
// board with an embedded controller, a HOB list, a series 9D4x PCH whose video
// strap reads low, a PCD database carrying the boot-script tokens, and SMM
// with the LockBox handler behind SMM communication.
#pragma once

#include "Pi/PiHob.h"
#include "firmware/Firmware.h"
#include "firmware/SmmAttack.h"
#include "machine/Clock.h"
#include "machine/Pch.h"
#include "machine/PmTimer.h"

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
  PchConfig Chipset;
  ClockConfig Clock;
  PmTimerConfig PmTimer;
  // The level of the board strap that tells the two board variants apart.
  bool VideoStrapHigh = false;
  // The PCD database (none: no EFI_PCD_PROTOCOL), and the SMM half of the
  // platform (none: no SMM at all).
  std::optional<PcdConfig> Pcd = PcdConfig{};
  std::optional<SmmConfig> Smm = SmmConfig{};
  // Other drivers' protocols there before the driver: the pointer registry,
  // and (inside SMM) the SMM variable protocol.
  bool PointerRegistry = false;
  bool SmmVariable = false;
  // The platform locked SMM before any image of the board runs, as it has
  // for a driver loaded from the shell: the SMM ready-to-lock protocol is
  // installed at start.
  bool SmmLocked = false;
  // Code outside SMM attacking the driver's SMM half (needs SMM).
  AttackerConfig Attacker;
};

// Where this board family wires its video strap: a pad of GPIO community 0xAE
// (group 3, pad 14; its first configuration register at offset 0x530).
inline constexpr PadSetting VideoStrapPad = {0xAE, 0x530, false};

}  // namespace emu
