// Numbers as every tool writes and reads them: the whole text or nothing,
// within range.
#include "fv/Numbers.h"

#include <gtest/gtest.h>

namespace {

// The limit is inclusive: "0XfF" passes with a maximum of 0xFF, while "0x100000000" is one above
// UINT32_MAX and gives nothing.
TEST(Numbers, TakeTheWholeTextWithinRange) {
  struct Case {
    const char *Text;
    uint64_t Max;
    // Empty means refused, which keeps a rejected text distinct from a parsed 0.
    std::optional<uint64_t> Value;
  };
  // The last row is 2^64, which would wrap to 0 in 64 bits, so comparing the result with Max
  // afterwards could not catch it.
  const Case Cases[] = {
      {"0", 10, 0},
      {"32", UINT32_MAX, 32},
      {"0x20", UINT32_MAX, 0x20},
      {"0XfF", 0xFF, 0xFF},
      {"0xFFFFFFFF", UINT32_MAX, 0xFFFFFFFF},
      {"0x100000000", UINT32_MAX, std::nullopt},
      {"99999999999", UINT32_MAX, std::nullopt},
      {"0x20junk", UINT32_MAX, std::nullopt},
      {"20 ", UINT32_MAX, std::nullopt},
      {"-1", UINT32_MAX, std::nullopt},
      {"+1", UINT32_MAX, std::nullopt},
      {"0x", UINT32_MAX, std::nullopt},
      {"", UINT32_MAX, std::nullopt},
      {"abc", UINT32_MAX, std::nullopt},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(fv::ParseUnsigned(Case.Text, Case.Max), Case.Value) << '"' << Case.Text << '"';
  }
}

// Unlike ParseUnsigned, a 0x prefix is refused here. Sixteen F digits fill 64 bits; a 1 with
// sixteen zeros needs a 65th.
TEST(Numbers, HexDigitsAloneUpTo64Bits) {
  struct Case {
    const char *Text;
    std::optional<uint64_t> Value;
  };
  const Case Cases[] = {
      {"0001", 1},
      {"1f", 0x1F},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"10000000000000000", std::nullopt},
      {"0x1F", std::nullopt},
      {"1g", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(fv::ParseHexDigits(Case.Text), Case.Value) << '"' << Case.Text << '"';
  }
}

TEST(Numbers, HexIsUpperCaseAfter0xPaddedToTheDigitsAsked) {
  EXPECT_EQ(fv::Hex(0), "0x0");
  EXPECT_EQ(fv::Hex(0xABCDEF), "0xABCDEF");
  EXPECT_EQ(fv::Hex(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
  // The second argument is a minimum that leaves out the 0x: 5 gains one zero, while 0x123 below
  // keeps all three digits.
  EXPECT_EQ(fv::Hex(0x5, 2), "0x05");
  EXPECT_EQ(fv::Hex(0x1F, 8), "0x0000001F");
  EXPECT_EQ(fv::Hex(0x123, 2), "0x123");
}

}  // namespace
