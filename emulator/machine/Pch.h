// The platform controller hub as the driver meets it: the LPC bridge (0:31.0)
// whose device ID names the chip, the power-management controller (0:31.2)
// with its ACPI base and decode enable, and the GPIO communities behind the
// sideband window.
#pragma once

#include "machine/PciBus.h"
#include "machine/SidebandWindow.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace emu {

struct PadSetting {
  uint8_t PortId = 0;
  uint16_t Offset = 0;  // of the pad's first configuration register
  bool High = false;
};

struct PchConfig {
  uint16_t LpcDeviceId = 0x9D48;
  uint16_t PmcDeviceId = 0x9D21;
  // Registers 0x40 and 0x44 of the PMC as earlier firmware left them.
  uint16_t AcpiBase = 0x1801;
  uint8_t AcpiControl = 0x80;
  std::vector<uint8_t> GpioCommunities = {0xAC, 0xAD, 0xAE, 0xAF};
  std::vector<PadSetting> Pads;
  // Without a PMC, 0:31.2 holds a SATA controller, as on a virtual Q35 board.
  bool PowerManagementController = true;
};

class Pch {
 public:
  static constexpr PciLocation Lpc{0, 31, 0};
  static constexpr PciLocation Pmc{0, 31, 2};
  static constexpr uint16_t AcpiBaseRegister = 0x40;
  static constexpr uint16_t AcpiControlRegister = 0x44;
  static constexpr uint8_t AcpiDecodeEnable = 0x80;

  Pch(PciBus &Bus, SidebandWindow &Sideband, const PchConfig &Config);
  // The bus holds its functions.
  Pch(const Pch &) = delete;
  Pch &operator=(const Pch &) = delete;

  PciFunction *PowerManagement() { return Pmc_; }
  GpioCommunity *Gpio(uint8_t PortId) { return Sideband_.Community(PortId); }

  // The I/O base of the ACPI block the PMC decodes, if it decodes one.
  std::optional<uint16_t> DecodedAcpiBase() const;
  // Called whenever the decoded base appears, moves or goes away.
  std::function<void(std::optional<uint16_t> Base)> OnAcpiDecode;

 private:
  void AddPowerManagementController(PciBus &Bus, const PchConfig &Config);

  SidebandWindow &Sideband_;
  PciFunction Lpc_;
  // 0:31.2: the PMC, or what a board without one has there.
  std::optional<PciFunction> Function2_;
  PciFunction *Pmc_ = nullptr;
  std::optional<uint16_t> Decoded_;
};

}  // namespace emu
