// The board's embedded controller, seen through its ACPI status (0x66) and
// data (0x62) ports. A board without one leaves both ports undecoded.
#pragma once

#include "machine/IoSpace.h"

#include <cstdint>

namespace emu {

class EmbeddedController {
 public:
  EmbeddedController(IoSpace &Ports, uint8_t Status);
  uint8_t Status() const { return Status_; }
  uint32_t Writes() const { return Writes_; }  // commands or data sent to it

 private:
  uint8_t Status_;
  uint32_t Writes_ = 0;
};

}  // namespace emu
