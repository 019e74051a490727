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
  PortDevice Device{"ACPI PM timer", *Port_, static_cast<uint16_t>(*Port_ + 3), {},
                    // The timer is read-only.
                    [](uint16_t, uint8_t, uint32_t) {}};
  Device.Poll = [](void *Timer, uint16_t Port, uint8_t) { return static_cast<PmTimer *>(Timer)->Read(Port); };
  Device.Polled = this;
  Claim_ = Ports_.Claim(std::move(Device));
}

uint64_t PmTimer::TicksAfresh(Femtoseconds Now) const {
  // Now x Hz / 10^15 in 64-bit steps, with Now = A x 10^9 + B.
  constexpr uint64_t Mega = 1'000'000ull;
  constexpr uint64_t Giga = 1'000'000'000ull;
  const uint64_t Whole = Now / Giga * PmTimerConfig::Hz;  // units of 10^-6 of a tick
  const uint64_t Rest = Whole % Mega * Giga + Now % Giga * PmTimerConfig::Hz;  // units of 10^-15
  Last_ = {Now, Whole / Mega + Rest / Peta, Rest % Peta};
  return Last_.Ticks;
}

}  // namespace emu
