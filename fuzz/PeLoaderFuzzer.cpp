// Arbitrary bytes as a driver image file: the PE32+ reader either refuses
// them with a message that names the file, or describes an image whose every
// part lies inside it, and the decode of its code never reads outside the
// image (the sanitizer stops the run if either does).
#include "loader/pe/ImageLayout.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  try {
    const emu::PeFile File(std::move(Bytes), "input.efi");
    const std::vector<uint8_t> Layout = emu::LayOutImage(File);
    const emu::traps::CodeScan Scan = emu::DecodeImage(File, Layout, emu::LinkMap{});
    for (const auto &Site : Scan.Sites) {
      if (Site.Rva + Site.Length > File.SizeOfImage()) {
        std::abort();
      }
    }
    for (uint32_t Rva : File.Relocations()) {
      if (Rva + 8 > File.SizeOfImage()) {
        std::abort();
      }
    }
  } catch (const emu::ImageFileError &Error) {
    if (!std::string_view(Error.what()).starts_with("input.efi: ")) {
      std::abort();
    }
  }
  return 0;
}
