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

std::string DriverImage::ModuleName() const {
  std::string_view Base = Name();
  const size_t Slash = Base.find_last_of('/');
  if (Slash != std::string_view::npos) {
    Base.remove_prefix(Slash + 1);
  }
  return std::string(Base.substr(0, Base.find('.')));
}

namespace {

// A native image that is no file of its own.
class HeldNativeImage : public NativeImageFile {
 public:
  HeldNativeImage(PeFile File, std::string Module) : NativeImageFile(std::move(File), LinkMap()), Module_(std::move(Module)) {}
  std::string ModuleName() const override { return Module_; }

 private:
  std::string Module_;
};

}  // namespace

DriverImage &OpenDriverImage(std::vector<uint8_t> Bytes, const std::string &Name, const std::string &Module) {
  static std::mutex Lock;
  static auto *Open = new std::map<std::vector<uint8_t>, std::unique_ptr<DriverImage>>();
  std::lock_guard Guard(Lock);
  auto Found = Open->find(Bytes);
  if (Found != Open->end()) {
    return *Found->second;
  }
  auto Image = std::make_unique<HeldNativeImage>(PeFile(Bytes, Name), Module);
  return *Open->emplace(std::move(Bytes), std::move(Image)).first->second;
}

DriverImage &SelectedDriverImage() {
  static DriverImage *Selected = [] {
    const char *Path = std::getenv("DPD_DRIVER_IMAGE");
    return Path != nullptr && *Path != '\0' ? &OpenDriverImage(Path) : static_cast<DriverImage *>(&DriverHostImage());
  }();
  return *Selected;
}

}  // namespace emu
