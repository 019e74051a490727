// Service failures chosen by a test: a call answers a chosen status and does
// nothing. The failing call is the n-th call of one service, or the n-th call
// of any service, counted over the whole boot or over one image's calls only.
// ListedStatuses (ServiceStatuses.h) gives what each service may answer.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "firmware/ServiceTrace.h"
#include "firmware/Services.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

class FaultPlan {
 public:
  // Occurrences count from 1: the Occurrence-th call of the service, by
  // Caller when one is given, by anyone otherwise.
  void Fail(Service Id, uint32_t Occurrence, EFI_STATUS Status, std::optional<ImageNumber> Caller = std::nullopt);
  // The Occurrence-th service call, whichever service it is.
  void FailCall(uint32_t Occurrence, EFI_STATUS Status, std::optional<ImageNumber> Caller = std::nullopt);
  void Clear();

  // Counts the call and tells whether it must fail.
  std::optional<EFI_STATUS> OnCall(Service Id, ImageNumber Caller);
  uint32_t CallsOf(Service Id) const { return Counts_[static_cast<size_t>(Id)]; }
  uint32_t CallsOf(Service Id, ImageNumber Caller) const;
  uint32_t Calls() const { return Total_; }

 private:
  struct Fault {
    std::optional<Service> Id;  // any service when empty
    uint32_t Occurrence;
    EFI_STATUS Status;
    std::optional<ImageNumber> Caller;
  };
  struct CallerCounts {
    std::array<uint32_t, ServiceCount> Of{};
    uint32_t Total = 0;
  };
  std::vector<Fault> Faults_;
  std::array<uint32_t, ServiceCount> Counts_{};
  uint32_t Total_ = 0;
  std::vector<CallerCounts> ByCaller_;  // by image number
};

}  // namespace emu
