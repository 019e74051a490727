// The boot fuzzer: each input a whole boot of the host image (FuzzedBoot.h),
// judged; a broken rule aborts with the boot's calls.
#include "BootHeap.h"
#include "FuzzedBoot.h"
#include "loader/ImageSlot.h"

namespace {

void Judged(const dpdfuzz::BootScenario &Scenario) {
  dpdfuzz::FuzzedBoot Boot(Scenario, emu::DriverHostImage(), false);
  const judge::Verdict Verdict = Boot.Run(true);
  if (Verdict.Passed()) {
    return;
  }
  std::string Why;
  for (const auto &Each : Verdict.Broken) {
    Why += "\n  " + std::string(judge::RuleName(Each.Which)) + ": " + Each.What;
  }
  dpdfuzz::FailBoot("the judge found " + std::to_string(Verdict.Broken.size()) + " broken rule(s):" + Why);
}

}  // namespace

// Binds the first copy of the driver before the fuzzer starts, so that its
// coverage counters are among the modules the fuzzer reports at start.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::EmulatedBoot Platform;
  Platform.LoadImage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const dpdfuzz::BootHeapScope Heap;
  Judged(dpdfuzz::Decode({Data, Size}));
  return 0;
}
