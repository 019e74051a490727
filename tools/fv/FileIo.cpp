#include "fv/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fv {
namespace {

std::string Named(const std::string &Path) { return Path.empty() ? std::string("\"\"") : Path; }

std::string Thousands(uint64_t Value) {
  std::string Digits = std::to_string(Value);
  for (size_t At = Digits.size(); At > 3; At -= 3) {
    Digits.insert(At - 3, ",");
  }
  return Digits;
}

[[noreturn]] void Fail(const std::string &Path, const std::string &What, int Error) {
  throw FileError(Named(Path) + ": " + What + ": " + std::strerror(Error != 0 ? Error : EIO));
}

// Closes the descriptor and, unless released, removes the temporary file.
class TemporaryFile {
 public:
  TemporaryFile(int Descriptor, std::string Path) : Descriptor_(Descriptor), Path_(std::move(Path)) {}
  ~TemporaryFile() {
    if (Descriptor_ >= 0) {
      ::close(Descriptor_);
    }
    if (!Path_.empty()) {
      ::unlink(Path_.c_str());
    }
  }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  int Descriptor() const { return Descriptor_; }
  const std::string &Path() const { return Path_; }
  // Closes the descriptor; false (with errno) when the last writes failed.
  bool Close() {
    const int Descriptor = Descriptor_;
    Descriptor_ = -1;
    return ::close(Descriptor) == 0;
  }
  void Release() { Path_.clear(); }

 private:
  int Descriptor_;
  std::string Path_;
};

// A process past its file-size limit is killed by SIGXFSZ unless it ignores
// the signal; ignored, the write fails with EFBIG and the tool can clean up.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    sigemptyset(&Ignore.sa_mask);
    ::sigaction(SIGXFSZ, &Ignore, &Previous_);
  }
  ~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &Previous_, nullptr); }
  FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
  FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

 private:
  struct sigaction Previous_ {};
};

// 0 when every byte was written, else the error.
int WriteAll(int Descriptor, std::span<const uint8_t> Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t Written = ::write(Descriptor, Bytes.data() + Done, Bytes.size() - Done);
    if (Written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (Written == 0) {
      return EIO;
    }
    Done += static_cast<size_t>(Written);
  }
  return 0;
}

// A device or a pipe named as the output (/dev/stdout, a FIFO) cannot be
// replaced by a rename: it is written in place.
void WriteInPlace(const std::string &Path, std::span<const uint8_t> Bytes) {
  // O_NONBLOCK: a FIFO nobody reads is refused (ENXIO) instead of waited on.
  const int Descriptor = ::open(Path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (Descriptor < 0) {
    if (errno == ENXIO) {
      throw FileError(Path + ": cannot write: no process reads it");
    }
    Fail(Path, "cannot write", errno);
  }
  const int Flags = ::fcntl(Descriptor, F_GETFL);
  if (Flags < 0 || ::fcntl(Descriptor, F_SETFL, Flags & ~O_NONBLOCK) != 0) {
    const int Error = errno;
    ::close(Descriptor);
    Fail(Path, "cannot write", Error);
  }
  const int Error = WriteAll(Descriptor, Bytes);
  const bool Closed = ::close(Descriptor) == 0;
  if (Error != 0 || !Closed) {
    Fail(Path, "cannot write", Error != 0 ? Error : errno);
  }
}

}  // namespace

std::string InputName(const std::string &Path, const InputKind &Kind) {
  return Kind.StandardInput && Path == "-" ? std::string("standard input") : Named(Path);
}

