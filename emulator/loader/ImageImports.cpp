// What a host image may import: the machine's instruction hooks, the load
// and store hooks of the SMM boundary and, in instrumented builds, the
// sanitizer and coverage runtimes.
#include "loader/ImageImports.h"

#include "EmulatedCpu.h"

#include <dlfcn.h>

#include <string>
#include <utility>

extern "C" {
void DpdSmmLoad1(const void *);
void DpdSmmLoad2(const void *);
void DpdSmmLoad4(const void *);
void DpdSmmLoad8(const void *);
void DpdSmmLoad16(const void *);
void DpdSmmStore1(const void *);
void DpdSmmStore2(const void *);
void DpdSmmStore4(const void *);
void DpdSmmStore8(const void *);
void DpdSmmStore16(const void *);
}

namespace emu {

std::optional<uint64_t> ResolveImport(std::string_view Name) {
  static const std::pair<std::string_view, void *> Hooks[] = {
      {"EmulatedCpuIn", reinterpret_cast<void *>(&EmulatedCpuIn)},
      {"EmulatedCpuOut", reinterpret_cast<void *>(&EmulatedCpuOut)},
      {"EmulatedCpuLoad", reinterpret_cast<void *>(&EmulatedCpuLoad)},
      {"EmulatedCpuReadFlags", reinterpret_cast<void *>(&EmulatedCpuReadFlags)},
      {"EmulatedCpuDisableInterrupts", reinterpret_cast<void *>(&EmulatedCpuDisableInterrupts)},
      {"EmulatedCpuEnableInterrupts", reinterpret_cast<void *>(&EmulatedCpuEnableInterrupts)},
      {"EmulatedCpuReadTimeStampCounter", reinterpret_cast<void *>(&EmulatedCpuReadTimeStampCounter)},
      {"EmulatedCpuPause", reinterpret_cast<void *>(&EmulatedCpuPause)},
      // Each load and store, for the SMM boundary (firmware/SmmBoundary.h).
      {"__sanitizer_cov_load1", reinterpret_cast<void *>(&DpdSmmLoad1)},
      {"__sanitizer_cov_load2", reinterpret_cast<void *>(&DpdSmmLoad2)},
      {"__sanitizer_cov_load4", reinterpret_cast<void *>(&DpdSmmLoad4)},
      {"__sanitizer_cov_load8", reinterpret_cast<void *>(&DpdSmmLoad8)},
      {"__sanitizer_cov_load16", reinterpret_cast<void *>(&DpdSmmLoad16)},
      {"__sanitizer_cov_store1", reinterpret_cast<void *>(&DpdSmmStore1)},
      {"__sanitizer_cov_store2", reinterpret_cast<void *>(&DpdSmmStore2)},
      {"__sanitizer_cov_store4", reinterpret_cast<void *>(&DpdSmmStore4)},
      {"__sanitizer_cov_store8", reinterpret_cast<void *>(&DpdSmmStore8)},
      {"__sanitizer_cov_store16", reinterpret_cast<void *>(&DpdSmmStore16)},
  };
  for (const auto &[HookName, Address] : Hooks) {
    if (HookName == Name) {
      return reinterpret_cast<uint64_t>(Address);
    }
  }
  // Instrumented builds call their runtimes; those live in the executable.
  static constexpr std::string_view RuntimePrefixes[] = {"__asan_", "__ubsan_", "__sanitizer_", "__sancov_", "__lsan_"};
  for (std::string_view Prefix : RuntimePrefixes) {
    if (Name.starts_with(Prefix)) {
      const std::string Symbol(Name);
      void *Address = dlsym(RTLD_DEFAULT, Symbol.c_str());
      if (Address == nullptr) {
        return std::nullopt;
      }
      return reinterpret_cast<uint64_t>(Address);
    }
  }
  return std::nullopt;
}

}  // namespace emu
