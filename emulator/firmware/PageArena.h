// Physical pages below 2 GiB, shared by every platform of the process; each
// platform gives its pages back when it ends.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace emu {

class PageArena {
 public:
  static PageArena &Instance();

  // Highest free run of Pages pages that ends at or below Limit.
  std::optional<uint64_t> AllocateBelow(uint64_t Pages, uint64_t Limit);
  bool AllocateAt(uint64_t Address, uint64_t Pages);
  void Free(uint64_t Address, uint64_t Pages);
  uint64_t Base() const { return Base_; }
  uint64_t End() const { return Base_ + Size_; }

 private:
  PageArena();
  std::mutex Lock_;
  uint64_t Base_ = 0;
  uint64_t Size_ = 0;
  std::map<uint64_t, uint64_t> FreeRuns_;  // start -> pages
};

}  // namespace emu
