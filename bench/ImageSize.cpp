// The firmware image's size in the file and what each part of it takes: the
// PE headers and each section's whole 512-byte file blocks, with the code and
// read-only data that share .text told apart by the link map.
//
//   dpd-image-size IMAGE.efi IMAGE.map
#include "Disassembly.h"
#include "PeImage.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The image must fit this many bytes of flash: 6 KiB and one file block for
// the SMM half's checks (SMRAM's map, the SMM copy and the record held to
// it, the record given back by a creator that fails).
constexpr uint64_t FileBudget = 6 * 1024 + 512;

void Row(const char *Part, uint64_t Bytes, uint64_t Total, const std::string &Note = "") {
  std::printf("  %-8s %6llu bytes %5.1f %%%s\n", Part, static_cast<unsigned long long>(Bytes),
              100.0 * static_cast<double>(Bytes) / static_cast<double>(Total), Note.c_str());
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: dpd-image-size IMAGE.efi IMAGE.map\n");
    return 2;
  }
  try {
    const dpdtest::PeImage Image(Argv[1]);
    uint64_t Code = 0;
    for (const auto &[Start, End] : dpdtest::MapCodeRanges(Argv[2])) {
      Code += End - Start;
    }
    std::printf("%s: %llu bytes in the file (at most %llu; %lld to spare), %u bytes loaded\n", Argv[1],
                static_cast<unsigned long long>(Image.FileSize), static_cast<unsigned long long>(FileBudget),
                static_cast<long long>(FileBudget) - static_cast<long long>(Image.FileSize), Image.SizeOfImage);
    Row("headers", Image.SizeOfHeaders, Image.FileSize);
    for (const auto &Section : Image.Sections) {
      std::string Note = ", " + std::to_string(Section.VirtualSize) + " used";
      // GCC's image keeps its read-only data in .rdata: its map has no
      // lld-link contributions to tell them apart by.
      if (Section.Name == ".text" && Code != 0) {
        Note += ": " + std::to_string(Code) + " code, " + std::to_string(Section.VirtualSize - Code) +
                " read-only data and padding";
      }
      Row(Section.Name.c_str(), Section.RawSize, Image.FileSize, Note);
    }
    return 0;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "dpd-image-size: %s\n", Error.what());
    return 2;
  }
}
