// One load of a host image on a platform: its copy in memory, its image handle
// and loaded-image protocol, and access to its symbols for tests.
#pragma once

#include "Protocol/LoadedImage.h"
#include "firmware/DevicePaths.h"
#include "firmware/ServiceTrace.h"
#include "loader/DriverImage.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace emu {

class LoadedImage {
 public:
  LoadedImage(ImageNumber Number, DriverImage &File, std::unique_ptr<ImageCopy> Slot);
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  ImageNumber Number() const { return Number_; }
  DriverImage &File() const { return File_; }
  // The firmware image run natively (its internal routines are not callable
  // from the emulator: they follow the Microsoft x64 convention).
  bool Native() const { return File_.Native(); }
  // "DisplayPolicyDxe#1"; built once, every trace line names it.
  const std::string &Name() const;
  EFI_HANDLE Handle() const { return Handle_; }
  EFI_LOADED_IMAGE_PROTOCOL &Protocol() { return Protocol_; }
  // The loaded-image device path protocol's interface.
  EFI_DEVICE_PATH_PROTOCOL *LoadedImageDevicePath() { return AsDevicePath(LoadedImageDevicePath_); }
  uint64_t Base() const { return reinterpret_cast<uint64_t>(Slot_->Base()); }
  uint64_t Size() const { return Slot_->Size(); }
  bool Contains(const void *Address) const { return Slot_->Contains(reinterpret_cast<uint64_t>(Address)); }
  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  // Unloaded by the firmware after its entry failed; its handle is gone.
  bool Unloaded() const { return Unloaded_; }
  // Loaded into SMRAM by the SMM dispatcher.
  bool Smm() const { return Smm_; }

  uint64_t AddressOf(std::string_view Symbol) const;
  // "DisplayPolicyDxe#1!GetLidState" for an address in this image's code or
  // module variables.
  std::string Symbolize(const void *Address) const;

  // A module variable of this load, by name.
  template <typename T>
  T &Variable(std::string_view Symbol) const {
    return *reinterpret_cast<T *>(AddressOf(Symbol));
  }

  // A routine of this load, by name, typed as the driver declares it:
  //   Image.Routine<decltype(&ReadPadInput)>("ReadPadInput")
  template <typename Function>
  Function Routine(std::string_view Symbol) const {
    return reinterpret_cast<Function>(AddressOf(Symbol));
  }

 private:
  friend class EmulatedBoot;
  ImageNumber Number_;
  DriverImage &File_;
  std::unique_ptr<ImageCopy> Slot_;
  mutable std::string Name_;  // Name(), once asked
  EFI_HANDLE Handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Protocol_{};
  DevicePath FilePath_;
  DevicePath LoadedImageDevicePath_;
  bool Unloaded_ = false;
  bool Smm_ = false;
};

// NOLINTNEXTLINE(bugprone-macro-parentheses): Name is an identifier, named and spelt, not an expression.
#define DRIVER_ROUTINE(Image, Name) ((Image).Routine<decltype(&Name)>(#Name))

}  // namespace emu
