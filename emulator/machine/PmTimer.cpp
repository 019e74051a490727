#include "machine/PmTimer.h"

namespace emu {

PmTimer::PmTimer(IoSpace &Ports, Pch &Chipset, const Clock &Time, const PmTimerConfig &Config)
    : Ports_(Ports), Time_(Time), Config_(Config) {
  Chipset.OnAcpiDecode = [this](std::optional<uint16_t> Base) { Decode(Base); };
  Decode(Chipset.DecodedAcpiBase());
}

void PmTimer::Decode(std::optional<uint16_t> AcpiBase) {
  if (Claim_ != 0) {
    Ports_.Release(Claim_);
    Claim_ = 0;
  }
  Port_.reset();
  if (!AcpiBase || Config_.Injected == PmTimerConfig::Fault::Absent) {
    return;
  }
  Port_ = static_cast<uint16_t>(*AcpiBase + OffsetInAcpiBlock);
  Claim_ = Ports_.Claim({"ACPI PM timer", *Port_, static_cast<uint16_t>(*Port_ + 3),
                         [this](uint16_t Port, uint8_t /*Width*/) {
                           Reads_++;
                           return Count() >> ((Port - *Port_) * 8);
                         },
                         // The timer is read-only.
                         [](uint16_t, uint8_t, uint32_t) {}});
}

uint32_t PmTimer::Count() const {
  const Femtoseconds Now = Time_.Now();
  uint64_t Ticks = Config_.Injected == PmTimerConfig::Fault::Stuck ? 0 : Clock::TicksAt(Now, PmTimerConfig::Hz);
  if (Config_.Injected == PmTimerConfig::Fault::Jump && Now >= Config_.JumpAt) {
    Ticks += Config_.JumpBy;
  }
  const uint64_t Value = Config_.StartCount + Ticks;
  return static_cast<uint32_t>(Config_.Wide32 ? Value : Value & 0xFFFFFF);
}

}  // namespace emu
