// Which of the driver's edges a corpus reaches. Each input is booted as the
// boot fuzzer boots it; every copy of the driver counts into 8-bit counters
// of its own, which are folded by their place in the image after each input
// and named by the function that holds them; with --missed, each edge no
// input reached, by its place in the coverage image (for llvm-symbolizer):
//   build/sanitize/fuzz/driver-coverage [--missed] CORPUS_FOLDER...
#include "loader/ImageSlot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);
extern "C" int LLVMFuzzerInitialize(int *, char ***);

namespace {

struct Module {
  uint8_t *Counters = nullptr;
  size_t Count = 0;
  const uintptr_t *Pcs = nullptr;  // pairs: the edge's address, and 1 for a function's entry
};

std::vector<Module> &Modules() {
  static std::vector<Module> All;
  return All;
}

}  // namespace

// What the coverage instrumentation of each module calls once, from the
// module's constructor; the driver's copies find them here by name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer runtime's own name
extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_8bit_counters_init(uint8_t *Start,
                                                                                         uint8_t *Stop) {
  Modules().push_back({Start, static_cast<size_t>(Stop - Start), nullptr});
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer runtime's own name
extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_pcs_init(const uintptr_t *Begin,
                                                                               const uintptr_t *) {
  if (!Modules().empty() && Modules().back().Pcs == nullptr) {
    Modules().back().Pcs = Begin;
  }
}

int main(int Argc, char **Argv) {
  const bool Missed = Argc > 1 && std::string(Argv[1]) == "--missed";
  if (Missed) {
    Argc--;
    Argv++;
  }
  if (Argc < 2) {
    (void)std::fprintf(stderr, "usage: driver-coverage [--missed] CORPUS_FOLDER...\n");
    return 2;
  }
  const emu::ElfImage &Image = emu::DriverHostImage().Image();
  const auto CountersStart = Image.FindSymbol("__start___sancov_cntrs");
  const auto CountersStop = Image.FindSymbol("__stop___sancov_cntrs");
  const auto PcsStart = Image.FindSymbol("__start___sancov_pcs");
  if (!CountersStart || !CountersStop || !PcsStart) {
    (void)std::fprintf(stderr, "driver-coverage: the driver image carries no coverage instrumentation\n");
    return 2;
  }
  const size_t Edges = CountersStop->Value - CountersStart->Value;
  std::vector<bool> Reached(Edges, false);
  const uintptr_t *Pcs = nullptr;
  uintptr_t Base = 0;
  auto Fold = [&] {
    for (Module &Each : Modules()) {
      if (Each.Count != Edges || Each.Pcs == nullptr) {
        continue;  // another module's counters
      }
      if (Pcs == nullptr) {
        Pcs = Each.Pcs;
        Base = reinterpret_cast<uintptr_t>(Each.Pcs) - PcsStart->Value;
      }
      for (size_t Index = 0; Index < Edges; Index++) {
        Reached[Index] = Reached[Index] || Each.Counters[Index] != 0;
        Each.Counters[Index] = 0;
      }
    }
  };
  LLVMFuzzerInitialize(nullptr, nullptr);
  size_t Inputs = 0;
  for (int Index = 1; Index < Argc; Index++) {
    std::error_code Error;
    for (const auto &Entry : std::filesystem::directory_iterator(Argv[Index], Error)) {
      std::ifstream In(Entry.path(), std::ios::binary);
      const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
      Fold();
      Inputs++;
    }
    if (Error) {
      (void)std::fprintf(stderr, "driver-coverage: cannot read %s: %s\n", Argv[Index], Error.message().c_str());
      return 2;
    }
  }
  if (Pcs == nullptr) {
    (void)std::fprintf(stderr, "driver-coverage: no copy of the driver registered its counters\n");
    return 2;
  }
  // By function, in the image's order.
  std::map<uint64_t, std::pair<std::string, std::pair<size_t, size_t>>> Functions;
  size_t Total = 0;
  for (size_t Index = 0; Index < Edges; Index++) {
    const uint64_t Offset = Pcs[Index * 2] - Base;
    const auto Function = Image.FunctionAt(Offset);
    auto &Entry = Functions[Function ? Function->Value : Offset];
    Entry.first = Function ? Function->Name : "?";
    Entry.second.second++;
    Entry.second.first += Reached[Index] ? 1 : 0;
    Total += Reached[Index] ? 1 : 0;
    if (Missed && !Reached[Index]) {
      std::printf("missed 0x%llx %s\n", static_cast<unsigned long long>(Offset), Entry.first.c_str());
    }
  }
  for (const auto &[Offset, Entry] : Functions) {
    std::printf("%4zu/%-4zu %s\n", Entry.second.first, Entry.second.second, Entry.first.c_str());
  }
  std::printf("driver: %zu of %zu edges reached by %zu inputs (%.1f%%)\n", Total, Edges, Inputs,
              100.0 * static_cast<double>(Total) / static_cast<double>(Edges));
  return 0;
}
