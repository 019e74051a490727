// What of memory is SMRAM (the SMM pool arena and the images the SMM
// dispatcher loaded there), and SMRAM handed where code outside SMM can reach
// it: code there is a defect (once SMM locks, the first call faults), a data
// address alone an exposure, a finding of its own.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "firmware/Findings.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emu {

class DefectLog;
class ImageMap;
class MemoryServices;

class SmramMap {
 public:
  SmramMap(const ImageMap &Images, const MemoryServices &Memory, DefectLog &Log)
      : Images_(Images), Memory_(Memory), Log_(Log) {}

  bool Contains(uint64_t Address) const;
  bool InImage(uint64_t Address) const;  // in an image loaded into SMRAM
  // Any byte of the range in SMRAM; a range that wraps counts as reaching it.
  bool Overlaps(uint64_t Address, uint64_t Length) const;
  std::vector<std::pair<uint64_t, uint64_t>> ImageRanges() const;  // (base, size) of each SMM image
  // The interface's address when in SMRAM, else a word of its pool block
  // that leads there; 0 when nothing of it is in SMRAM.
  uint64_t In(const VOID *Interface) const;
  uint64_t ImageIn(const VOID *Interface) const;  // a word of its block that leads into an SMM image

  // An SMRAM address handed where code outside SMM can reach it. Where says
  // where it went; it is built only for an address that is in SMRAM.
  template <typename Describe>
  void CheckExposure(uint64_t Value, Describe Where) {
    if (Contains(Value)) {
      RecordExposure(Value, Where());
    }
  }
  // Code in SMRAM handed to code outside SMM (a notify function, an
  // installed interface in SMRAM or whose words lead into an SMM image).
  template <typename Describe>
  void CheckCode(uint64_t Value, Describe Where) {
    if (Contains(Value)) {
      RecordCode(Value, Where());
    }
  }
  template <typename Describe>
  void CheckInterface(const VOID *Interface, Describe Where) {
    const auto Address = reinterpret_cast<uint64_t>(Interface);
    if (Contains(Address)) {
      RecordCode(Address, Where() + " is the");
    } else if (const uint64_t Code = ImageIn(Interface)) {
      RecordCode(Code, Where() + " holds the");
    } else if (const uint64_t Data = In(Interface)) {
      RecordExposure(Data, Where() + " holds the");
    }
  }
  void RecordExposure(uint64_t Address, const std::string &Where);
  void RecordCode(uint64_t Address, const std::string &Where);
  const std::vector<SmramExposure> &Exposures() const { return Exposures_; }

 private:
  // A word of the interface's pool block for which Match holds.
  template <typename Match>
  uint64_t WordIn(const VOID *Interface, Match Holds) const;

  const ImageMap &Images_;
  const MemoryServices &Memory_;
  DefectLog &Log_;
  std::vector<SmramExposure> Exposures_;
};

}  // namespace emu