namespace {

std::vector<uint8_t> ReadInput(const std::string &Path, const InputKind &Kind) {
  const bool Standard = Kind.StandardInput && Path == "-";
  const std::string Name = InputName(Path, Kind);
  struct stat Status {};
  if (Standard) {
    if (::fstat(STDIN_FILENO, &Status) != 0) {
      Fail(Name, "cannot read", errno);
    }
    if (::isatty(STDIN_FILENO) != 0) {
      throw FileError("standard input: is a terminal: give " + std::string(Kind.What) +
                      " through a pipe or a redirection");
    }
  } else if (::stat(Path.c_str(), &Status) != 0) {
    Fail(Path, "cannot open", errno);
  }
  // What is not a regular file may never end (a device) or block the open
  // (a FIFO without a writer); neither is opened.
  if (S_ISDIR(Status.st_mode)) {
    throw FileError(Name + ": is a directory, not a file");
  }
  if (!Standard && !S_ISREG(Status.st_mode)) {
    const char *Type = S_ISFIFO(Status.st_mode)   ? "a FIFO"
                       : S_ISCHR(Status.st_mode)  ? "a character device"
                       : S_ISBLK(Status.st_mode)  ? "a block device"
                       : S_ISSOCK(Status.st_mode) ? "a socket"
                                                  : "not a regular file";
    throw FileError(Name + ": is " + Type + ", not a regular file: give " + Kind.What + " as a file" +
                    (Kind.StandardInput ? ", or - for standard input" : ""));
  }
  const std::string Limit = std::string(Kind.What) + " may have (" + std::to_string(Kind.MaxBytes / MiB) + " MiB)";
  if (S_ISREG(Status.st_mode) && static_cast<uint64_t>(Status.st_size) > Kind.MaxBytes) {
    throw FileError(Name + ": " + Thousands(static_cast<uint64_t>(Status.st_size)) + " bytes, more than " + Limit);
  }
  int Descriptor = STDIN_FILENO;
  if (!Standard) {
    // O_NONBLOCK: had the file become a FIFO since stat, the open would not wait for a writer.
    Descriptor = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (Descriptor < 0) {
      Fail(Path, "cannot open", errno);
    }
  }
  struct Closer {
    int Descriptor;
    ~Closer() {
      if (Descriptor != STDIN_FILENO) {
        ::close(Descriptor);
      }
    }
  } Closing{Descriptor};
  if (!Standard) {
    if (::fstat(Descriptor, &Status) != 0) {
      Fail(Path, "cannot read", errno);
    }
    if (!S_ISREG(Status.st_mode)) {
      throw FileError(Name + ": changed while it was opened, and is no longer a regular file");
    }
  }
  std::vector<uint8_t> Bytes;
  if (S_ISREG(Status.st_mode)) {
    Bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(Status.st_size), Kind.MaxBytes)));
  }
  // A file that grows while it is read, and standard input, stop one byte
  // past the limit.
  uint8_t Chunk[1 << 16];
  for (;;) {
    const uint64_t Room = Kind.MaxBytes + 1 - Bytes.size();
    const ssize_t Read = ::read(Descriptor, Chunk, static_cast<size_t>(std::min<uint64_t>(sizeof(Chunk), Room)));
    if (Read < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fail(Name, "cannot read", errno);
    }
    if (Read == 0) {
      return Bytes;
    }
    // Refused before the byte past the limit is kept: the buffer's growth
    // would otherwise double a full one.
    if (Bytes.size() + static_cast<uint64_t>(Read) > Kind.MaxBytes) {
      throw FileError(Name + ": more bytes than " + Limit + "; read no further");
    }
    Bytes.insert(Bytes.end(), Chunk, Chunk + Read);
  }
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string &Path, const InputKind &Kind) {
  if (!Kind.StandardInput || Path != "-") {
    return ReadInput(Path, Kind);
  }
  // Read at the first input that names it; later ones, and children forked
  // after, get the same bytes.
  static std::optional<std::vector<uint8_t>> Kept;
  if (!Kept) {
    Kept = ReadInput(Path, Kind);
  } else if (Kept->size() > Kind.MaxBytes) {
    throw FileError("standard input: " + Thousands(Kept->size()) + " bytes, more than " + Kind.What +
                    " may have (" + std::to_string(Kind.MaxBytes / MiB) + " MiB)");
  }
  return *Kept;
}

