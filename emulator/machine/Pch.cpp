#include "machine/Pch.h"

namespace emu {
namespace {

constexpr uint16_t IntelVendorId = 0x8086;
constexpr uint32_t IsaBridgeClass = 0x060100;
constexpr uint32_t OtherSystemPeripheralClass = 0x058000;
// ACPI base bit 0 reads one: the block is in I/O space.
constexpr uint16_t IoSpaceIndicator = 0x0001;
constexpr uint16_t SataAhciDeviceId = 0x2922;
constexpr uint32_t SataAhciClass = 0x010601;

}  // namespace

Pch::Pch(PciBus &Bus, SidebandWindow &Sideband, const PchConfig &Config)
    : Sideband_(Sideband), Lpc_(IntelVendorId, Config.LpcDeviceId, IsaBridgeClass) {
  Bus.Add(Lpc, Lpc_);
  if (!Config.PowerManagementController) {
    Bus.Add(Pmc, Function2_.emplace(IntelVendorId, SataAhciDeviceId, SataAhciClass));
  } else {
    AddPowerManagementController(Bus, Config);
  }
  for (uint8_t PortId : Config.GpioCommunities) {
    Sideband_.AddCommunity(PortId);
  }
  for (const auto &Pad : Config.Pads) {
    if (GpioCommunity *Community = Sideband_.Community(Pad.PortId)) {
      Community->SetPadInput(Pad.Offset, Pad.High);
    }
  }
}

void Pch::AddPowerManagementController(PciBus &Bus, const PchConfig &Config) {
  Pmc_ = &Bus.Add(Pmc, Function2_.emplace(IntelVendorId, Config.PmcDeviceId, OtherSystemPeripheralClass));
  Pmc_->Preset(AcpiBaseRegister, 2, Config.AcpiBase | IoSpaceIndicator);
  Pmc_->Preset(AcpiControlRegister, 1, Config.AcpiControl);
  Pmc_->OnWrite = [this](uint16_t Register, uint8_t Width) {
    // Bit 0 of the base cannot be cleared by software.
    if (Register <= AcpiBaseRegister && Register + Width > AcpiBaseRegister) {
      Pmc_->Preset(AcpiBaseRegister, 1, Pmc_->Read(AcpiBaseRegister, 1) | IoSpaceIndicator);
    }
    const auto Now = DecodedAcpiBase();
    if (Now != Decoded_) {
      Decoded_ = Now;
      if (OnAcpiDecode) {
        OnAcpiDecode(Now);
      }
    }
  };
  Decoded_ = DecodedAcpiBase();
}

std::optional<uint16_t> Pch::DecodedAcpiBase() const {
  if (Pmc_ == nullptr || (Pmc_->Read(AcpiControlRegister, 1) & AcpiDecodeEnable) == 0) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(Pmc_->Read(AcpiBaseRegister, 2) & 0xFFFC);
}

}  // namespace emu
