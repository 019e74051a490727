// Mapped, relocated copies of a host image. A copy is bound once (mapped,
// relocated, imports resolved, sanitizer constructors run) and then reused:
// every load resets the copy's module state to the bytes of a fresh load, so
// loading costs a copy of .data and a clear of .bss, not a new mapping.
#pragma once

#include "loader/DriverImage.h"
#include "loader/ElfImage.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace emu {

class ImageSlot : public ImageCopy {
 public:
  explicit ImageSlot(const ElfImage &Image);
  ~ImageSlot() override;
  ImageSlot(const ImageSlot &) = delete;
  ImageSlot &operator=(const ImageSlot &) = delete;

  void ResetModuleState() override;

 private:
  const ElfImage &Image_;
  std::vector<std::vector<uint8_t>> InitialState_;
};

// One image file and the copies of it that are bound. Lives for the process:
// slots hand their coverage counters and sanitizer registrations to runtimes
// that keep them until exit.
class HostImageFile : public DriverImage {
 public:
  explicit HostImageFile(ElfImage Image) : Image_(std::move(Image)) {}

  const ElfImage &Image() const { return Image_; }
  const std::string &Name() const override { return Image_.Name(); }
  std::span<const uint8_t> FileBytes() const override { return Image_.Bytes(); }
  std::unique_ptr<ImageCopy> Acquire() override;  // a slot with the module state of a fresh load
  void Release(std::unique_ptr<ImageCopy> Slot) override;
  uint64_t EntryPoint() const override { return Image_.EntryPoint(); }
  std::optional<ImageSymbol> FindSymbol(std::string_view Name) const override;
  std::optional<ImageSymbol> SymbolAt(uint64_t Offset) const override;

 private:
  ElfImage Image_;
  std::mutex Lock_;
  std::vector<std::unique_ptr<ImageCopy>> Free_;
};

// The driver's host image: the one named by the environment variable
// DPD_HOST_IMAGE, else the one the program carries (the fuzz targets do),
// else the one this build produced.
HostImageFile &DriverHostImage();

}  // namespace emu
