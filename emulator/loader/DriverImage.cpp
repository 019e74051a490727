#include "loader/DriverImage.h"

#include "loader/ImageSlot.h"
#include "loader/pe/NativeImageFile.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace emu {

DriverImage &OpenDriverImage(const std::string &Path) {
  // Never destroyed: copies stay registered with the trap layer and the
  // sanitizer runtimes until the process ends.
  static std::mutex Lock;
  static auto *Open = new std::map<std::string, std::unique_ptr<DriverImage>>();
  std::lock_guard Guard(Lock);
  auto Found = Open->find(Path);
  if (Found != Open->end()) {
    return *Found->second;
  }
  std::vector<uint8_t> Bytes = ReadImageFile(Path);
  std::unique_ptr<DriverImage> Image;
  if (Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z') {
    Image = NativeImageFile::Open(Path);
  } else {
    try {
      Image = std::make_unique<HostImageFile>(ElfImage(std::move(Bytes), Path));
    } catch (const ImageFileError &) {
      throw;
    } catch (const std::exception &Error) {
      throw ImageFileError(Path + ": neither a PE32+ driver image nor a host image: " + Error.what());
    }
  }
  return *Open->emplace(Path, std::move(Image)).first->second;
}

DriverImage &SelectedDriverImage() {
  static DriverImage *Selected = [] {
    const char *Path = std::getenv("DPD_DRIVER_IMAGE");
    return Path != nullptr && *Path != '\0' ? &OpenDriverImage(Path) : static_cast<DriverImage *>(&DriverHostImage());
  }();
  return *Selected;
}

}  // namespace emu
