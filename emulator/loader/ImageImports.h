// What a host image may import, and where each import is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace emu {

// The emulated machine's instruction hooks, and the sanitizer and coverage
// runtimes of instrumented builds. Anything else, a C library function above
// all, is refused: the driver is freestanding in both builds. A thread-local
// import resolves to this thread's copy.
std::optional<uint64_t> ResolveImport(std::string_view Name);

}  // namespace emu
