// The board settings' one declaration against what is written from it:
// docs/boards.md's key tables, the report's board section and the boot
// fuzzer's fixed head.
#include "BoardFile.h"
#include "BoardSchema.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

namespace {

// The doc with each section's key table written from the settings: the
// table after the section's heading, up to the first line that is no row.
std::string WithSettingsTables(std::string Doc) {
  for (const auto &Section : dpdsim::BoardSections()) {
    const std::string Heading =
        Section.Name.empty() ? "### Top level\n" : "### `[" + std::string(Section.Name) + "]`\n";
    const size_t At = Doc.find(Heading);
    const size_t Table = At == std::string::npos ? At : Doc.find("| Key | Default | Meaning |\n", At);
    if (Table == std::string::npos) {
      ADD_FAILURE() << "docs/boards.md has no key table under \"" << Heading.substr(0, Heading.size() - 1) << "\"";
      continue;
    }
    size_t End = Table;
    while (End < Doc.size() && Doc[End] == '|') {
      End = Doc.find('\n', End) + 1;
    }
    Doc.replace(Table, End - Table, dpdsim::SettingsTable(Section.Name));
  }
  return Doc;
}

TEST(BoardSchema, TheDocsKeyTablesAreTheSettings) {
  std::ifstream In(DPD_DOCS_DIR "/boards.md");
  ASSERT_TRUE(In) << "cannot read " DPD_DOCS_DIR "/boards.md";
  std::stringstream Text;
  Text << In.rdbuf();
  const std::string Doc = Text.str();
  const std::string Written = WithSettingsTables(Doc);
  if (Written != Doc) {
    const std::string Path = std::string(DPD_TEST_OUTPUT_DIR) + "/boards.md";
    std::ofstream(Path) << Written;
    ADD_FAILURE() << "docs/boards.md's key tables differ from the settings in sim/BoardSchema.cpp; the doc as it "
                     "must be: "
                  << Path << " (copy it over docs/boards.md)";
  }
}

// A setting's row is all the reader needs: each typed one lands where its
// row says, and each of a syntax of its own has its reader (a table where it
// takes none is refused with the key, as any type that does not fit).
TEST(BoardSchema, EverySettingIsReadAsItsRowSays) {
  for (const auto &Setting : dpdsim::BoardSettings()) {
    if (Setting.Section.empty()) {
      continue;  // the top level's own, read by ParseBoardText
    }
    SCOPED_TRACE(Setting.Name());
    if (Setting.Type != dpdsim::SettingType::Custom) {
      ASSERT_NE(Setting.Set, nullptr);
      ASSERT_NE(Setting.Get, nullptr);
    }
    const std::string Text = "[" + std::string(Setting.Section) + "]\n" + std::string(Setting.Key) + " = { x = 1 }\n";
    try {
      (void)dpdsim::ParseBoardText(Text, "row.toml");
      ADD_FAILURE() << "a table taken for " << Setting.Name();
    } catch (const dpdsim::InputError &Error) {
      EXPECT_NE(std::string(Error.what()).find("row.toml:2: " + Setting.Name() + ": expected "), std::string::npos)
          << Error.what();
    }
  }
}

// What a board file says about the fuzzer's settings survives the trip
// through the fuzzer's head and extension block: boards that differ from the
// default in each.
TEST(BoardSchema, TheFuzzHeadCarriesEachSettingThere) {
  const auto Carried = [](const dpdsim::BoardState &Board) {
    std::array<uint8_t, dpdsim::FuzzHeadSize> Head{};
    std::array<uint8_t, dpdsim::FuzzBlockSize> Block{};
    dpdsim::EncodeFuzzHead(Board, Head);
    dpdsim::EncodeFuzzBlock(Board, Block);
    dpdsim::BoardState Decoded;
    dpdsim::DecodeFuzzHead(Head, Decoded);
    dpdsim::DecodeFuzzBlock(Block, Decoded);
    for (const auto &Setting : dpdsim::BoardSettings()) {
      if (Setting.Fuzz.Decode != nullptr && Setting.Get != nullptr) {
        EXPECT_EQ(Setting.Get(Decoded), Setting.Get(Board)) << Setting.Name();
      }
    }
    return Decoded;
  };
  const dpdsim::BoardFile Board = dpdsim::ParseBoardText(R"(
[firmware]
boot-mode = 0x21
hob-list = false
[cpu]
interrupts = false
[chipset]
lpc-device-id = 0xA14F
acpi-base = 0x0401
acpi-control = 0x05
gpio-communities = []
video-strap = 1
[embedded-controller]
status = 0x08
[clock]
tsc-hz = 3_000_000_000
port-read = "1 us"
pause = "7 ns"
[pm-timer]
bits = 32
start-count = 0xFFFFFF00
fault = "jump"
jump-at = "200 us"
jump-by = 10000
[tables]
tsc-frequency = 1234
[smm]
communication = false
locked = true
lock-order = "smm-first"
map-answer = "too-large"
[protocols]
pointer-registry = true
smm-variable = true
[boot-script]
fill-at-record-install = true
)",
                                                         "fuzzed.toml");
  const dpdsim::BoardState Decoded = Carried(Board);
  const dpdsim::BoardState Without = Carried(dpdsim::ParseBoardText("[pcd]\npresent = false\n[smm]\npresent = false\n", "without.toml"));
  EXPECT_FALSE(Without.Config.Pcd);
  EXPECT_FALSE(Without.Config.Smm);
  EXPECT_TRUE(Decoded.Config.Chipset.GpioCommunities.empty());
  EXPECT_EQ(Decoded.Config.Chipset.AcpiBase, 0x0401);
  // Bits the fuzzer sets at random come to a board in range: no clock
  // stops; and a boot's board holds to the fuzzer's: a PM timer over the
  // configuration ports moves away, a known chip keeps its PMC.
  std::array<uint8_t, dpdsim::FuzzHeadSize> Head{};
  Head[9] = 0xF0;  // ACPI base 0xCF0: its timer at 0xCF8
  Head[10] = 0x0C;
  Head[1] = 1;  // no PMC at 0:31.2
  Head[7] = 0x48;  // on a 9D48
  Head[8] = 0x9D;
  dpdsim::BoardState Random;
  dpdsim::DecodeFuzzHead(Head, Random);
  EXPECT_EQ(Random.Config.Chipset.AcpiBase, 0x0CF0);
  EXPECT_FALSE(Random.Config.Chipset.PowerManagementController);
  const dpdsim::BoardState Booted = dpdsim::FuzzedBoard(Random);
  EXPECT_EQ(Booted.Config.Chipset.AcpiBase, 0x1CF0);
  EXPECT_TRUE(Booted.Config.Chipset.PowerManagementController);
  EXPECT_EQ(Random.Config.Clock.TscHz, 1'000'000u);
  EXPECT_EQ(Random.Config.Clock.PortReadCost, emu::Nanoseconds(dpdsim::MinFuzzPortReadNanoseconds));
  EXPECT_FALSE(Random.Config.EmbeddedControllerStatus);
  EXPECT_FALSE(Random.PublishedTscHz);
  // A block of every bit set: what needs SMM stays off on a board without
  // it, and the attacker's map answer needs the PCD database too.
  std::array<uint8_t, dpdsim::FuzzBlockSize> Block{};
  Block.fill(0xFF);
  dpdsim::BoardState Bare;
  dpdsim::DecodeFuzzBlock(Block, Bare);
  EXPECT_FALSE(Bare.Config.Pcd);
  EXPECT_FALSE(Bare.Config.Smm);
  EXPECT_FALSE(Bare.Config.SmmLocked);
  EXPECT_FALSE(Bare.Config.SmmVariable);
  EXPECT_TRUE(Bare.Config.PointerRegistry);
  EXPECT_EQ(Bare.Config.Attacker.Map, emu::SmramMapAnswer::Honest);
  EXPECT_TRUE(Bare.BootScript.FillAtRecordInstall);
  Block[dpdsim::FuzzBlockFlags] = 0xFE;  // the PCD database, without SMM
  dpdsim::BoardState NoSmm;
  dpdsim::DecodeFuzzBlock(Block, NoSmm);
  EXPECT_TRUE(NoSmm.Config.Pcd);
  EXPECT_EQ(NoSmm.Config.Attacker.Map, emu::SmramMapAnswer::Honest);
  Block[dpdsim::FuzzBlockFlags] = 0x09;  // SMM, locked, without the PCD database
  dpdsim::BoardState NoPcd;
  dpdsim::DecodeFuzzBlock(Block, NoPcd);
  EXPECT_TRUE(NoPcd.Config.Smm);
  EXPECT_TRUE(NoPcd.Config.SmmLocked);
  EXPECT_EQ(NoPcd.Config.Attacker.Map, emu::SmramMapAnswer::Honest);
  Block[dpdsim::FuzzBlockFlags] = 0x00;
  dpdsim::BoardState Both;
  dpdsim::DecodeFuzzBlock(Block, Both);
  EXPECT_EQ(Both.Config.Attacker.Map, emu::SmramMapAnswer::TooLarge);
}

}  // namespace
