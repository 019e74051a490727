// A small reader of PE32+ images, enough to check what firmware relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dpdtest {

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
};

struct PeDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct PeRelocation {
  uint32_t Rva = 0;
  uint16_t Type = 0;
};

class PeImage {
 public:
  explicit PeImage(const std::string &Path);  // throws std::runtime_error on a malformed image

  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint64_t FileSize = 0;
  std::vector<PeDirectory> Directories;
  std::vector<PeSection> Sections;
  std::vector<PeRelocation> Relocations;

  const PeSection *SectionAt(uint32_t Rva) const;
  const PeSection *Section(const std::string &Name) const;
  std::vector<uint8_t> Read(uint32_t Rva, uint32_t Size) const;

 private:
  std::vector<uint8_t> Bytes_;
};

// The RVA of a public symbol in an lld-link map file.
std::optional<uint32_t> MapSymbolRva(const std::string &MapPath, const std::string &Symbol, uint64_t ImageBase);

}  // namespace dpdtest
