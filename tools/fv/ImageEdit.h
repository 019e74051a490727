// Changes to a flash image that an integrator makes: firmware files added to
// one of its volumes, at the top or nested inside files and encapsulation
// sections, and files read back out.
//
// New files go into the free space at the end of the chosen volume (before
// its volume top file, if it has one), so nothing in that volume moves. Each
// layer around it is then rebuilt: the volume image section, the section
// stream it lies in (LZMA and EFI-compressed sections recompressed, CRC32
// sections given their new CRC32, lengths and large headers as the sizes
// need), the file that holds that stream (header, size, checksums), and the
// volume that holds the file, whose later files move up or down, 8-byte and
// data aligned, with pad files where alignment needs them; a volume whose
// extended header gives its used size gets the new one. A file that must not move (fixed files,
// and PEI-phase files, which run where they lie) stops the change with the
// reason, as does a volume that has not the room. The result is read back
// through before it is returned.
#pragma once

#include "fv/FlashImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace fv {

// The change cannot be made to this image: it does not fit, a file of that
// name is there already, or a layer cannot be rebuilt. What() says which.
class EditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InsertOptions {
  uint32_t LzmaPreset = 6;  // for the LZMA sections that are recompressed
};

// The image with the files (each one whole firmware file, as a ".ffs" holds
// it) added to volume Number. Throws EditError, or FormatError for a file
// that is not well formed; std::logic_error if the result would not read
// back with the files in place (a fault of this code).
std::vector<uint8_t> InsertFiles(const FlashImage &Image, unsigned VolumeNumber,
                                 const std::vector<std::vector<uint8_t>> &Files, const InsertOptions &Options = {});

// The file named Name as a ".ffs" holds it (State as erase polarity 1 stores
// it), from volume Number or from the one volume that holds such a file.
// Throws EditError when no volume, or more than one, holds it.
std::vector<uint8_t> ExtractFile(const FlashImage &Image, const EFI_GUID &Name,
                                 std::optional<unsigned> VolumeNumber = std::nullopt);

}  // namespace fv
