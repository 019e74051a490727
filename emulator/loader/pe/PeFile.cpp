#include "loader/pe/PeFile.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace emu {
namespace {

constexpr uint16_t DosSignature = 0x5A4D;  // "MZ"
constexpr uint32_t PeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr uint16_t RelocsStripped = 0x0001;
constexpr uint16_t ExecutableImage = 0x0002;
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionRead = 0x40000000;
constexpr uint32_t SectionWrite = 0x80000000;
constexpr uint32_t BaseRelocationDirectory = 5;
constexpr uint16_t RelocationAbsolute = 0;  // padding in a block
constexpr uint16_t RelocationDir64 = 10;
constexpr uint32_t PageSize = 4096;

}  // namespace

void PeFile::Refuse(const std::string &What) const { throw ImageFileError(Name_ + ": " + What); }

template <typename T>
T PeFile::Read(uint64_t Offset, const char *What) const {
  if (Offset > Bytes_.size() || Bytes_.size() - Offset < sizeof(T)) {
    Refuse(std::string("truncated: the file ends before ") + What + " (offset " + std::to_string(Offset) + ")");
  }
  T Value;
  std::memcpy(&Value, Bytes_.data() + Offset, sizeof(T));
  return Value;
}

PeFile PeFile::FromFile(const std::string &Path) { return PeFile(ReadImageFile(Path), Path); }

