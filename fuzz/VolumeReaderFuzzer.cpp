// Arbitrary bytes as a firmware-volume image: the reader either refuses them
// with a reason or describes files that lie within them, and never reads past
// their end (the sanitizer stops the run if it does).
#include "fv/VolumeReader.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  try {
    const fv::FirmwareVolume Volume(std::vector<uint8_t>(Data, Data + Size));
    for (const auto &File : Volume.Files()) {
      if (File.Data.data() < Volume.Image().data() ||
          File.Data.data() + File.Data.size() > Volume.Image().data() + Volume.Image().size()) {
        std::abort();
      }
    }
  } catch (const fv::FormatError &) {
  }
  return 0;
}
