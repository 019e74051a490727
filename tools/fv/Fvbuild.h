// The fvbuild command line: builds a firmware volume from files named on the
// command line, or lists the files of one.
//
//   fvbuild --output OUT.fv [--block-size N] [--fv-name GUID] [--erase-polarity 0|1]
//           [--raw GUID=PATH]... [--freeform GUID=PATH]... [--driver GUID=PE32PATH]...
//   fvbuild --list IN.fv
//
// Files go into the volume in the order they are named. --list prints one
// line per file: its GUID, its type and the size of its data. Exit status 0
// on success (--help and --version included), 2 for a bad argument, an
// input that cannot be read or built, or a volume that cannot be written
// (main() adds standard output); the message on the error stream names the
// argument or the file and says why. The volume is written whole or not at
// all.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fv {

// Arguments without the program name.
int RunFvbuild(const std::vector<std::string> &Arguments, std::ostream &Out, std::ostream &Err);

}  // namespace fv
