// A PE32+ driver image as firmware reads it: the headers, the sections and
// the base relocations, each checked against the file before anything is
// mapped. Only the bytes are read here; NativeImageFile maps copies.
#pragma once

#include "loader/DriverImage.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace emu {

constexpr uint16_t PeMachineX64 = 0x8664;
constexpr uint16_t PeSubsystemBootServiceDriver = 11;
constexpr uint16_t PeSubsystemRuntimeDriver = 12;

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  bool Readable = false;
  bool Writable = false;
  bool Executable = false;
};

class PeFile {
 public:
  // Throws ImageFileError: not a PE32+ file, truncated, a machine other than
  // x86-64, a subsystem other than a boot-service or runtime driver, sections
  // outside the image or overlapping, a base relocation this loader does not
  // apply or that lands outside the image.
  PeFile(std::vector<uint8_t> Bytes, std::string Name);
  static PeFile FromFile(const std::string &Path);

  const std::string &Name() const { return Name_; }
  std::span<const uint8_t> Bytes() const { return Bytes_; }
  uint16_t Subsystem() const { return Subsystem_; }
  uint64_t PreferredBase() const { return ImageBase_; }
  uint32_t SizeOfImage() const { return SizeOfImage_; }
  uint32_t SizeOfHeaders() const { return SizeOfHeaders_; }
  uint32_t EntryPoint() const { return Entry_; }
  const std::vector<PeSection> &Sections() const { return Sections_; }
  // RVAs of the 64-bit words to add the load's displacement to.
  const std::vector<uint32_t> &Relocations() const { return Relocations_; }
  // IMAGE_FILE_RELOCS_STRIPPED: the image runs only at its preferred base.
  bool RelocationsStripped() const { return RelocationsStripped_; }

 private:
  [[noreturn]] void Refuse(const std::string &What) const;
  template <typename T>
  T Read(uint64_t Offset, const char *What) const;

  std::vector<uint8_t> Bytes_;
  std::string Name_;
  uint16_t Subsystem_ = 0;
  uint64_t ImageBase_ = 0;
  uint32_t SizeOfImage_ = 0;
  uint32_t SizeOfHeaders_ = 0;
  uint32_t Entry_ = 0;
  std::vector<PeSection> Sections_;
  std::vector<uint32_t> Relocations_;
  bool RelocationsStripped_ = false;
};

}  // namespace emu
