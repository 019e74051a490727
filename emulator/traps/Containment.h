// Where native images' copies live, and what keeps their code from the host's
// kernel: every copy is mapped inside one reserved stretch of address space
// (or, for an image that must lie at its own base, a stretch of its own), and
// a seccomp filter turns every system call made from there, and every 32-bit
// one from anywhere (int 0x80, SYSENTER), into SIGSYS for the trap layer.
#pragma once

#include <cstdint>

namespace emu::traps {

// Pages for a copy inside the reserved stretch, read-write until the loader
// protects them; throws std::runtime_error when the stretch is full.
uint8_t *MapCopySpace(uint64_t Size);
// Pages at Base exactly (an image whose relocations are stripped); NULL when
// anything else lies there.
uint8_t *MapCopySpaceAt(uint64_t Base, uint64_t Size);
void UnmapCopySpace(uint8_t *Start, uint64_t Size);

}  // namespace emu::traps
