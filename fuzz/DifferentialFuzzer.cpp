// The differential boot fuzzer: each input booted on the host image and on
// the shipped firmware image run natively (DifferentialBoot.h); the first
// call, access, finding or verdict that differs aborts with both.
#include "BootHeap.h"
#include "DifferentialBoot.h"
#include "FuzzedBoot.h"
#include "EmulatedBoot.h"

#include <cstdio>
#include <cstdlib>

// Both images bound before the fuzzer starts: the host image's coverage
// counters are among the modules it reports, the firmware image decoded.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::EmulatedBoot Platform;
  Platform.LoadImage();
  Platform.LoadImage(dpdfuzz::DifferentialImage());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const dpdfuzz::BootHeapScope Heap;
  const std::string Difference = dpdfuzz::FirstDifference(dpdfuzz::Decode({Data, Size}), dpdfuzz::DifferentialImage());
  if (!Difference.empty()) {
    (void)std::fprintf(stderr, "differential boot fuzzer: %s", Difference.c_str());
    std::abort();
  }
  return 0;
}
