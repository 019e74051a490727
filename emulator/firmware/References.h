// Pointers the platform keeps on behalf of images (installed interfaces,
// configuration tables, notify functions and contexts, ...) and the memory no
// such pointer may lead into (freed pool and pages, unloaded images, ...). A
// boot is checked after every unload and at its end. Another kind of holder,
// or of memory that is out of bounds to some holders, is one more source of
// entries for the firmware to list.
#pragma once

#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace emu {

class MemoryServices;

// A holder's or a range's name, made only when a reference is reported: a
// boot checks its references after every unload and at its end, and finds
// one seldom.
class LazyText {
 public:
  LazyText() = default;
  LazyText(std::string Text) : Text_(std::move(Text)) {}
  LazyText(const char *Text) : Text_(Text) {}
  template <typename Make>
    requires std::is_invocable_r_v<std::string, const Make &>
  LazyText(Make Made) : Make_(std::move(Made)) {}
  std::string operator()() const { return Make_ ? Make_() : Text_; }

 private:
  std::string Text_;
  std::function<std::string()> Make_;
};

struct HeldPointer {
  uint64_t Address = 0;
  LazyText Holder;                    // "the interface of EFI_..._GUID on handle #3"
  ImageNumber Owner = OutsideImages;  // the image that handed it over, when known
  bool Record = false;                // it leads to a record whose words may be pointers too
  bool InsideSmm = false;             // kept by the SMM core rather than the DXE core
};

struct ForbiddenRange {
  uint64_t Base = 0;
  uint64_t Size = 0;
  LazyText What;                      // "freed pool (48 bytes allocated by image #1)"
  ImageNumber Owner = OutsideImages;  // whose memory it was
  // Freed pages that an allocation has taken again are no longer out of bounds.
  bool UnlessReallocated = false;
  // The holders it is forbidden to; every holder when empty.
  std::function<bool(const HeldPointer &)> AppliesTo;
};

struct DanglingReference {
  std::string Holder;  // a word of a record is named as such
  std::string Target;
  uint64_t Subject = 0;  // HeldPointer::Address
  uint64_t Pointer = 0;  // where it points
  ImageNumber Image = OutsideImages;  // the holder's owner, else the target's
};

using PointerHolders = std::function<void(std::vector<HeldPointer> &)>;
using ForbiddenTargets = std::function<void(std::vector<ForbiddenRange> &)>;

// Every held pointer, and every aligned word of a held record that lies in a
// live allocation, that leads into a forbidden range and not into live
// memory.
std::vector<DanglingReference> FindDanglingReferences(const std::vector<HeldPointer> &Holders,
                                                      const std::vector<ForbiddenRange> &Targets,
                                                      const MemoryServices &Memory);

}  // namespace emu