void WriteFileAtomically(const std::string &Path, std::span<const uint8_t> Bytes) {
  if (Path.empty()) {
    throw FileError("\"\": an empty path names no file to write");
  }
  struct stat Existing {};
  const bool Exists = ::stat(Path.c_str(), &Existing) == 0;
  if (Exists && S_ISDIR(Existing.st_mode)) {
    throw FileError(Path + ": is a directory, not a file");
  }
  const FileSizeSignalIgnored Ignored;
  if (Exists && !S_ISREG(Existing.st_mode)) {
    WriteInPlace(Path, Bytes);
    return;
  }

  // A link keeps pointing at the file it names, which is the one replaced.
  std::error_code Unresolved;
  const std::filesystem::path Target =
      Exists ? std::filesystem::canonical(Path, Unresolved) : std::filesystem::path(Path);
  if (Unresolved) {
    Fail(Path, "cannot write", Unresolved.value());
  }
  const std::filesystem::path Folder = Target.parent_path().empty() ? std::filesystem::path(".") : Target.parent_path();
  std::string Template = (Folder / ("." + Target.filename().string() + ".XXXXXX")).string();
  const int Descriptor = ::mkstemp(Template.data());
  if (Descriptor < 0) {
    Fail(Path, "cannot write", errno);
  }
  TemporaryFile Temporary(Descriptor, Template);
  // The mode a new file gets (or the one the file had), not mkstemp's 0600.
  mode_t Mode = 0;
  if (Exists) {
    Mode = Existing.st_mode & 07777;
  } else {
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    Mode = 0666 & ~Mask;
  }
  if (::fchmod(Temporary.Descriptor(), Mode) != 0) {
    Fail(Path, "cannot write", errno);
  }
  if (const int Error = WriteAll(Temporary.Descriptor(), Bytes); Error != 0) {
    Fail(Path, "cannot write", Error);
  }
  if (::fsync(Temporary.Descriptor()) != 0 && errno != EINVAL) {
    Fail(Path, "cannot write", errno);
  }
  if (!Temporary.Close()) {
    Fail(Path, "cannot write", errno);
  }
  if (::rename(Temporary.Path().c_str(), Target.c_str()) != 0) {
    Fail(Path, "cannot write", errno);
  }
  Temporary.Release();
}

void WriteFileAtomically(const std::string &Path, std::string_view Text) {
  WriteFileAtomically(Path, std::span(reinterpret_cast<const uint8_t *>(Text.data()), Text.size()));
}

class StandardOutput::Buffer : public std::streambuf {
 public:
  Buffer() { setp(Bytes_, Bytes_ + sizeof(Bytes_)); }

  // 0 when every byte so far got out, else the first error.
  int Error() const { return Error_; }
  bool Flush() {
    const auto Pending = std::span(reinterpret_cast<const uint8_t *>(pbase()), static_cast<size_t>(pptr() - pbase()));
    if (Error_ == 0 && !Pending.empty()) {
      Error_ = WriteAll(STDOUT_FILENO, Pending);
    }
    setp(Bytes_, Bytes_ + sizeof(Bytes_));
    return Error_ == 0;
  }

 protected:
  int_type overflow(int_type Character) override {
    if (!Flush()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(Character, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(Character);
      pbump(1);
    }
    return traits_type::not_eof(Character);
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  char Bytes_[1 << 16];
  int Error_ = 0;
};

StandardOutput::StandardOutput() : Buffer_(std::make_unique<Buffer>()) { Previous_ = std::cout.rdbuf(Buffer_.get()); }

StandardOutput::~StandardOutput() {
  if (Previous_ != nullptr) {
    Buffer_->Flush();
    std::cout.rdbuf(Previous_);
  }
}

int StandardOutput::Finish(const char *Tool, int Status) {
  std::cout.flush();
  Buffer_->Flush();
  std::cout.rdbuf(Previous_);
  Previous_ = nullptr;
  int Error = Buffer_->Error();
  if (Error == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
    Error = errno != 0 ? errno : EIO;
  }
  // A file system that reports write errors only when the file is closed.
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF && Error == 0) {
    Error = errno;
  }
  if (Error == 0) {
    return Status;
  }
  std::cerr << Tool << ": cannot write standard output: " << std::strerror(Error) << '\n';
  return 2;
}

}  // namespace fv
