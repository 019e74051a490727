#include "machine/IoSpace.h"

#include <algorithm>

namespace emu {

size_t IoSpace::Claim(PortDevice Device) {
  CachedPort_ = -1;
  Devices_.push_back({NextId_, std::move(Device)});
  return NextId_++;
}

void IoSpace::Release(size_t Claim) {
  CachedPort_ = -1;
  Devices_.remove_if([Claim](const Entry &Candidate) { return Candidate.Id == Claim; });
}

const PortDevice *IoSpace::Claimant(uint16_t Port) const {
  if (CachedPort_ == Port) {
    return CachedDevice_;
  }
  // The most recent claim wins, as a newly enabled decoder takes the cycle.
  const PortDevice *Found = nullptr;
  for (auto Entry = Devices_.rbegin(); Entry != Devices_.rend(); ++Entry) {
    if (Port >= Entry->Device.First && Port <= Entry->Device.Last) {
      Found = &Entry->Device;
      break;
    }
  }
  CachedPort_ = Port;
  CachedDevice_ = Found;
  return Found;
}

uint32_t IoSpace::Lookup(uint16_t Port, uint8_t Width) {
  const uint32_t AllOnes = Width == 4 ? 0xFFFFFFFFU : (1U << (Width * 8)) - 1;
  const PortDevice *Device = Claimant(Port);
  if (Device != nullptr && Device->Poll != nullptr) {
    return Device->Poll(Device->Polled, Port, Width) & AllOnes;
  }
  if (Device == nullptr || !Device->Read) {
    return AllOnes;
  }
  return Device->Read(Port, Width) & AllOnes;
}

void IoSpace::Write(uint16_t Port, uint8_t Width, uint32_t Value) {
  const PortDevice *Device = Claimant(Port);
  if (Device != nullptr && Device->Write) {
    Device->Write(Port, Width, Value);
  }
}

}  // namespace emu
