// What a board's firmware is made of: its boot mode and HOB list, the PCD
// database, and the SMM half.
#pragma once

#include "Pi/PiHob.h"
#include "firmware/LockBoxHandler.h"
#include "firmware/PcdDatabase.h"

#include <cstdint>
#include <optional>

namespace emu {

// The order of the platform's lock: OVMF's, where every image's DXE SMM
// ready-to-lock notification runs before SMM ready-to-lock is installed in
// SMM, or that of firmware whose own DXE SMM ready-to-lock notification,
// registered before any image's, enters SMM and installs it first.
enum class SmmLockOrder : uint8_t { DxeFirst, SmmFirst };

// The SMM half of a board: the SMM base protocol and system table,
// EFI_SMM_ACCESS2_PROTOCOL describing SMRAM (when Access is set), and, when
// Communication is set, EFI_SMM_COMMUNICATION_PROTOCOL with the LockBox
// handler behind it.
struct SmmConfig {
  bool Communication = true;
  bool Access = true;
  SmmLockOrder LockOrder = SmmLockOrder::DxeFirst;
  LockBoxConfig LockBox;
};

struct FirmwareConfig {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  bool HobList = true;  // publish the HOB list as a configuration table
  std::optional<PcdConfig> Pcd = PcdConfig{};  // none: a board without EFI_PCD_PROTOCOL
  std::optional<SmmConfig> Smm = SmmConfig{};  // none: a board without SMM
};

}  // namespace emu
