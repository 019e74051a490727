// Mapped, relocated copies of a host image. A copy is bound once (mapped,
// relocated, imports resolved, sanitizer constructors run) and then reused:
// every load resets the copy's module state to the bytes of a fresh load, so
// loading costs a copy of .data and a clear of .bss, not a new mapping.
#pragma once

#include "loader/ElfImage.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace emu {

class ImageSlot {
 public:
  explicit ImageSlot(const ElfImage &Image);
  ~ImageSlot();
  ImageSlot(const ImageSlot &) = delete;
  ImageSlot &operator=(const ImageSlot &) = delete;

  uint8_t *Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  bool Contains(uint64_t Address) const {
    return Address >= reinterpret_cast<uint64_t>(Base_) && Address < reinterpret_cast<uint64_t>(Base_) + Size_;
  }
  void ResetModuleState();

 private:
  const ElfImage &Image_;
  uint8_t *Base_ = nullptr;
  uint64_t Size_ = 0;
  std::vector<std::vector<uint8_t>> InitialState_;
};

// One image file and the copies of it that are bound. Lives for the process:
// slots hand their coverage counters and sanitizer registrations to runtimes
// that keep them until exit.
class HostImageFile {
 public:
  explicit HostImageFile(ElfImage Image) : Image_(std::move(Image)) {}

  const ElfImage &Image() const { return Image_; }
  std::unique_ptr<ImageSlot> Acquire();  // a slot with the module state of a fresh load
  void Release(std::unique_ptr<ImageSlot> Slot);

 private:
  ElfImage Image_;
  std::mutex Lock_;
  std::vector<std::unique_ptr<ImageSlot>> Free_;
};

// The driver's host image: the one named by the environment variable
// DPD_HOST_IMAGE, else the one the program carries (the fuzz targets do),
// else the one this build produced.
HostImageFile &DriverHostImage();

}  // namespace emu
