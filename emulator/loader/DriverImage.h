// An image file of the driver, whichever build made it, and the loaded copies
// of it. The host image (ElfImage, ImageSlot) is the driver built for the
// emulator; a native image (pe/NativeImageFile) is the PE32+ file firmware
// loads, run on the host's processor with its privileged instructions trapped.
#pragma once

#include "Uefi/UefiSpec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fv {
struct InputKind;
}

namespace emu {

// What is wrong with an image file, the file named first.
class ImageFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImageSymbol {
  std::string Name;
  uint64_t Value = 0;  // offset from the image base
  uint64_t Size = 0;   // 0 when the file does not say
  bool Function = false;
};

// One mapped copy of an image.
class ImageCopy {
 public:
  virtual ~ImageCopy() = default;
  uint8_t *Base() const { return Base_; }
  uint64_t Size() const { return Size_; }
  bool Contains(uint64_t Address) const {
    return Address >= reinterpret_cast<uint64_t>(Base_) && Address < reinterpret_cast<uint64_t>(Base_) + Size_;
  }
  // Every file-scope variable back to its value in the file.
  virtual void ResetModuleState() = 0;

 protected:
  // Where the copy was mapped, once.
  void SetMapping(uint8_t *Base, uint64_t Size) {
    Base_ = Base;
    Size_ = Size;
  }

 private:
  uint8_t *Base_ = nullptr;
  uint64_t Size_ = 0;
};

class DriverImage {
 public:
  virtual ~DriverImage() = default;
  // The file it was read from, as given.
  virtual const std::string &Name() const = 0;
  // What its loads are called ("DisplayPolicyDxe" of DisplayPolicyDxe#1):
  // the file's name without its folder and extension, unless it says.
  virtual std::string ModuleName() const;
  virtual std::span<const uint8_t> FileBytes() const = 0;
  // A copy with the module state of a fresh load; handed back when the load ends.
  virtual std::unique_ptr<ImageCopy> Acquire() = 0;
  virtual void Release(std::unique_ptr<ImageCopy> Copy) = 0;
  virtual uint64_t EntryPoint() const = 0;  // offset from the base
  // Symbols by name (empty when none has it) and by the offset they hold.
  virtual std::optional<ImageSymbol> FindSymbol(std::string_view Name) const = 0;
  virtual std::optional<ImageSymbol> SymbolAt(uint64_t Offset) const = 0;
  // The firmware image's own code: its routines follow the Microsoft x64
  // calling convention throughout, so only its EFIAPI ones may be called.
  virtual bool Native() const { return false; }
  // The code and data types firmware gives a load of it, from its subsystem;
  // none when the file does not say.
  virtual std::optional<EFI_MEMORY_TYPE> CodeType() const { return std::nullopt; }
  virtual std::optional<EFI_MEMORY_TYPE> DataType() const { return std::nullopt; }
};

// The driver image the tests and tools load: the file named by the
// environment variable DPD_DRIVER_IMAGE (a .efi is loaded natively, anything
// else as a host image), else the host image (see DriverHostImage).
DriverImage &SelectedDriverImage();
// An image file by path: a PE32+ file natively, else a host image. Read once
// per process and path. Throws ImageFileError naming the file and what is wrong.
DriverImage &OpenDriverImage(const std::string &Path);
// A PE32+ image held elsewhere (the PE32 section of a flash image's driver
// file), run natively without symbols; Name says where it came from, Module
// what its loads are called. Opened once per process and content. Throws
// ImageFileError naming it.
DriverImage &OpenDriverImage(std::vector<uint8_t> Bytes, const std::string &Name, const std::string &Module);

// The bytes of a driver image file (or of Kind: its link map) as every
// input is read (fv/FileIo.h: a regular file within the kind's size);
// ImageFileError names the file and why not.
std::vector<uint8_t> ReadImageFile(const std::string &Path);
std::vector<uint8_t> ReadImageFile(const std::string &Path, const fv::InputKind &Kind);

}  // namespace emu
