#include "LoadedImage.h"

#include <cstdio>

namespace emu {

LoadedImage::LoadedImage(ImageNumber Number, DriverImage &File, std::unique_ptr<ImageCopy> Slot)
    : Number_(Number), File_(File), Slot_(std::move(Slot)) {}

LoadedImage::~LoadedImage() { File_.Release(std::move(Slot_)); }

const std::string &LoadedImage::Name() const {
  if (Name_.empty()) {
    Name_ = File_.ModuleName() + "#" + std::to_string(Number_);
  }
  return Name_;
}

uint64_t LoadedImage::AddressOf(std::string_view Symbol) const {
  auto Found = File_.FindSymbol(Symbol);
  if (!Found) {
    throw std::out_of_range("the image has no symbol " + std::string(Symbol));
  }
  return Base() + Found->Value;
}

std::string LoadedImage::Symbolize(const void *Address) const {
  if (!Contains(Address)) {
    return "outside " + Name();
  }
  const uint64_t Offset = reinterpret_cast<uint64_t>(Address) - Base();
  auto Function = File_.SymbolAt(Offset);
  char Hex[24];
  if (!Function) {
    (void)std::snprintf(Hex, sizeof(Hex), "+0x%llX", static_cast<unsigned long long>(Offset));
    return Name() + Hex;
  }
  std::string Text = Name() + "!" + Function->Name;
  if (Offset != Function->Value) {
    (void)std::snprintf(Hex, sizeof(Hex), "+0x%llX", static_cast<unsigned long long>(Offset - Function->Value));
    Text += Hex;
  }
  return Text;
}

EFI_IMAGE_ENTRY_POINT LoadedImage::EntryPoint() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Base() + File_.EntryPoint());
}

}  // namespace emu
