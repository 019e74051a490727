// Text from files as the tools print it: every control character that a
// terminal would act on (C0, DEL, C1, and bytes outside valid UTF-8, which a
// terminal may read as 8-bit C1 controls) is shown as an escape; printable
// text, multibyte characters included, is left as it is.
#include "fv/TerminalText.h"

#include <gtest/gtest.h>

namespace fvtest {
namespace {

struct EscapeCase {
  const char *Name;
  std::string Text;
  std::string Shown;
};

void PrintTo(const EscapeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Printable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Printable, ShowsControlsAsEscapesAndKeepsTheRest) { EXPECT_EQ(fv::Printable(GetParam().Text), GetParam().Shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    ::testing::Values(
        EscapeCase{"Plain", "board strap-high (0x9D48)", "board strap-high (0x9D48)"},
        EscapeCase{"TitleSequence", "evil\x1B]0;owned\x07!", "evil\\x1B]0;owned\\x07!"},
        EscapeCase{"ColourSequence", "\x1B[31mred", "\\x1B[31mred"},
        EscapeCase{"TabNewlineReturn", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
        EscapeCase{"NulAndDel", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
        EscapeCase{"C1Csi", "x\xC2\x9B" "31m", "x\\u009B31m"},
        EscapeCase{"LastC1AndFirstPrintable", "\xC2\x9F\xC2\xA0", "\\u009F\xC2\xA0"},
        EscapeCase{"MultibyteKept", "\xC3\x97 \xE2\x80\x94 \xF0\x9F\x98\x80", "\xC3\x97 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        EscapeCase{"LoneHighByte", "bad\xFF.fv", "bad\\xFF.fv"},
        EscapeCase{"Bare8BitCsi", "\x9B" "2J", "\\x9B2J"},
        EscapeCase{"TruncatedSequence", "\xE2\x80", "\\xE2\\x80"},
        EscapeCase{"OverlongSlash", "\xC0\xAF", "\\xC0\\xAF"},
        EscapeCase{"OverlongThreeBytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        EscapeCase{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PrintableLines, KeepsLineBreaksAndEscapesTheRest) {
  EXPECT_EQ(fv::PrintableLines("first\nsecond \x1B[2J\r\n"), "first\nsecond \\x1B[2J\\r\n");
}

}  // namespace
}  // namespace fvtest
