#include "loader/pe/ImageLayout.h"

#include <algorithm>
#include <cstring>

namespace emu {

uint64_t SectionSpan(const PeSection &Section) {
  return (std::max(Section.VirtualSize, Section.RawSize) + uint64_t{4095}) & ~uint64_t{4095};
}

std::vector<uint8_t> LayOutImage(const PeFile &File) {
  std::vector<uint8_t> Layout(File.SizeOfImage(), 0);
  std::memcpy(Layout.data(), File.Bytes().data(), File.SizeOfHeaders());
  for (const auto &Section : File.Sections()) {
    const uint64_t Raw = std::min<uint64_t>(Section.RawSize, SectionSpan(Section));
    std::memcpy(Layout.data() + Section.VirtualAddress, File.Bytes().data() + Section.RawOffset, Raw);
  }
  return Layout;
}

traps::CodeScan DecodeImage(const PeFile &File, const std::vector<uint8_t> &Layout, const LinkMap &Map) {
  std::vector<traps::ExecutableRange> Executable;
  for (const auto &Section : File.Sections()) {
    if (Section.Executable) {
      Executable.push_back({Section.VirtualAddress, Section.VirtualAddress + Section.VirtualSize});
    }
  }
  std::vector<traps::ExecutableRange> Code;
  for (const auto &[Start, End] : Map.CodeRanges()) {
    Code.push_back({static_cast<uint32_t>(Start), static_cast<uint32_t>(End)});
  }
  // Words of the image that the base relocations name and that point into
  // its code: routines kept in data (a table of pointers), found as the
  // addresses the code takes are.
  std::vector<uint32_t> Pointers;
  for (uint32_t Rva : File.Relocations()) {
    uint64_t Word = 0;
    std::memcpy(&Word, Layout.data() + Rva, 8);
    const uint64_t Target = Word - File.PreferredBase();
    for (const auto &Range : Executable) {
      if (Target >= Range.Start && Target < Range.End) {
        Pointers.push_back(static_cast<uint32_t>(Target));
      }
    }
  }
  return traps::ScanCode(Layout, Executable, File.EntryPoint(), Code, Pointers);
}

}  // namespace emu
