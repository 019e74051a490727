#include "JudgeFault.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

bool Judging = false;

constexpr const char *Blame =
    "fuzz target: this fault is the judge's, met while it judged what the boot left, not the driver's\n";

void Terminate() {
  if (Judging) {
    (void)std::fputs(Blame, stderr);
  }
  std::abort();
}

}  // namespace

// The sanitizers call this with their summary line as they report; it
// replaces the runtime's own, which prints the line alone.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer runtime's own name
extern "C" void __sanitizer_report_error_summary(const char *Summary) {
  (void)std::fprintf(stderr, "%s\n", Summary);
  if (Judging) {
    (void)std::fputs(Blame, stderr);
  }
}

namespace dpdfuzz {

JudgingScope::JudgingScope() {
  static const std::terminate_handler Installed = std::set_terminate(Terminate);
  (void)Installed;
  Judging = true;
}

JudgingScope::~JudgingScope() { Judging = false; }

}  // namespace dpdfuzz
