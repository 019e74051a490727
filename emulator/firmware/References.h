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

class DefectLog;
class MemoryServices;
struct Defect;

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

// The pointers every source of holders lists, checked against the memory
// every source of targets forbids: the firmware lists its own (installed
// interfaces, configuration tables, notify functions and contexts; freed
// pool and pages, unloaded images); other models add theirs.
class ReferenceCheck {
 public:
  ReferenceCheck(const MemoryServices &Memory, DefectLog &Log) : Memory_(Memory), Log_(Log) {}
  void AddHolders(PointerHolders Source) { Holders_.push_back(std::move(Source)); }
  void AddTargets(ForbiddenTargets Source) { Targets_.push_back(std::move(Source)); }
  std::vector<DanglingReference> Find() const;
  // Records each dangling reference as a defect, once per boot, the text
  // beginning with Moment ("after DisplayPolicyDxe#1 was unloaded").
  void Check(const std::string &Moment);
  // Those not recorded yet, as defects found at the end of the boot.
  void AddUnrecorded(std::vector<Defect> &Defects) const;

 private:
  const MemoryServices &Memory_;
  DefectLog &Log_;
  std::vector<PointerHolders> Holders_;
  std::vector<ForbiddenTargets> Targets_;
  std::vector<std::string> Recorded_;  // by holder and target
};

}  // namespace emu
