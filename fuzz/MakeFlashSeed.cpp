// Writes the image tool's sample flash image (every kind of layer: a gap,
// an LZMA and an EFI-compressed section around a volume, uncompressed and
// CRC32 sections, a driver's sections, a used-size entry) as a seed for the
// volume-reader fuzzer.
//
//   make-flash-seed OUT
#include "ImageFixtures.h"

#include <cstdio>
#include <fstream>

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    (void)std::fprintf(stderr, "usage: make-flash-seed OUT\n");
    return 2;
  }
  const auto Image = fvtest::EfiCompressedFlash();
  std::ofstream Out(Argv[1], std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Image.data()), static_cast<std::streamsize>(Image.size()));
  Out.close();
  if (!Out) {
    (void)std::fprintf(stderr, "make-flash-seed: cannot write %s\n", Argv[1]);
    return 2;
  }
  return 0;
}
