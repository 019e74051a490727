// EFI_SMM_ACCESS2_PROTOCOL: the platform's description of SMRAM, a DXE
// protocol of boot time. GetCapabilities lists the SMM pool arena and each
// image the SMM dispatcher has loaded so far, each as a closed and allocated
// region; Open, Close and Lock are the platform's own and answer
// EFI_UNSUPPORTED to an image.
#pragma once

#include "Protocol/SmmAccess2.h"
#include "firmware/SmmAttack.h"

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
  // What GetCapabilities answers images: the map, or what code outside SMM
  // makes it answer.
  void SetAnswer(SmramMapAnswer Answer) { Answer_ = Answer; }
  SmramMapAnswer Answer() const { return Answer_; }

 private:
  Firmware &Firmware_;
  EFI_SMM_ACCESS2_PROTOCOL Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
  SmramMapAnswer Answer_ = SmramMapAnswer::Honest;
};

}  // namespace emu
