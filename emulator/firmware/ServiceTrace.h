// The record of every firmware service call made on the platform, in the
// order the calls began, with their arguments, main output and result.
#pragma once

#include "RecycledVector.h"
#include "Uefi/UefiBaseType.h"
#include "firmware/Services.h"
#include "machine/Clock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// Number of the loaded image whose code made a call; 0 for a call from
// outside every image (a test or the simulator playing another driver).
using ImageNumber = uint32_t;
inline constexpr ImageNumber OutsideImages = 0;

struct ServiceCall {
  Service Id = Service::Count;
  ImageNumber Caller = OutsideImages;
  uint32_t Depth = 0;  // calls made from a notify function nest inside the call that ran it
  std::array<uint64_t, MaxServiceArguments> Arguments{};
  std::optional<EFI_GUID> Guid;      // the call's GUID argument, as it read at the call
  std::optional<uint64_t> Output;    // the handle, buffer, event or interface the call produced
  std::optional<uint64_t> HandleIn;  // InstallProtocolInterface: *Handle as the caller passed it
  std::vector<uint64_t> Listed;      // the handles a search handed back
  EFI_STATUS Status = EFI_SUCCESS;
  bool Injected = false;  // the status came from the fault plan; the service did nothing
  bool InSmm = false;     // made while code ran in SMM
  bool Finished = false;
  uint64_t Stamp = 0;  // position among everything the driver did, taken when the call began
  // Simulated time when the call began and when it returned: the board's
  // service call cost, and what the notify functions it ran took.
  Femtoseconds Time = 0;
  Femtoseconds EndTime = 0;
};

class ServiceTrace {
 public:
  ServiceTrace();
  // The board clock that stamps each call with its simulated time, and
  // that each call advances by the board's service call cost; none leaves
  // the times at 0.
  void SetClock(Clock *Time) { Clock_ = Time; }
  Femtoseconds Now() const { return Clock_ != nullptr ? Clock_->Now() : 0; }

  size_t Begin(const ServiceCall &Call);
  ServiceCall &At(size_t Index) { return Calls_[Index]; }
  const ServiceCall &At(size_t Index) const { return Calls_[Index]; }
  const std::vector<ServiceCall> &Calls() const { return Calls_; }
  std::vector<ServiceCall> Of(Service Id) const;
  size_t Count(Service Id) const;
  std::vector<Service> Sequence() const;  // just the services, in order
  void Clear() { Calls_.clear(); }

  std::string Format(const ServiceCall &Call) const;

 private:
  RecycledVector<ServiceCall> Calls_;
  Clock *Clock_ = nullptr;
};

}  // namespace emu
