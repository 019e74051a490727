// A directory of its own for each test, removed with everything in it, for
// the tests of the command lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fvtest {

// Gives a test files on disk under one path in the system's temporary directory, named from the
// process id, suite and test. Construct it inside a running test, because current_test_info() is
// null elsewhere, and only once per test: a second instance gets the same path and empties it.
// Write and operator/ resolve names under that path, while Read takes a path as they return it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const auto *Test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = "fvtools-" + std::to_string(getpid()) + "-" + Test->test_suite_name() + "-" + Test->name();
    // Parameterised suites and tests have '/' in their names, which would nest directories.
    std::replace(Name.begin(), Name.end(), '/', '-');
    Path_ = std::filesystem::temp_directory_path() / Name;
    std::filesystem::remove_all(Path_);
    std::filesystem::create_directories(Path_);
  }
  ~ScratchDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code Ignored;
    std::filesystem::remove_all(Path_, Ignored);
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) const {
    const std::filesystem::path File = Path_ / Name;
    std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()),
                                                static_cast<std::streamsize>(Bytes.size()));
    return File.string();
  }
  std::vector<uint8_t> Read(const std::string &Path) const {
    std::ifstream Stream(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  }
  std::string operator/(const std::string &Name) const { return (Path_ / Name).string(); }

 private:
  std::filesystem::path Path_;
};

}  // namespace fvtest
