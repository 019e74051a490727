#include "PeImage.h"

#include "Disassembly.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dpdtest {
namespace {

template <typename T>
T ReadAt(const std::vector<uint8_t> &Bytes, uint64_t Offset) {
  if (Offset + sizeof(T) > Bytes.size()) {
    throw std::runtime_error("PE image truncated at " + std::to_string(Offset));
  }
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

}  // namespace

PeImage::PeImage(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw std::runtime_error("cannot open " + Path);
  }
  Bytes_.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
  FileSize = Bytes_.size();
  if (ReadAt<uint16_t>(Bytes_, 0) != 0x5A4D) {
    throw std::runtime_error("no MZ header");
  }
  const uint32_t Pe = ReadAt<uint32_t>(Bytes_, 0x3C);
  if (ReadAt<uint32_t>(Bytes_, Pe) != 0x00004550) {
    throw std::runtime_error("no PE signature");
  }
  const uint64_t Coff = Pe + 4;
  Machine = ReadAt<uint16_t>(Bytes_, Coff);
  const uint16_t SectionCount = ReadAt<uint16_t>(Bytes_, Coff + 2);
  const uint16_t OptionalSize = ReadAt<uint16_t>(Bytes_, Coff + 16);
  Characteristics = ReadAt<uint16_t>(Bytes_, Coff + 18);
  const uint64_t Optional = Coff + 20;
  Magic = ReadAt<uint16_t>(Bytes_, Optional);
  if (Magic != 0x20B) {
    throw std::runtime_error("not a PE32+ optional header");
  }
  AddressOfEntryPoint = ReadAt<uint32_t>(Bytes_, Optional + 16);
  ImageBase = ReadAt<uint64_t>(Bytes_, Optional + 24);
  SectionAlignment = ReadAt<uint32_t>(Bytes_, Optional + 32);
  FileAlignment = ReadAt<uint32_t>(Bytes_, Optional + 36);
  SizeOfImage = ReadAt<uint32_t>(Bytes_, Optional + 56);
  SizeOfHeaders = ReadAt<uint32_t>(Bytes_, Optional + 60);
  Subsystem = ReadAt<uint16_t>(Bytes_, Optional + 68);
  DllCharacteristics = ReadAt<uint16_t>(Bytes_, Optional + 70);
  const uint32_t DirectoryCount = ReadAt<uint32_t>(Bytes_, Optional + 108);
  for (uint32_t Index = 0; Index < DirectoryCount; Index++) {
    Directories.push_back({ReadAt<uint32_t>(Bytes_, Optional + 112 + Index * 8),
                           ReadAt<uint32_t>(Bytes_, Optional + 116 + Index * 8)});
  }
  const uint64_t Table = Optional + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    const uint64_t At = Table + Index * 40u;
    char Name[9] = {};
    std::memcpy(Name, Bytes_.data() + At, 8);
    Sections.push_back({Name, ReadAt<uint32_t>(Bytes_, At + 12), ReadAt<uint32_t>(Bytes_, At + 8),
                        ReadAt<uint32_t>(Bytes_, At + 20), ReadAt<uint32_t>(Bytes_, At + 16),
                        ReadAt<uint32_t>(Bytes_, At + 36)});
  }
  if (Directories.size() > 5 && Directories[5].Size != 0) {
    const auto Blocks = Read(Directories[5].VirtualAddress, Directories[5].Size);
    for (uint32_t At = 0; At + 8 <= Blocks.size();) {
      const uint32_t Page = ReadAt<uint32_t>(Blocks, At);
      const uint32_t BlockSize = ReadAt<uint32_t>(Blocks, At + 4);
      if (BlockSize < 8 || At + BlockSize > Blocks.size()) {
        throw std::runtime_error("malformed base relocation block");
      }
      for (uint32_t Entry = At + 8; Entry + 2 <= At + BlockSize; Entry += 2) {
        const uint16_t Value = ReadAt<uint16_t>(Blocks, Entry);
        Relocations.push_back({Page + (Value & 0xFFF), static_cast<uint16_t>(Value >> 12)});
      }
      At += BlockSize;
    }
  }
}

const PeSection *PeImage::SectionAt(uint32_t Rva) const {
  for (const auto &Candidate : Sections) {
    if (Rva >= Candidate.VirtualAddress && Rva < Candidate.VirtualAddress + Candidate.VirtualSize) {
      return &Candidate;
    }
  }
  return nullptr;
}

const PeSection *PeImage::Section(const std::string &Name) const {
  for (const auto &Candidate : Sections) {
    if (Candidate.Name == Name) {
      return &Candidate;
    }
  }
  return nullptr;
}

std::vector<uint8_t> PeImage::Read(uint32_t Rva, uint32_t Size) const {
  const PeSection *Holder = SectionAt(Rva);
  if (Holder == nullptr || Rva - Holder->VirtualAddress + Size > Holder->RawSize) {
    throw std::runtime_error("RVA range is not backed by the file");
  }
  const uint64_t Offset = Holder->RawOffset + (Rva - Holder->VirtualAddress);
  return std::vector<uint8_t>(Bytes_.begin() + Offset, Bytes_.begin() + Offset + Size);
}

std::optional<uint32_t> MapSymbolRva(const std::string &MapPath, const std::string &Symbol, uint64_t ImageBase) {
  for (const auto &[Address, Name] : MapSymbols(MapPath)) {
    if (Name == Symbol) {
      return static_cast<uint32_t>(Address - ImageBase);
    }
  }
  return std::nullopt;
}

}  // namespace dpdtest
