// What a host image may import: the machine's instruction hooks and, in
// instrumented builds, the sanitizer and coverage runtimes.
#include "loader/ImageImports.h"

#include "EmulatedCpu.h"

#include <dlfcn.h>

#include <string>
#include <utility>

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
