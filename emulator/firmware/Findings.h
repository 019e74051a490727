// What a boot revealed about the driver: calls that broke the firmware's
// rules, and memory left allocated at the end.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ServiceTrace.h"

#include <optional>
#include <string>
#include <vector>

namespace emu {

enum class DefectKind : uint8_t {
  Rule,               // a call that broke a firmware rule
  DanglingReference,  // something the platform keeps points into memory that is gone
  PoolCorruption,     // bytes around a pool block were overwritten
  PageOverrun,        // a guard page beside an allocation's pages was touched
};

struct Defect {
  Service Id;
  ImageNumber Caller;
  std::string What;
  DefectKind Kind = DefectKind::Rule;
  // A dangling reference: the pointer the platform keeps (or the record it was
  // found in); pool corruption and page overruns: the block.
  uint64_t Subject = 0;
};

enum class AllocationKind { Pool, Pages, SmramPool };

struct Allocation {
  AllocationKind Kind = AllocationKind::Pool;
  uint64_t Address = 0;
  uint64_t Size = 0;  // bytes; pages × 4096 for page allocations
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  ImageNumber Owner = OutsideImages;  // the image that asked, or on whose behalf a service allocated
  uint64_t Sequence = 0;
  bool Live = true;
  // 1 + the trace index of the service call that allocated it; 0 for the
  // platform's own allocations outside a call.
  uint64_t Call = 0;
};

// Not defects but worth an engineer's eye: code running in SMM that calls a
// service outside SMRAM, and SMRAM addresses left where code outside SMM can
// reach them.
struct SmmCallOut {
  Service Id;
  ImageNumber Caller;
};

struct SmramExposure {
  Service Id;  // Service::Count when found outside a call
  ImageNumber Caller;
  std::string What;
};

// A boot-services event of an image still open when boot services ended:
// its notify function and anything registered on it are gone with them.
struct OpenEvent {
  ImageNumber Owner = OutsideImages;
  uint32_t Type = 0;
  uint64_t Function = 0;
  std::optional<EFI_GUID> Group;
  bool ProtocolNotification = false;  // registered with RegisterProtocolNotify
};

struct Findings {
  std::vector<Defect> Defects;
  // Live, owned by an image, not published to the platform and not pointed at
  // by a loaded image.
  std::vector<Allocation> Leaks;
  std::vector<SmmCallOut> SmmCallOuts;
  std::vector<SmramExposure> SmramExposures;
  std::vector<OpenEvent> OpenAtExitBootServices;
};

}  // namespace emu
