// The trap layer of native images: the signal handlers that catch what a
// native image's code cannot do on the host (a fault on IN, OUT, CLI, STI or
// a register window; INT3 where the loader rewrote an instruction; SIGSYS for
// a system call), the fast path its rewritten routines call, and the chain to
// whatever handled the signals before (the sanitizer runtimes, another part of
// the emulator): a signal that is not a native image's goes on there. A
// failure it cannot pass over ends the process with a last line on standard
// error naming the image, the address and the routine, after the findings
// the boot had made.
#pragma once

#include "traps/CodeScan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu::traps {

// The decoded code of one image file, for the life of the process.
struct NativeCode {
  std::string Name;  // the image's name for findings
  CodeScan Scan;
  std::function<std::string(uint32_t Rva)> Where;  // "GetVideoTable+0xC"
  // Rewrites the sites Discover added in every copy.
  std::function<void(const std::vector<uint32_t> &Rvas)> Rewrite;
  uint32_t ImageSize = 0;
  // The fast copies after the image: (offset from the copy's base, RVA of the
  // instruction it stands for), by offset.
  std::vector<std::pair<uint32_t, uint32_t>> FastOrigins;
  uint32_t Id = 0;  // set by Register
};

// Registers the code (once per file) and installs the handlers (once per
// process).
void Register(NativeCode &Code);
// A mapped copy of the image the handlers serve, from Base for Size bytes
// (the image and its fast copies).
void AddCopy(uint64_t Base, uint64_t Size, NativeCode &Code);
void RemoveCopy(uint64_t Base);

// The fast path: a rewritten routine pushes FastSiteNumber and calls
// FastThunk() in place of the instruction.
uint64_t FastThunk();
uint32_t FastSiteNumber(const NativeCode &Code, const TrapSite &Site);

}  // namespace emu::traps
