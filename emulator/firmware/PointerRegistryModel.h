// POINTER_REGISTRY_PROTOCOL as another driver produces it: four
// pointer-sized slots, of which the third keeps an address handed to it and
// the fourth gives one back. Every call is kept with its address; giving back
// an address the registry never got is a defect.
#pragma once

#include "Protocol/PointerRegistry.h"
#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <vector>

namespace emu {

class Firmware;

struct PointerRegistryCall {
  Service Id = Service::AddPointer;  // AddPointer or RemovePointer
  uint64_t Address = 0;
  ImageNumber Caller = OutsideImages;
  EFI_STATUS Status = EFI_SUCCESS;
};

class PointerRegistryModel {
 public:
  explicit PointerRegistryModel(Firmware &Fw);
  // Installs the protocol on a new handle; the notifications of it run now.
  void Install();
  ~PointerRegistryModel();
  PointerRegistryModel(const PointerRegistryModel &) = delete;
  PointerRegistryModel &operator=(const PointerRegistryModel &) = delete;

  POINTER_REGISTRY_PROTOCOL *Interface() { return &Protocol_; }
  const std::vector<PointerRegistryCall> &Calls() const { return Calls_; }
  // The addresses it keeps now, in the order they were handed over.
  const std::vector<uint64_t> &Held() const { return Held_; }

  EFI_STATUS Add(uint64_t Address, ImageNumber Caller);
  EFI_STATUS Remove(uint64_t Address, ImageNumber Caller);

 private:
  Firmware &Firmware_;
  POINTER_REGISTRY_PROTOCOL Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
  std::vector<PointerRegistryCall> Calls_;
  std::vector<uint64_t> Held_;
};

}  // namespace emu
