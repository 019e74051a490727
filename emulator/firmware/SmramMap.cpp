#include "firmware/SmramMap.h"

#include "Guids.h"
#include "firmware/DefectLog.h"
#include "firmware/ImageMap.h"
#include "firmware/MemoryServices.h"
#include "firmware/SmramArena.h"

#include <algorithm>
#include <cstring>

namespace emu {

bool SmramMap::Contains(uint64_t Address) const { return SmramArena::Instance().Contains(Address) || InImage(Address); }

bool SmramMap::InImage(uint64_t Address) const {
  const auto &Loaded = Images_.Loaded();
  return std::any_of(Loaded.begin(), Loaded.end(),
                     [Address](const ImageMap::Range &Range) { return Range.Smram && Range.Contains(Address); });
}

bool SmramMap::Overlaps(uint64_t Address, uint64_t Length) const {
  if (Length == 0) {
    return false;
  }
  const uint64_t Last = Address + (Length - 1);
  if (Last < Address) {
    return true;
  }
  auto Overlaps = [&](uint64_t Base, uint64_t Size) { return Size != 0 && Address < Base + Size && Last >= Base; };
  if (Overlaps(SmramArena::Instance().Base(), SmramArena::Instance().Size())) {
    return true;
  }
  const auto &Loaded = Images_.Loaded();
  return std::any_of(Loaded.begin(), Loaded.end(),
                     [&](const ImageMap::Range &Range) { return Range.Smram && Overlaps(Range.Base, Range.Size); });
}

std::vector<std::pair<uint64_t, uint64_t>> SmramMap::ImageRanges() const {
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (const auto &Range : Images_.Loaded()) {
    if (Range.Smram) {
      Ranges.emplace_back(Range.Base, Range.Size);
    }
  }
  return Ranges;
}

template <typename Match>
uint64_t SmramMap::WordIn(const VOID *Interface, Match Holds) const {
  // A record in pool is searched word by word (function pointers, above all).
  const Allocation *Block = Memory_.Find(reinterpret_cast<uint64_t>(Interface));
  if (Block == nullptr || Block->Kind == AllocationKind::SmramPool) {
    return 0;
  }
  for (uint64_t Offset = 0; Offset + 8 <= Block->Size; Offset += 8) {
    uint64_t Word;
    std::memcpy(&Word, reinterpret_cast<const uint8_t *>(Interface) + Offset, 8);
    if (Holds(Word)) {
      return Word;
    }
  }
  return 0;
}

uint64_t SmramMap::ImageIn(const VOID *Interface) const {
  return WordIn(Interface, [this](uint64_t Word) { return InImage(Word); });
}

uint64_t SmramMap::In(const VOID *Interface) const {
  const auto Address = reinterpret_cast<uint64_t>(Interface);
  if (Contains(Address)) {
    return Address;
  }
  return WordIn(Interface, [this](uint64_t Word) { return Contains(Word); });
}

void SmramMap::RecordExposure(uint64_t Address, const std::string &Where) {
  const std::string What = Where + " SMRAM address " + Hex(Address);
  if (const ServiceCall *Call = Log_.CurrentCall()) {
    Exposures_.push_back({Call->Id, Call->Caller, What});
    return;
  }
  Exposures_.push_back({Service::Count, OutsideImages, What});
}

void SmramMap::RecordCode(uint64_t Address, const std::string &Where) {
  Log_.Record(Where + " SMRAM address " + Hex(Address) + ", which code outside SMM cannot reach once SMM locks");
}

}  // namespace emu
