// Files and standard output as the integrator's tools (fwimage, fvbuild,
// dpd-sim, dpd-sweep) and the emulator's image loaders handle them: an input
// is a regular file (or standard input, named "-") read whole up to the
// size its kind may have, or refused with its path and the reason, never
// waited on; an output written to a temporary file beside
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

// What an input is, for messages, and the most bytes it may hold.
struct InputKind {
  const char *What;
  uint64_t MaxBytes;
  bool StandardInput = true;  // "-" names standard input
};

inline constexpr uint64_t MiB = uint64_t{1} << 20;
// A board file: a few KiB of TOML.
inline constexpr InputKind BoardFileInput{"a board file", 1 * MiB};
// Flash and volume images, and what goes into them: the largest SPI flash
// parts in use hold 64 MiB.
inline constexpr InputKind ImageInput{"a flash or volume image", 64 * MiB};
inline constexpr InputKind FirmwareFileInput{"a firmware file", 64 * MiB};
inline constexpr InputKind ContentsInput{"a firmware file's contents", 64 * MiB};
// A driver image (a .efi or a host build's shared object) and its link map.
// Read more than once by their loaders: files only.
inline constexpr InputKind DriverImageInput{"a driver image", 64 * MiB, false};
inline constexpr InputKind LinkMapInput{"a link map", 16 * MiB, false};

// The bytes of a regular file, or of standard input when Path is "-" and
// the kind takes it (a pipe or a redirected file; not a terminal): read
// once per process, its bytes the same for every input that names it. A
// directory, FIFO, device or socket is refused without being opened, and a
// file of more than Kind.MaxBytes before any byte is read: each a FileError
// naming the path and why.
std::vector<uint8_t> ReadInputFile(const std::string &Path, const InputKind &Kind);
// "standard input" for "-", else the path as given.
std::string InputName(const std::string &Path, const InputKind &Kind = BoardFileInput);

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
