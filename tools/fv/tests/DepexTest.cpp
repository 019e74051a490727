// Dependency expressions: the text an integrator writes becomes the PI byte
// code with the operators' precedence (NOT, then AND, then OR), the listing
// shows byte code as its opcodes and the opcodes so written compile back,
// and a text or code that is not a valid expression is refused or shown as
// malformed with the place.
#include "fv/Depex.h"
#include "fv/Guid.h"

#include "Pi/PiFirmwareFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

const std::string A = "13A3F0F6-264A-3EF0-F2E0-DEC512342F34";
const std::string B = "5B1B31A1-9562-11D2-8E3F-00A0C969723B";
const std::string C = "220E73B6-6BDB-4413-8405-B974B108619A";

struct CompileCase {
  const char *Name;
  std::string Text;
  std::string Opcodes;  // as DescribeDepex shows the code
};

void PrintTo(const CompileCase &Case, std::ostream *Out) { *Out << Case.Name; }

std::string ToLower(std::string Text) {
  for (char &Character : Text) {
    Character = static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
  }
  return Text;
}

class DepexCompiles : public ::testing::TestWithParam<CompileCase> {};

TEST_P(DepexCompiles, ToThePostfixByteCode) {
  const auto Code = fv::CompileDepex(GetParam().Text);
  EXPECT_EQ(fv::DescribeDepex(Code), GetParam().Opcodes);
  EXPECT_EQ(Code.back(), EFI_DEP_END);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepexCompiles,
    ::testing::Values(CompileCase{"True", "TRUE", "TRUE END"}, CompileCase{"LowerCase", "true", "TRUE END"},
                      CompileCase{"OneProtocol", A, "PUSH " + A + " END"},
                      CompileCase{"And", A + " AND " + B, "PUSH " + A + " PUSH " + B + " AND END"},
                      CompileCase{"AndBindsTighterThanOr", A + " OR " + B + " AND " + C,
                                  "PUSH " + A + " PUSH " + B + " PUSH " + C + " AND OR END"},
                      CompileCase{"Parentheses", "(" + A + " OR " + B + ") AND NOT " + C,
                                  "PUSH " + A + " PUSH " + B + " OR PUSH " + C + " NOT AND END"},
                      CompileCase{"Before", "BEFORE " + A, "BEFORE " + A + " END"},
                      CompileCase{"After", "after " + B, "AFTER " + B + " END"},
                      CompileCase{"ScheduleOnRequest", "SOR " + A, "SOR PUSH " + A + " END"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The opcodes as the listing shows them are a text the compiler takes back,
// to the same byte code.
TEST_P(DepexCompiles, BackFromTheOpcodesTheListingShows) {
  const auto Code = fv::CompileDepex(GetParam().Text);
  EXPECT_EQ(fv::CompileDepex(GetParam().Opcodes), Code);
  EXPECT_EQ(fv::CompileDepex(ToLower(GetParam().Opcodes)), Code);
}

TEST(Depex, PushIsFollowedByTheGuidInItsStoredLayout) {
  const auto Code = fv::CompileDepex(A);
  ASSERT_EQ(Code.size(), 18u);
  EXPECT_EQ(Code[0], EFI_DEP_PUSH);
  const EFI_GUID Expected = {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
  EXPECT_EQ(std::memcmp(Code.data() + 1, &Expected, sizeof(Expected)), 0);
}

struct RefusalCase {
  const char *Name;
  std::string Text;
  const char *Reason;
};

void PrintTo(const RefusalCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DepexRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DepexRefuses, ATextThatIsNoExpression) {
  try {
    fv::CompileDepex(GetParam().Text);
    FAIL() << "compiled";
  } catch (const std::invalid_argument &Error) {
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepexRefuses,
    ::testing::Values(RefusalCase{"Empty", "  ", "it is empty"},
                      RefusalCase{"OperatorFirst", "AND " + A, "\"AND\" stands where an operand belongs"},
                      RefusalCase{"MissingOperand", A + " AND", "ends where an operand belongs"},
                      RefusalCase{"TwoOperands", A + " " + B, "follows a complete expression"},
                      RefusalCase{"Unclosed", "(" + A, "is not closed"},
                      RefusalCase{"BeforeWithMore", "BEFORE " + A + " AND " + B, "stands alone"},
                      RefusalCase{"BeforeInside", A + " AND BEFORE " + B, "stands where an operand belongs"},
                      RefusalCase{"NotAGuid", "PcdProtocol", "neither an operator nor a GUID"},
                      RefusalCase{"OpcodesWithoutEnd", "PUSH " + A, "do not end with END"},
                      RefusalCase{"PushWithoutGuid", "PUSH", "without its GUID"},
                      RefusalCase{"PushOfNoGuid", "PUSH END", "\"END\" is not a GUID"},
                      RefusalCase{"AndOfOneValue", "PUSH " + A + " AND END", "needs 2 value(s) on the stack and finds 1"},
                      RefusalCase{"NotOfNothing", "NOT TRUE END", "needs 1 value(s) on the stack and finds 0"},
                      RefusalCase{"TwoValuesLeft", "PUSH " + A + " PUSH " + B + " END", "END finds 2 values"},
                      RefusalCase{"NothingLeft", "END", "END finds 0 values"},
                      RefusalCase{"AfterEnd", "PUSH " + A + " END TRUE", "\"TRUE\" follows END"},
                      RefusalCase{"GuidWithoutPush", A + " END", "a GUID follows PUSH, BEFORE or AFTER"},
                      RefusalCase{"BeforeNotAlone", "PUSH " + A + " BEFORE " + B + " END", "stands alone"},
                      RefusalCase{"SorLater", "PUSH " + A + " SOR END", "may only come first"},
                      RefusalCase{"Parenthesis", "( PUSH " + A + " ) END", "neither an opcode nor a GUID"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

std::string Nested(const std::string &Open, const std::string &Inner, const std::string &Close, size_t Levels) {
  std::string Text;
  for (size_t Level = 0; Level < Levels; Level++) {
    Text += Open;
  }
  Text += Inner;
  for (size_t Level = 0; Level < Levels; Level++) {
    Text += Close;
  }
  return Text;
}

// Parentheses and NOT nest up to 256 levels; beyond, the text is refused
// with the reason, however deep (35,000 levels overflowed the stack once),
// and the message quotes the text's start only.
TEST(Depex, NestingIsBoundedAndDeeperTextIsRefused) {
  EXPECT_EQ(fv::DescribeDepex(fv::CompileDepex(Nested("(", "TRUE", ")", 255))), "TRUE END");
  EXPECT_EQ(fv::CompileDepex(Nested("NOT ", "TRUE", "", 255)).size(), 257u);
  for (const auto &Text : {Nested("(", "TRUE", ")", 256), Nested("NOT ", A, "", 256),
                           Nested("( NOT ", "TRUE", ")", 128), Nested("(", "TRUE", ")", 35000)}) {
    try {
      fv::CompileDepex(Text);
      ADD_FAILURE() << "compiled " << Text.size() << " characters";
    } catch (const std::invalid_argument &Error) {
      const std::string What = Error.what();
      EXPECT_THAT(What, HasSubstr("nest deeper than 256 levels"));
      EXPECT_LT(What.size(), 200u);
    }
  }
}

TEST(Depex, ShowsMalformedCodeWithWhereItGoesWrong) {
  EXPECT_THAT(fv::DescribeDepex(std::vector<uint8_t>{EFI_DEP_TRUE}), HasSubstr("malformed: no END"));
  EXPECT_THAT(fv::DescribeDepex(std::vector<uint8_t>{EFI_DEP_PUSH, 1, 2, 3}), HasSubstr("lacks its GUID"));
  EXPECT_THAT(fv::DescribeDepex(std::vector<uint8_t>{0x42}), HasSubstr("opcode 66 at byte 0"));
  EXPECT_THAT(fv::DescribeDepex(std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END, 0}), HasSubstr("1 bytes follow END"));
}

}  // namespace
}  // namespace fvtest
