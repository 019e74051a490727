// Dependency expressions (DXE_DEPEX, MM_DEPEX and PEI_DEPEX sections) between
// their PI byte code and a text an integrator writes and reads, in either
// of two forms. Infix:
//
//   TRUE
//   13A3F0F6-264A-3EF0-F2E0-DEC512342F34
//   GUID AND (GUID OR NOT GUID)
//   BEFORE GUID            (AFTER GUID; either stands alone)
//
// where a GUID alone asks for that protocol (or PPI) to be installed; or the
// opcodes themselves, in their order, ending with END, as DescribeDepex
// writes them (and fwimage list shows them):
//
//   PUSH GUID END
//   PUSH GUID PUSH GUID AND END
//   BEFORE GUID END
//
// A text with PUSH or END in it is taken as opcodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fv {

// Throws std::invalid_argument naming what is wrong with the text.
std::vector<uint8_t> CompileDepex(const std::string &Text);

// The opcodes one after another ("PUSH <GUID> PUSH <GUID> AND END"), or a
// text beginning "malformed:" that says where the code goes wrong.
std::string DescribeDepex(std::span<const uint8_t> Code);

}  // namespace fv
