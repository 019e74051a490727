// Files and standard output as the integrator's tools (fwimage, fvbuild,
// dpd-sim, dpd-sweep) handle them: an input read whole or refused with its
// path and the system's reason; an output written to a temporary file beside
// it and renamed into place only when every byte is on disk, so that a
// failed write leaves no half file and the old one, if any, as it was; and
// standard output checked when the tool is done, so that a full disk or a
// closed pipe is a failure and not a silent success.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

// What() names the path and says why ("PATH: is a directory",
// "PATH: cannot open: Permission denied").
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a regular file (or of a device or pipe read to its end).
std::vector<uint8_t> ReadWholeFile(const std::string &Path);

// Writes Bytes as Path's new contents: all or nothing. A directory, a folder
// that cannot be written, a full disk or a file-size limit throws FileError
// and leaves nothing behind.
void WriteFileAtomically(const std::string &Path, std::span<const uint8_t> Bytes);
void WriteFileAtomically(const std::string &Path, std::string_view Text);

// Standard output for a tool's whole run: while it lives, std::cout writes
// through a buffer that keeps the first write error.
class StandardOutput {
 public:
  StandardOutput();
  ~StandardOutput();
  StandardOutput(const StandardOutput &) = delete;
  StandardOutput &operator=(const StandardOutput &) = delete;

  // Flushes and closes standard output. Returns Status when every byte got
  // out; otherwise prints "TOOL: cannot write standard output: REASON" on
  // standard error and returns 2.
  int Finish(const char *Tool, int Status);

 private:
  class Buffer;
  std::unique_ptr<Buffer> Buffer_;
  std::streambuf *Previous_ = nullptr;
};

}  // namespace fv
