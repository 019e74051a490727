// EFI_SMM_ACCESS2_PROTOCOL: the platform's description of SMRAM, a DXE
// protocol of boot time. GetCapabilities lists the SMM pool arena and each
// image the SMM dispatcher has loaded so far, each as a closed and allocated
// region; Open, Close and Lock are the platform's own and answer
// EFI_UNSUPPORTED to an image.
#pragma once

#include "Protocol/SmmAccess2.h"

#include <vector>

namespace emu {

class Firmware;

class SmmAccess {
 public:
  explicit SmmAccess(Firmware &Fw);
  ~SmmAccess();
  SmmAccess(const SmmAccess &) = delete;
  SmmAccess &operator=(const SmmAccess &) = delete;

  EFI_SMM_ACCESS2_PROTOCOL *Interface() { return &Protocol_; }
  std::vector<EFI_SMRAM_DESCRIPTOR> Map() const;

 private:
  Firmware &Firmware_;
  EFI_SMM_ACCESS2_PROTOCOL Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace emu
