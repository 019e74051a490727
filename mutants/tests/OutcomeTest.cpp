// What each mutant's answer comes to, the share the report gives, and the
// list of harmless survivors.
#include "MutantReport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dpdmutants {
namespace {

const Mutation Some{MutationKind::Bit, 0x1000, 1, 0};

Json Boot(const char *Board, bool Passed, bool Same) {
  Json One = {{"board", Board}, {"passed", Passed}, {"why", Passed ? Json::array() : Json::array({"entry: wrong"})},
              {"same", Same}};
  if (!Same) {
    One["line"] = 7;
    One["was"] = "a";
    One["now"] = "b";
  }
  return One;
}

TEST(MutantOutcome, EachAnswerComesToItsFate) {
  struct Case {
    const char *What;
    Json Answer;
    Fate Expected;
    const char *Board;
  };
  const Case Cases[] = {
      {"refused", {{"refused", "bad"}}, Fate::Refused, ""},
      {"not decoded", {{"undecoded", "stops short"}}, Fate::Undecoded, ""},
      {"hung", {{"stopped", "hung: no end within 4 s"}, {"doing", "boot default"}}, Fate::Hung, "default"},
      {"crashed booting", {{"stopped", "crashed: Segmentation fault"}, {"doing", "boot smm-load"}}, Fate::Crashed,
       "smm-load"},
      {"crashed loading", {{"stopped", "crashed: Segmentation fault"}, {"doing", "load"}}, Fate::Crashed, ""},
      {"crashed judging", {{"stopped", "crashed: Segmentation fault"}, {"doing", "judge smm-load"}},
       Fate::JudgeCrashed, "smm-load"},
      {"out of processor time",
       {{"stopped", std::string("crashed: ") + ::strsignal(SIGPROF)}, {"doing", "boot pm-timer-stuck"}},
       Fate::Hung, "pm-timer-stuck"},
      {"hung judging", {{"stopped", "hung: no end within 4 s"}, {"doing", "judge default"}}, Fate::JudgeCrashed,
       "default"},
      {"emulator gave up", {{"error", "no SMRAM"}, {"doing", "boot smm-load"}}, Fate::Stopped, "smm-load"},
      {"judge threw", {{"error", "vector::at"}, {"doing", "judge default"}}, Fate::JudgeCrashed, "default"},
      {"all the same", {{"boards", {Boot("a", true, true), Boot("b", true, true)}}}, Fate::Unchanged, ""},
      {"one differs", {{"boards", {Boot("a", true, true), Boot("b", true, false)}}}, Fate::Survived, "b"},
      {"one fails", {{"boards", {Boot("a", true, false), Boot("b", false, false)}}}, Fate::Caught, "b"},
      {"fails the same", {{"boards", {Boot("a", false, true)}}}, Fate::Caught, "a"},
  };
  for (const auto &Each : Cases) {
    const MutantOutcome Got = Classify(Some, Each.Answer);
    EXPECT_EQ(Got.Is, Each.Expected) << Each.What;
    EXPECT_EQ(Got.Board, Each.Board) << Each.What;
  }
  const MutantOutcome Caught = Classify(Some, {{"boards", {Boot("a", true, false), Boot("b", false, false)}}});
  EXPECT_EQ(Caught.Why, "entry: wrong");
  const MutantOutcome Survived =
      Classify(Some, {{"boards", {Boot("a", true, false), Boot("b", true, true), Boot("c", true, false)}}});
  EXPECT_EQ(Survived.Differing, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Survived.Line, 7u);
  EXPECT_EQ(Survived.Was, "a");
  EXPECT_EQ(Survived.Now, "b");
}

std::vector<MutantOutcome> Outcomes(std::initializer_list<std::pair<Fate, bool>> Fates) {
  std::vector<MutantOutcome> All;
  for (const auto &[Is, Harmless] : Fates) {
    MutantOutcome One;
    One.Is = Is;
    One.Change = "R+0x0: nop -> int3";
    One.Differing = {"default"};
    One.Board = "default";
    if (Harmless) {
      One.Harmless = "never runs";
    }
    All.push_back(One);
  }
  return All;
}

// The report's words with its wrapping undone.
std::string Unwrapped(const std::string &Text) {
  std::string Words;
  std::istringstream In(Text);
  for (std::string Word; In >> Word;) {
    Words += (Words.empty() ? "" : " ") + Word;
  }
  return Words;
}

TEST(MutantOutcome, TheShareCountsWhatRanToTheEndAndChanged) {
  const auto All = Outcomes({{Fate::Caught, false}, {Fate::Caught, false}, {Fate::Caught, false},
                             {Fate::Survived, false}, {Fate::Survived, true}, {Fate::Crashed, false},
                             {Fate::Hung, false}, {Fate::Unchanged, false}, {Fate::Undecoded, false},
                             {Fate::Refused, false}});
  const Tally Counted = Count(All);
  EXPECT_EQ(Counted.Judged(), 5u);
  EXPECT_EQ(Counted.Changed(), 7u);
  EXPECT_EQ(Counted.Harmless, 1u);
  EXPECT_EQ(Counted.Unexplained(), 1u);
  std::ostringstream Out;
  PrintRun(Out, {"image.efi", 1, "all", 10, 90, 10, 2, 4, false}, All, Counted);
  const std::string Text = Out.str();
  const std::string Words = Unwrapped(Text);
  EXPECT_TRUE(Text.starts_with("Verdict      1 survivor(s)")) << Text;
  EXPECT_NE(Words.find("caught 3 of 5 (60.0%)"), std::string::npos) << Text;
  EXPECT_NE(Words.find("5 of 7 (71.4%)"), std::string::npos) << Text;
  EXPECT_NE(Text.find("why harmless: never runs"), std::string::npos) << Text;
  EXPECT_TRUE(Text.ends_with("\n2 survivors, 3 caught\n")) << Text;
  std::istringstream Lines(Text);
  for (std::string Line; std::getline(Lines, Line);) {
    EXPECT_LE(Line.size(), 100u) << Line;
  }
}

TEST(MutantOutcome, AJudgeCrashFailsTheRunEvenWithoutSurvivors) {
  const auto All = Outcomes({{Fate::Caught, false}, {Fate::Survived, true}, {Fate::JudgeCrashed, false}});
  const Tally Counted = Count(All);
  EXPECT_EQ(Counted.Unexplained(), 1u);
  std::ostringstream Out;
  PrintRun(Out, {"image.efi", 1, "all", 3, 90, 10, 2, 4, false}, All, Counted);
  EXPECT_TRUE(Out.str().starts_with("Verdict      the judge crashed on 1 mutant(s)\n")) << Out.str();
  EXPECT_NE(Out.str().find("\nJudge crashed: "), std::string::npos) << Out.str();
  const auto Clean = Outcomes({{Fate::Caught, false}, {Fate::Survived, true}, {Fate::Unchanged, false}});
  EXPECT_EQ(Count(Clean).Unexplained(), 0u);
}

std::string Written(const std::string &Text) {
  const std::string Path = ::testing::TempDir() + "harmless-" +
                           std::to_string(std::hash<std::string>{}(Text)) + ".txt";
  std::ofstream(Path) << Text;
  return Path;
}

// A mutant that wrote over a string the summary quotes still gets its
// outcome, the bytes shown as U+FFFD.
TEST(MutantOutcome, BytesThatAreNoUtf8StillGiveText) {
  const Json Said = {{"name", std::string("Dxe\x8F\xFF")}, {"size", 16}};
  EXPECT_EQ(JsonText(Said), "{\"name\":\"Dxe\xEF\xBF\xBD\xEF\xBF\xBD\",\"size\":16}");
  EXPECT_EQ(JsonText(Json::parse(JsonText(Said, 1))), JsonText(Said));
}

TEST(MutantHarmlessList, NamesEachChangeWithItsReason) {
  const HarmlessList List = ReadHarmlessList(Written("# comment\n\nchange: A+0x1: nop -> int3\nwhy: never runs\n"
                                                     "change: B+0x2: mov eax, 1 -> mov eax, 3\nwhy: any odd value\n"));
  EXPECT_EQ(List.Why("A+0x1: nop -> int3"), "never runs");
  EXPECT_EQ(List.Why("B+0x2: mov eax, 1 -> mov eax, 3"), "any odd value");
  EXPECT_FALSE(List.Why("A+0x1: nop -> int1"));
}

TEST(MutantHarmlessList, AMalformedFileIsRefusedAtItsLine) {
  const std::pair<const char *, const char *> Cases[] = {
      {"change: A\nchange: B\nwhy: x\n", ":2: a change without"},
      {"why: x\n", ":1: a \"why: \" line with no"},
      {"change: A\nwhy: \n", ":2: an empty reason"},
      {"change: A\n", ":1: a change without its"},
      {"# ok\nsomething\n", ":2: neither"},
  };
  for (const auto &[Text, Said] : Cases) {
    try {
      ReadHarmlessList(Written(Text));
      ADD_FAILURE() << "accepted: " << Text;
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find(Said), std::string::npos) << Error.what();
    }
  }
  EXPECT_THROW(ReadHarmlessList("/nonexistent/harmless.txt"), std::runtime_error);
}

}  // namespace
}  // namespace dpdmutants
