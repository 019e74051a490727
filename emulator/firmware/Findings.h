// What a boot revealed about the driver: calls that broke the firmware's
// rules, and memory left allocated at the end.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ServiceTrace.h"

#include <string>
#include <vector>

namespace emu {

struct Defect {
  Service Id;
  ImageNumber Caller;
  std::string What;
};

enum class AllocationKind { Pool, Pages };

struct Allocation {
  AllocationKind Kind = AllocationKind::Pool;
  uint64_t Address = 0;
  uint64_t Size = 0;  // bytes; pages × 4096 for page allocations
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  ImageNumber Owner = OutsideImages;  // the image that asked, or on whose behalf a service allocated
  uint64_t Sequence = 0;
  bool Live = true;
};

struct Findings {
  std::vector<Defect> Defects;
  std::vector<Allocation> Leaks;  // live, owned by an image, and not published to the platform
};

}  // namespace emu
