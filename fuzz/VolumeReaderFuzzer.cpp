// Arbitrary bytes as a firmware-volume image, as a whole flash image and as
// EFI-compressed data: the readers and the decoder either refuse them with a
// reason or describe files that lie within them, and never read past their
// end (the sanitizer stops the run if they do). Where the bytes read as a
// flash image, a file is inserted into its first volumes: the insertion
// either refuses with a reason or gives an image that reads back with the
// file in place (InsertFiles checks that and throws std::logic_error, which
// ends the run, when it does not): an EFI-compressed layer around the volume
// is encoded anew, and decoded again in the read-back.
#include "fv/EfiCompression.h"
#include "fv/FirmwareFile.h"
#include "fv/FlashImage.h"
#include "fv/ImageEdit.h"
#include "fv/VolumeReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

bool Inside(std::span<const uint8_t> Part, std::span<const uint8_t> Whole) {
  return Part.data() >= Whole.data() && Part.data() + Part.size() <= Whole.data() + Whole.size();
}

void CheckSections(const std::vector<fv::ImageSection> &Sections, std::span<const uint8_t> Stream) {
  for (const auto &Section : Sections) {
    if (!Inside(Section.Bytes, Stream) || !Inside(Section.Data, Section.Bytes)) {
      std::abort();
    }
    if (Section.Opened) {
      CheckSections(Section.Children, Section.Stream);
    }
  }
}

void ReadAsVolume(const uint8_t *Data, size_t Size) {
  try {
    const fv::FirmwareVolume Volume(std::vector<uint8_t>(Data, Data + Size));
    for (const auto &File : Volume.Files()) {
      if (!Inside(File.Data, Volume.Image())) {
        std::abort();
      }
    }
  } catch (const fv::FormatError &) {
  }
}

void ReadAsFlashImage(const uint8_t *Data, size_t Size) {
  // Room for what the seeds expand to, not for memory the runs cannot spare.
  const fv::ReadLimits Limits{1 << 20, 8};
  std::optional<fv::FlashImage> Image;
  try {
    Image.emplace(std::vector<uint8_t>(Data, Data + Size), Limits);
  } catch (const fv::FormatError &) {
    return;
  }
  const auto Volumes = Image->AllVolumes();
  for (const auto *Volume : Volumes) {
    for (const auto &File : Volume->Files) {
      if (!Inside(File.Entry.Data, Volume->Bytes)) {
        std::abort();
      }
      CheckSections(File.Sections, File.Entry.Data);
    }
  }
  static const std::vector<uint8_t> Inserted = fv::EncodeFile(
      {0x0F022F02, 0x0F02, 0x0F02, {1, 2, 3, 4, 5, 6, 7, 8}}, EFI_FV_FILETYPE_RAW, 0, std::vector<uint8_t>(40, 0x3C),
      fv::StandaloneErasePolarity, false);
  for (unsigned Number = 1; Number <= std::min<size_t>(Volumes.size(), 3); Number++) {
    try {
      fv::InsertFiles(*Image, Number, {Inserted}, {0});
    } catch (const fv::EditError &) {
    } catch (const fv::FormatError &) {
    }
  }
}

void ReadAsEfiCompressed(const uint8_t *Data, size_t Size) {
  try {
    fv::EfiDecompress(std::span(Data, Size), 1 << 16);
  } catch (const fv::FormatError &) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  ReadAsVolume(Data, Size);
  ReadAsFlashImage(Data, Size);
  ReadAsEfiCompressed(Data, Size);
  return 0;
}
