// A fault met while a fuzz target judges its boot is the judge's, not the
// driver's: while a JudgingScope lives, a sanitizer's report or an exception
// that ends the target is followed by a line that says so.
#pragma once

namespace dpdfuzz {

class JudgingScope {
 public:
  JudgingScope();
  ~JudgingScope();
  JudgingScope(const JudgingScope &) = delete;
  JudgingScope &operator=(const JudgingScope &) = delete;
};

}  // namespace dpdfuzz
