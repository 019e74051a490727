// What a load of a PE32+ image does before anything is mapped: the image
// laid out at its RVAs as the file gives it (headers and sections, before
// relocation), and the decode of its code.
#pragma once

#include "loader/pe/LinkMap.h"
#include "loader/pe/PeFile.h"
#include "traps/CodeScan.h"

#include <vector>

namespace emu {

// The pages a section takes in memory.
uint64_t SectionSpan(const PeSection &Section);
std::vector<uint8_t> LayOutImage(const PeFile &File);
traps::CodeScan DecodeImage(const PeFile &File, const std::vector<uint8_t> &Layout, const LinkMap &Map);

}  // namespace emu
