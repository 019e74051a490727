#include "firmware/ImageMap.h"

#include "Guids.h"

#include <algorithm>

namespace emu {
namespace {

// Reads the image's words as the image itself would: in the sanitizer
// build its globals' redzones are poisoned, and they are not what is asked.
__attribute__((no_sanitize("address"))) bool PointsInto(uint64_t Base, uint64_t Size, uint64_t Start,
                                                        uint64_t End) {
  for (uint64_t At = Base; At + sizeof(uint64_t) <= Base + Size; At += sizeof(uint64_t)) {
    const uint64_t Word = *reinterpret_cast<const volatile uint64_t *>(At);
    if (Word >= Start && Word < End) {
      return true;
    }
  }
  return false;
}

}  // namespace

void ImageMap::Add(ImageNumber Image, uint64_t Base, uint64_t Size, std::string Name) {
  Loaded_.push_back({Image, Base, Size, Name.empty() ? "image #" + std::to_string(Image) : std::move(Name)});
}

void ImageMap::Remove(ImageNumber Image) {
  for (auto &Range : Loaded_) {
    if (Range.Image == Image) {
      Removed_.push_back(std::move(Range));
    }
  }
  std::erase_if(Loaded_, [Image](const Range &Range) { return Range.Image == Image; });
}

const std::string &ImageMap::Unload(ImageNumber Image, uint64_t Base, uint64_t Size) {
  std::string Name = "image #" + std::to_string(Image);
  for (const auto &Range : Removed_) {
    if (Range.Image == Image) {
      Name = Range.Name;
    }
  }
  Unloaded_.push_back({Image, Base, Size, std::move(Name)});
  return Unloaded_.back().Name;
}

void ImageMap::MarkSmram(ImageNumber Image) {
  for (auto &Range : Loaded_) {
    if (Range.Image == Image) {
      Range.Smram = true;
    }
  }
}

void ImageMap::MarkNative(ImageNumber Image) {
  for (auto &Range : Loaded_) {
    if (Range.Image == Image) {
      Range.Native = true;
    }
  }
}

ImageNumber ImageMap::At(uint64_t Address) const {
  for (const auto &Range : Loaded_) {
    if (Range.Contains(Address)) {
      return Range.Image;
    }
  }
  return OutsideImages;
}

ImageNumber ImageMap::CallerOf(uint64_t ReturnAddress) {
  // A tail call returns where its routine would have: into whoever called
  // that routine, the platform or another image.
  const ImageNumber Caller =
      TailCall_.first == ReturnAddress && ReturnAddress != 0 ? TailCall_.second : At(ReturnAddress);
  TailCall_ = {0, OutsideImages};
  return Caller;
}

std::string ImageMap::Name(ImageNumber Image) const {
  if (Image == OutsideImages) {
    return "the platform";
  }
  for (const auto *Ranges : {&Loaded_, &Removed_}) {
    for (const auto &Range : *Ranges) {
      if (Range.Image == Image) {
        return Range.Name;
      }
    }
  }
  return "image #" + std::to_string(Image);
}

std::string ImageMap::NameAt(uint64_t Code) const {
  for (const auto *Ranges : {&Loaded_, &Removed_}) {
    for (const auto &Range : *Ranges) {
      if (Code >= Range.Base && Code - Range.Base < Range.Size) {
        return Range.Name;
      }
    }
  }
  return "the platform";
}

std::string ImageMap::DescribeCode(uint64_t Address) const {
  return CodeNames_ ? CodeNames_(Address) : Hex(Address);
}

bool ImageMap::InUnloaded(uint64_t Address) const {
  return std::any_of(Unloaded_.begin(), Unloaded_.end(), [Address](const Range &Range) {
    return Address >= Range.Base && Address < Range.Base + Range.Size;
  });
}

bool ImageMap::HeldByLoaded(uint64_t Start, uint64_t End) const {
  return std::any_of(Loaded_.begin(), Loaded_.end(),
                     [&](const Range &Range) { return PointsInto(Range.Base, Range.Size, Start, End); });
}

}  // namespace emu
