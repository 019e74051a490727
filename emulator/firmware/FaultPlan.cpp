#include "firmware/FaultPlan.h"

#include "firmware/ServiceStatuses.h"

#include <stdexcept>

namespace emu {

void FaultPlan::Fail(Service Id, uint32_t Occurrence, EFI_STATUS Status, std::optional<ImageNumber> Caller) {
  if (Occurrence == 0) {
    throw std::invalid_argument("fault occurrences count from 1");
  }
  Faults_.push_back({Id, Occurrence, Status, Caller});
}

void FaultPlan::FailCall(uint32_t Occurrence, EFI_STATUS Status, std::optional<ImageNumber> Caller) {
  if (Occurrence == 0) {
    throw std::invalid_argument("fault occurrences count from 1");
  }
  Faults_.push_back({std::nullopt, Occurrence, Status, Caller});
}

void FaultPlan::Clear() {
  Faults_.clear();
  Counts_.fill(0);
  Total_ = 0;
  ByCaller_.clear();
}

uint32_t FaultPlan::CallsOf(Service Id, ImageNumber Caller) const {
  return Caller < ByCaller_.size() ? ByCaller_[Caller].Of[static_cast<size_t>(Id)] : 0;
}

std::optional<EFI_STATUS> FaultPlan::OnCall(Service Id, ImageNumber Caller) {
  const size_t Index = static_cast<size_t>(Id);
  const uint32_t Occurrence = ++Counts_[Index];
  const uint32_t Call = ++Total_;
  if (Caller >= ByCaller_.size()) {
    ByCaller_.resize(Caller + 1);
  }
  CallerCounts &Own = ByCaller_[Caller];
  const uint32_t OwnOccurrence = ++Own.Of[Index];
  const uint32_t OwnCall = ++Own.Total;
  // A service that answers no status (a PCD Get, RaiseTPL) cannot fail: it is
  // counted, and always does its work.
  if (!ReturnsStatus(Id)) {
    return std::nullopt;
  }
  for (const auto &Fault : Faults_) {
    if (Fault.Caller && *Fault.Caller != Caller) {
      continue;
    }
    if (Fault.Id) {
      if (*Fault.Id == Id && Fault.Occurrence == (Fault.Caller ? OwnOccurrence : Occurrence)) {
        return Fault.Status;
      }
    } else if (Fault.Occurrence == (Fault.Caller ? OwnCall : Call)) {
      return Fault.Status;
    }
  }
  return std::nullopt;
}

}  // namespace emu
