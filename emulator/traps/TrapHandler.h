// The trap layer of native images: the signal handlers that catch what a
// native image's code cannot do on the host (a fault on IN, OUT, CLI, STI or
// a register window; INT3 where the loader rewrote PUSHFQ, PAUSE, RDTSC or an
// indirect jump), the fast path its rewritten routines call, and the chain to
// whatever handled the signals before (the sanitizer runtimes, another part of
// the emulator): a signal that is not a native image's goes on there.
#pragma once

#include "traps/CodeScan.h"

#include <cstdint>
#include <functional>
#include <string>

namespace emu::traps {

// The decoded code of one image file, for the life of the process.
struct NativeCode {
  std::string Name;  // the image's name for findings
  CodeScan Scan;
  std::function<std::string(uint32_t Rva)> Where;  // "GetVideoTable+12"
  uint32_t Id = 0;  // set by Register
};

// Registers the code (once per file) and installs the handlers (once per
// process).
void Register(NativeCode &Code);
// A mapped copy of the image the handlers serve, from Base for Size bytes.
void AddCopy(uint64_t Base, uint64_t Size, const NativeCode &Code);
void RemoveCopy(uint64_t Base);

// The fast path: a rewritten routine pushes FastSiteNumber and calls
// FastThunk() in place of the instruction.
uint64_t FastThunk();
uint32_t FastSiteNumber(const NativeCode &Code, const TrapSite &Site);

}  // namespace emu::traps
