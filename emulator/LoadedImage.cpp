#include "LoadedImage.h"

namespace emu {

LoadedImage::LoadedImage(ImageNumber Number, DriverImage &File, std::unique_ptr<ImageCopy> Slot)
    : Number_(Number), File_(File), Slot_(std::move(Slot)) {}

LoadedImage::~LoadedImage() { File_.Release(std::move(Slot_)); }

std::string LoadedImage::Name() const {
  const std::string Base = File_.ModuleName();
  const std::string Number = std::to_string(Number_);
  std::string Name;
  Name.reserve(Base.size() + 1 + Number.size());
  return Name.append(Base).append("#").append(Number);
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
  if (!Function) {
    return Name() + "+0x" + std::to_string(Offset);
  }
  std::string Text = Name() + "!" + Function->Name;
  if (Offset != Function->Value) {
    Text += "+" + std::to_string(Offset - Function->Value);
  }
  return Text;
}

EFI_IMAGE_ENTRY_POINT LoadedImage::EntryPoint() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Base() + File_.EntryPoint());
}

}  // namespace emu
