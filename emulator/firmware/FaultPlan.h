// Service failures chosen by a test: the n-th call of a service (counted over
// the whole boot, whoever makes it) answers a chosen status and does nothing.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "firmware/Services.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

class FaultPlan {
 public:
  // Occurrence counts from 1.
  void Fail(Service Id, uint32_t Occurrence, EFI_STATUS Status);
  void Clear();

  // Counts the call and tells whether it must fail.
  std::optional<EFI_STATUS> OnCall(Service Id);
  uint32_t CallsOf(Service Id) const { return Counts_[static_cast<size_t>(Id)]; }

 private:
  struct Fault {
    Service Id;
    uint32_t Occurrence;
    EFI_STATUS Status;
  };
  std::vector<Fault> Faults_;
  std::array<uint32_t, ServiceCount> Counts_{};
};

}  // namespace emu
