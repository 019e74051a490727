// The HOB list the PEI phase hands to DXE: the hand-off information HOB with
// the boot mode first, then whatever the board adds, then the end HOB.
#pragma once

#include "Pi/PiHob.h"

#include <cstdint>
#include <vector>

namespace emu {

class HobList {
 public:
  explicit HobList(EFI_BOOT_MODE BootMode);
  VOID *First() { return Storage_.data(); }
  const EFI_HOB_HANDOFF_INFO_TABLE &Handoff() const {
    return *reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Storage_.data());
  }

 private:
  std::vector<uint64_t> Storage_;  // 8-byte aligned, as HOBs must be
};

}  // namespace emu
