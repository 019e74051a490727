// Which records the graphics output driver's calls may go through, and
// which addresses of an image a tool may read.
#include "Guids.h"
#include "JudgeFixture.h"
#include "firmware/AsanPoison.h"

#include <gtest/gtest.h>

#include <cstring>

namespace judgetest {

namespace {

// The graphics output driver's calls go only through a record it can read:
// naturally aligned, in live memory, its operations in a loaded image.
TEST(Callable, OnlyARecordTheGraphicsOutputDriverCanReadIsCalled) {
  Boot Run({});
  auto *Policy = Run.Platform().Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
  ASSERT_NE(Policy, nullptr);
  EXPECT_TRUE(judge::Observer::Callable(Run.Platform(), Policy));
  VOID *Block = nullptr;
  ASSERT_EQ(Run.Platform().Firmware().Memory().AllocatePool(EfiBootServicesData, 64, &Block, 1), EFI_SUCCESS);
  auto *Odd = static_cast<uint8_t *>(Block) + 1;
  std::memcpy(Odd, Policy, sizeof(*Policy));
  EXPECT_FALSE(judge::Observer::Callable(Run.Platform(), reinterpret_cast<const DISPLAY_POLICY_PROTOCOL *>(Odd)));
}

// In the sanitizer build an image's globals have marked gaps between them:
// an address the driver hands over that falls in one is named, never read.
// The first naturally aligned Length bytes of image 1 marked whole, or 0 in a
// build without marks.
uint64_t MarkedGap(Boot &Run, uint64_t Length) {
  const auto &Image = Run.Platform().Image(1);
  for (uint64_t At = Image.Base(); At + Length <= Image.Base() + Image.Size(); At += sizeof(uint64_t)) {
    bool Whole = Run.Platform().Firmware().IsReadable(At, Length);
    for (uint64_t Word = At; Whole && Word < At + Length; Word += sizeof(uint64_t)) {
      Whole = EMU_POISONED(Word, sizeof(uint64_t));
    }
    if (Whole) {
      return At;
    }
  }
  return 0;
}

TEST(Callable, AMarkedGapOfTheImageHandedTheRegistryIsNamedNotRead) {
  Boot Run({.Board = [](emu::BoardConfig &Board) { Board.PointerRegistry = true; }, .Runtime = true});
  const uint64_t Gap = MarkedGap(Run, sizeof(uint64_t));
  if (Gap == 0) {
    GTEST_SKIP() << "no marked gaps in this build's images";
  }
  EXPECT_FALSE(Run.Platform().Firmware().ToolMayRead(Gap, sizeof(uint64_t)));
  Run.Platform().Firmware().Models().Registry()->Add(Gap, 1);
  EXPECT_EQ(Run.Broken(), std::vector<Rule>{Rule::Registry}) << Run.Why();
  EXPECT_NE(Run.Why().find("which is no pointer variable of its image"), std::string::npos) << Run.Why();
}

TEST(Callable, ARecordInAMarkedGapOfTheImageIsNeverCalled) {
  Boot Run({});
  const uint64_t Gap = MarkedGap(Run, sizeof(DISPLAY_POLICY_PROTOCOL));
  if (Gap == 0) {
    GTEST_SKIP() << "no marked gap of a record's size in this build's images";
  }
  EXPECT_FALSE(judge::Observer::Callable(Run.Platform(), reinterpret_cast<const DISPLAY_POLICY_PROTOCOL *>(Gap)));
}

}  // namespace

}  // namespace judgetest
