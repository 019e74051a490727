// Whole boots of the driver on boards, volumes and fault plans chosen by the
// fuzzer (BootInput.h), with the platform's and other drivers' steps after
// the entries in any order (those that can still come after boot services
// have ended among them). The boot fuzzer judges each by the rules every
// tool judges by (judge/Judge.h); the differential fuzzer boots each input on
// the host image and on the firmware image and compares what they did.
#pragma once

#include "BootInput.h"
#include "Judge.h"
#include "EmulatedBoot.h"

#include <memory>
#include <string>

namespace dpdfuzz {

// One boot of Scenario on Driver, the access trace recorded only when asked
// (it costs more than the rest of the wait loop).
class FuzzedBoot {
 public:
  FuzzedBoot(const BootScenario &Scenario, emu::DriverImage &Driver, bool RecordAccesses);
  ~FuzzedBoot();
  FuzzedBoot(const FuzzedBoot &) = delete;
  FuzzedBoot &operator=(const FuzzedBoot &) = delete;

  // The loads and the steps; the judge's verdict when Judged.
  judge::Verdict Run(bool Judged);
  emu::EmulatedBoot &Platform();

 private:
  struct Boot;
  std::unique_ptr<Boot> Boot_;
};

// The calls of the boot under way, then What, on standard error; aborts.
[[noreturn]] void FailBoot(const std::string &What);

}  // namespace dpdfuzz
