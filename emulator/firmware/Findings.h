// What a boot revealed about the driver: calls that broke the firmware's
// rules, and memory left allocated at the end.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ServiceTrace.h"

#include <string>
#include <vector>

namespace emu {

enum class DefectKind : uint8_t {
  Rule,               // a call that broke a firmware rule
  DanglingReference,  // something the platform keeps points into memory that is gone
  PoolCorruption,     // bytes around a pool block were overwritten
};

struct Defect {
  Service Id;
  ImageNumber Caller;
  std::string What;
  DefectKind Kind = DefectKind::Rule;
  // A dangling reference: the pointer the platform keeps (or the record it was
  // found in); pool corruption: the block.
  uint64_t Subject = 0;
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
