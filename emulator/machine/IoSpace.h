// The processor's 64 KiB I/O port space. Devices claim port ranges; a port no
// device claims floats high and reads all ones, and writes to it go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct PortDevice {
  std::string_view Name;  // a literal: what a trace calls the device
  uint16_t First = 0;
  uint16_t Last = 0;
  // Width is 1, 2 or 4 bytes; Port is the lowest port of the access.
  std::function<uint32_t(uint16_t Port, uint8_t Width)> Read;
  std::function<void(uint16_t Port, uint8_t Width, uint32_t Value)> Write;
  // In place of Read, for a device a wait loop polls thousands of times in
  // a row (the PM timer): a plain function and its device.
  uint32_t (*Poll)(void *Device, uint16_t Port, uint8_t Width) = nullptr;
  void *Polled = nullptr;
};

class IoSpace {
 public:
  // Returns a claim number for Release. Ranges of one device may be claimed
  // and released as its decoding changes, also from inside another device's
  // handler (a configuration write that moves a decoder); a handler must not
  // release its own claim.
  size_t Claim(PortDevice Device);
  void Release(size_t Claim);
  // The port a wait loop polls answers inline, without a lookup.
  [[gnu::always_inline]] uint32_t Read(uint16_t Port, uint8_t Width) {
    if (CachedPort_ == Port && CachedDevice_ != nullptr && CachedDevice_->Poll != nullptr) {
      const uint32_t AllOnes = Width == 4 ? 0xFFFFFFFFU : (1U << (Width * 8)) - 1;
      return CachedDevice_->Poll(CachedDevice_->Polled, Port, Width) & AllOnes;
    }
    return Lookup(Port, Width);
  }
  void Write(uint16_t Port, uint8_t Width, uint32_t Value);
  const PortDevice *Claimant(uint16_t Port) const;

 private:
  uint32_t Lookup(uint16_t Port, uint8_t Width);

  struct Entry {
    size_t Id;
    PortDevice Device;
  };
  std::list<Entry> Devices_;  // stable while handlers run
  size_t NextId_ = 1;
  // The last port looked up and who answers it: a wait loop reads one port
  // thousands of times. Any claim or release forgets it.
  mutable int CachedPort_ = -1;
  mutable const PortDevice *CachedDevice_ = nullptr;
};

}  // namespace emu
