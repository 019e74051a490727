#include "machine/EmbeddedController.h"

namespace emu {

EmbeddedController::EmbeddedController(IoSpace &Ports, uint8_t Status) : Status_(Status) {
  auto Write = [this](uint16_t, uint8_t, uint32_t) { Writes_++; };
  Ports.Claim({"embedded controller status", 0x66, 0x66, [this](uint16_t, uint8_t) { return uint32_t{Status_}; }, Write});
  Ports.Claim({"embedded controller data", 0x62, 0x62, [](uint16_t, uint8_t) { return uint32_t{0}; }, Write});
}

}  // namespace emu
