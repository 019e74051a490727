// The fwimage command line: what an integrator does with a firmware image
// made elsewhere.
//
//   fwimage list IMAGE
//   fwimage insert IMAGE --volume N|GUID --output OUT [--ffs FILE]... [--raw GUID=PATH]... [--lzma-preset 0-9]
//   fwimage extract IMAGE --file GUID [--volume N|GUID] --output OUT
//   fwimage ffs --output OUT --name GUID --type TYPE [--depex EXPR] [--mm-depex EXPR] [--pe32 PATH]
//               [--section-raw PATH]... [--ui NAME] [--version TEXT] [--raw PATH] [--align BYTES]
//   fwimage depex EXPR --output OUT
//
// list prints every volume (numbered), gap, file (pad files too) and section of the image;
// insert adds firmware files to the volume of that number (or volume name);
// extract writes one file out as a ".ffs"; ffs makes such a file; depex
// writes a dependency expression's byte code. Exit
// status 0 on success; 2, with the reason on the error stream naming the
// argument or file, for anything else: no input aborts the command. Output
// files are written whole or not at all; main() checks standard output.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fv {

// Arguments without the program name.
int RunFwimage(const std::vector<std::string> &Arguments, std::ostream &Out, std::ostream &Err);

}  // namespace fv
