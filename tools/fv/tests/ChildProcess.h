// A command run in a child process under conditions the test process must
// not take on itself: a file-size limit (a disk that fills partway through a
// write), or without root's privileges (so that a folder without write
// permission refuses root's tools too).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fvtest {

struct ChildConditions {
  std::optional<rlim_t> FileSizeLimit;  // bytes
  bool Unprivileged = false;            // as user and group nobody when run as root
};

// Body's return value as the child's exit status; -1 when the child did not
// exit by itself (a signal).
inline int RunInChild(const std::function<int()> &Body, const ChildConditions &Conditions) {
  std::fflush(nullptr);
  const pid_t Child = ::fork();
  if (Child < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (Child == 0) {
    constexpr id_t Nobody = 65534;
    if (Conditions.Unprivileged && ::geteuid() == 0 && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)) {
      ::_exit(125);
    }
    if (Conditions.FileSizeLimit) {
      const rlimit Limit{*Conditions.FileSizeLimit, *Conditions.FileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &Limit) != 0) {
        ::_exit(125);
      }
    }
    const int Status = Body();
    std::fflush(nullptr);
    ::_exit(Status);
  }
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0) {
  }
  if (WIFEXITED(Status)) {
    EXPECT_NE(WEXITSTATUS(Status), 125) << "the child could not take on its conditions";
    return WEXITSTATUS(Status);
  }
  return -1;
}

}  // namespace fvtest