PeFile::PeFile(std::vector<uint8_t> Bytes, std::string Name) : Bytes_(std::move(Bytes)), Name_(std::move(Name)) {
  if (Read<uint16_t>(0, "the DOS header") != DosSignature) {
    Refuse("not a PE image (no MZ signature)");
  }
  const uint32_t Pe = Read<uint32_t>(0x3C, "the DOS header");
  if (Read<uint32_t>(Pe, "the PE signature") != PeSignature) {
    Refuse("not a PE image (no PE signature at offset " + std::to_string(Pe) + ")");
  }
  const uint64_t Coff = uint64_t{Pe} + 4;
  const uint16_t Machine = Read<uint16_t>(Coff, "the COFF header");
  if (Machine != PeMachineX64) {
    char Text[80];
    (void)std::snprintf(Text, sizeof(Text), "machine 0x%04X, not x86-64 (0x8664)", Machine);
    Refuse(Text);
  }
  const uint16_t SectionCount = Read<uint16_t>(Coff + 2, "the COFF header");
  const uint16_t OptionalSize = Read<uint16_t>(Coff + 16, "the COFF header");
  const uint16_t Characteristics = Read<uint16_t>(Coff + 18, "the COFF header");
  if ((Characteristics & ExecutableImage) == 0) {
    Refuse("not an executable image (an object file?)");
  }
  RelocationsStripped_ = (Characteristics & RelocsStripped) != 0;
  const uint64_t Optional = Coff + 20;
  if (Read<uint16_t>(Optional, "the optional header") != Pe32PlusMagic) {
    Refuse("not PE32+ (a 32-bit image?)");
  }
  if (OptionalSize < 112) {
    Refuse("optional header of " + std::to_string(OptionalSize) + " bytes, too short for PE32+");
  }
  Entry_ = Read<uint32_t>(Optional + 16, "the optional header");
  ImageBase_ = Read<uint64_t>(Optional + 24, "the optional header");
  const uint32_t SectionAlignment = Read<uint32_t>(Optional + 32, "the optional header");
  SizeOfImage_ = Read<uint32_t>(Optional + 56, "the optional header");
  SizeOfHeaders_ = Read<uint32_t>(Optional + 60, "the optional header");
  Subsystem_ = Read<uint16_t>(Optional + 68, "the optional header");
  const uint32_t DirectoryCount = Read<uint32_t>(Optional + 108, "the optional header");
  if (Subsystem_ != PeSubsystemBootServiceDriver && Subsystem_ != PeSubsystemRuntimeDriver) {
    Refuse("subsystem " + std::to_string(Subsystem_) +
           ", not a boot-service driver (11) or a runtime driver (12)");
  }
  if (SectionAlignment != PageSize) {
    Refuse("section alignment " + std::to_string(SectionAlignment) +
           ", not 4096: its sections cannot each have pages of their own");
  }
  if (SizeOfImage_ == 0 || SizeOfImage_ > (64u << 20) || SizeOfImage_ % PageSize != 0) {
    Refuse("image size " + std::to_string(SizeOfImage_) + " is not a whole number of pages up to 64 MiB");
  }
  if (SizeOfHeaders_ > SizeOfImage_ || SizeOfHeaders_ > Bytes_.size()) {
    Refuse("headers of " + std::to_string(SizeOfHeaders_) + " bytes do not fit the image or the file");
  }
  if (DirectoryCount > 16 || uint64_t{112} + uint64_t{DirectoryCount} * 8 > OptionalSize) {
    Refuse(std::to_string(DirectoryCount) + " data directories do not fit the optional header");
  }
  const uint64_t Table = Optional + OptionalSize;
  if (SectionCount == 0 || SectionCount > 96) {
    Refuse(std::to_string(SectionCount) + " sections");
  }
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    const uint64_t At = Table + uint64_t{Index} * 40;
    Read<uint8_t>(At + 39, "the section table");
    PeSection Section;
    char RawName[9] = {};
    std::memcpy(RawName, Bytes_.data() + At, 8);
    Section.Name = RawName;
    Section.VirtualSize = Read<uint32_t>(At + 8, "the section table");
    Section.VirtualAddress = Read<uint32_t>(At + 12, "the section table");
    Section.RawSize = Read<uint32_t>(At + 16, "the section table");
    Section.RawOffset = Read<uint32_t>(At + 20, "the section table");
    const uint32_t Flags = Read<uint32_t>(At + 36, "the section table");
    Section.Readable = (Flags & SectionRead) != 0;
    Section.Writable = (Flags & SectionWrite) != 0;
    Section.Executable = (Flags & SectionExecute) != 0;
    const std::string Which = "section " + std::to_string(Index + 1) + " (" + Section.Name + ")";
    const uint64_t Span = std::max(Section.VirtualSize, Section.RawSize);
    if (Section.VirtualAddress % PageSize != 0 || Section.VirtualAddress < SizeOfHeaders_ ||
        Section.VirtualAddress + Span > SizeOfImage_) {
      Refuse(Which + " lies outside the image or not on a page of its own");
    }
    if (uint64_t{Section.RawOffset} + Section.RawSize > Bytes_.size()) {
      Refuse("truncated: " + Which + " needs bytes up to offset " +
             std::to_string(uint64_t{Section.RawOffset} + Section.RawSize) + ", the file has " +
             std::to_string(Bytes_.size()));
    }
    if (Section.Writable && Section.Executable) {
      Refuse(Which + " is both writable and executable");
    }
    for (const auto &Earlier : Sections_) {
      const uint64_t EarlierEnd = Earlier.VirtualAddress + std::max(Earlier.VirtualSize, Earlier.RawSize);
      if (Section.VirtualAddress < EarlierEnd && Earlier.VirtualAddress < Section.VirtualAddress + Span) {
        Refuse(Which + " overlaps section " + Earlier.Name);
      }
    }
    Sections_.push_back(Section);
  }
  const PeSection *EntrySection = nullptr;
  for (const auto &Section : Sections_) {
    if (Entry_ >= Section.VirtualAddress && Entry_ < Section.VirtualAddress + Section.VirtualSize) {
      EntrySection = &Section;
    }
  }
  if (EntrySection == nullptr || !EntrySection->Executable) {
    Refuse("the entry point (RVA " + std::to_string(Entry_) + ") is not in an executable section");
  }
  if (DirectoryCount > BaseRelocationDirectory) {
    const uint32_t Rva = Read<uint32_t>(Optional + 112 + uint64_t{BaseRelocationDirectory} * 8, "the data directories");
    const uint32_t Size = Read<uint32_t>(Optional + 116 + uint64_t{BaseRelocationDirectory} * 8, "the data directories");
    if (Size != 0) {
      const PeSection *Holder = nullptr;
      for (const auto &Section : Sections_) {
        if (Rva >= Section.VirtualAddress && uint64_t{Rva} + Size <= uint64_t{Section.VirtualAddress} + Section.RawSize) {
          Holder = &Section;
        }
      }
      if (Holder == nullptr) {
        Refuse("the base relocations are not in the file's bytes of one section");
      }
      const uint64_t Start = Holder->RawOffset + (Rva - Holder->VirtualAddress);
      for (uint64_t At = 0; At < Size;) {
        const uint32_t Page = Read<uint32_t>(Start + At, "a base relocation block");
        const uint32_t BlockSize = Read<uint32_t>(Start + At + 4, "a base relocation block");
        if (BlockSize < 8 || BlockSize % 2 != 0 || At + BlockSize > Size) {
          Refuse("a base relocation block of " + std::to_string(BlockSize) + " bytes at offset " +
                 std::to_string(At) + " of the relocations");
        }
        for (uint64_t Entry = 8; Entry < BlockSize; Entry += 2) {
          const uint16_t Value = Read<uint16_t>(Start + At + Entry, "a base relocation");
          const uint16_t Type = Value >> 12;
          const uint64_t Target = uint64_t{Page} + (Value & 0xFFF);
          if (Type == RelocationAbsolute) {
            continue;
          }
          if (Type != RelocationDir64) {
            Refuse("base relocation type " + std::to_string(Type) + " at RVA " + std::to_string(Target) +
                   ": only 64-bit (type 10) is applied to an x86-64 image");
          }
          if (Target + 8 > SizeOfImage_) {
            Refuse("a base relocation at RVA " + std::to_string(Target) + " lies outside the image");
          }
          Relocations_.push_back(static_cast<uint32_t>(Target));
        }
        At += BlockSize;
      }
    }
  }
}

}  // namespace emu
