// SMRAM: a region of its own below 2 GiB, apart from the pages and pool that
// boot services hand out, shared by every platform of the process. SMM pool
// comes from here; free bytes and the gap after each block are poisoned, so
// the sanitizer build sees an overrun or a use after SmmFreePool.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace emu {

class SmramArena {
 public:
  static SmramArena &Instance();

  std::optional<uint64_t> Allocate(uint64_t Bytes);  // 16-byte aligned
  void Free(uint64_t Address, uint64_t Bytes);
  bool Contains(uint64_t Address) const { return Address >= Base_ && Address < Base_ + Size_; }
  uint64_t Base() const { return Base_; }
  uint64_t Size() const { return Size_; }

 private:
  SmramArena();
  static uint64_t Footprint(uint64_t Bytes);  // the block and its poisoned gap
  std::mutex Lock_;
  uint64_t Base_ = 0;
  uint64_t Size_ = 0;
  std::map<uint64_t, uint64_t> FreeRuns_;  // start -> bytes
};

}  // namespace emu
