// Calls across the firmware's edge: a call from the firmware into an image's
// code, code running in SMM, and a service call under way. Each hands the
// firmware's state over and checks what comes back.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/CallsUnderWay.h"
#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace emu {

class Firmware;

// Code of the platform or of an image running in SMM for as long as this
// lives: the SMM load's entry, an SMM notification, an SMI handler.
class SmmEntry {
 public:
  SmmEntry(Firmware &Fw, SmmContext Context);
  ~SmmEntry();
  SmmEntry(const SmmEntry &) = delete;
  SmmEntry &operator=(const SmmEntry &) = delete;

 private:
  Firmware &Firmware_;
};

// A call from the firmware into an image's code for as long as this lives:
// its entry point, a notify function, an SMM notification or SMI handler, a
// PCD callback, or a protocol operation another driver calls. Code is the
// address called, which tells the image. When the call returns, the TPL, the
// interrupt flag and the PCI configuration address must be as they were when
// it began; each is a defect naming the call otherwise.
class ImageCall {
 public:
  ImageCall(Firmware &Fw, const void *Code, std::function<std::string()> What);
  ~ImageCall();
  ImageCall(const ImageCall &) = delete;
  ImageCall &operator=(const ImageCall &) = delete;

 private:
  Firmware &Firmware_;
  bool Stepped_ = false;
};

// Calls an image's protocol operation (Name: "GetVideoTable") as another
// driver does, inside an ImageCall.
template <typename Operation, typename... Arguments>
auto CallOperation(Firmware &Fw, const char *Name, Operation Function, Arguments... Values) {
  ImageCall Call(Fw, reinterpret_cast<const void *>(Function), [Name] { return std::string(Name); });
  return Function(Values...);
}

// One service call under way.
class ServiceCallScope {
 public:
  ServiceCallScope(Service Id, const void *ReturnAddress, std::initializer_list<uint64_t> Arguments,
                   const EFI_GUID *Guid = nullptr);
  Firmware &Fw() { return Firmware_; }
  Service Id() const { return Id_; }
  ImageNumber Caller() const { return Caller_; }
  std::optional<EFI_STATUS> Injected() const { return Injected_; }
  void Output(uint64_t Value);
  void HandleIn(uint64_t Value);
  void Listed(const std::vector<EFI_HANDLE> &Handles);
  EFI_STATUS Finish(EFI_STATUS Status);

 private:
  Firmware &Firmware_;
  Service Id_;
  size_t Index_;
  ImageNumber Caller_;
  std::optional<EFI_STATUS> Injected_;
  bool WasImageCode_ = false;
};

template <typename T>
uint64_t AsArgument(T Value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(Value);
  } else {
    return static_cast<uint64_t>(Value);
  }
}

}  // namespace emu
