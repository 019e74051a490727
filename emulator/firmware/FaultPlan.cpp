#include "firmware/FaultPlan.h"

#include <stdexcept>

namespace emu {

void FaultPlan::Fail(Service Id, uint32_t Occurrence, EFI_STATUS Status) {
  if (Occurrence == 0) {
    throw std::invalid_argument("fault occurrences count from 1");
  }
  Faults_.push_back({Id, Occurrence, Status});
}

void FaultPlan::Clear() {
  Faults_.clear();
  Counts_.fill(0);
}

std::optional<EFI_STATUS> FaultPlan::OnCall(Service Id) {
  const uint32_t Occurrence = ++Counts_[static_cast<size_t>(Id)];
  for (const auto &Fault : Faults_) {
    if (Fault.Id == Id && Fault.Occurrence == Occurrence) {
      return Fault.Status;
    }
  }
  return std::nullopt;
}

}  // namespace emu
