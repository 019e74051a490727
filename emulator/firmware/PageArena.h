// Physical pages below 2 GiB, shared by every platform of the process; each
// platform gives its pages back when it ends. Every allocation has a guard
// page on either side of it (GuardPages), taken and given back with it.
#pragma once

#include "firmware/GuardPages.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace emu {

class PageArena {
 public:
  static PageArena &Instance();

  // Highest free run of Pages pages that ends at or below Limit, with a free
  // page either side of it for its guards.
  std::optional<uint64_t> AllocateBelow(uint64_t Pages, uint64_t Limit);
  bool AllocateAt(uint64_t Address, uint64_t Pages);
  void Free(uint64_t Address, uint64_t Pages);
  uint64_t Base() const { return Base_; }
  uint64_t End() const { return Base_ + Size_; }

  // The guard pages of an allocation at Address of Pages pages, and what
  // touched them.
  static uint64_t GuardBelow(uint64_t Address) { return Address - 4096; }
  static uint64_t GuardAbove(uint64_t Address, uint64_t Pages) { return Address + Pages * 4096; }
  std::optional<GuardHit> HitOn(uint64_t Guard) const { return Guards_->HitOn(Guard); }

 private:
  PageArena();
  // An allocation's pages with a guard either side, [Start, Start + Pages
  // pages), out of a free run.
  bool Take(uint64_t Start, uint64_t Pages);
  std::mutex Lock_;
  uint64_t Base_ = 0;
  uint64_t Size_ = 0;
  std::map<uint64_t, uint64_t> FreeRuns_;  // start -> pages
  std::unique_ptr<GuardPages> Guards_;
};

}  // namespace emu
