// The boot fuzzer's heap: when a freed block comes back, what it refuses,
// and (in the sanitizer build) that an access past a block or after its
// free stops, that the leak checker still sees through its blocks, and that
// operator new takes from it only inside a boot.
#include "BootHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define DPD_TEST_SANITIZED 1
#endif
#endif

namespace {

using dpdfuzz::BootHeap;
using dpdfuzz::BootHeapScope;

constexpr size_t SmallRegion = 64 * 1024;

TEST(BootHeap, BlocksAreAlignedDistinctAndHoldTheirBytes) {
  BootHeap Heap(SmallRegion, 1);
  std::set<uintptr_t> Seen;
  for (size_t Size : {0, 1, 15, 16, 17, 100, 4096}) {
    auto *Block = static_cast<uint8_t *>(Heap.Take(Size));
    ASSERT_NE(Block, nullptr) << Size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % 16, 0U) << Size;
    EXPECT_TRUE(Seen.insert(reinterpret_cast<uintptr_t>(Block)).second) << Size;
    // Filled as the sanitizer's allocator fills a new block.
    EXPECT_EQ(std::count(Block, Block + Size, 0xBE), static_cast<ptrdiff_t>(Size)) << Size;
    for (size_t Index = 0; Index < Size; Index++) {
      Block[Index] = static_cast<uint8_t>(Index);
    }
    for (size_t Index = 0; Index < Size; Index++) {
      ASSERT_EQ(Block[Index], static_cast<uint8_t>(Index)) << Size;
    }
  }
}

// A freed block is handed out again only after ReuseAfter boots have ended,
// and then the oldest freed first.
struct ReuseCase {
  uint32_t ReuseAfter;
  uint32_t BootsEnded;  // between the free and the next Take
  bool SameBlock;
};

class Reuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(Reuse, AFreedBlockWaitsItsBoots) {
  BootHeap Heap(SmallRegion, GetParam().ReuseAfter);
  void *First = Heap.Take(40);
  void *Second = Heap.Take(40);
  Heap.Give(First);
  Heap.Give(Second);
  for (uint32_t Boot = 0; Boot < GetParam().BootsEnded; Boot++) {
    Heap.EndBoot();
  }
  void *Next = Heap.Take(40);
  EXPECT_EQ(Next == First, GetParam().SameBlock);
  EXPECT_NE(Next, Second);
  if (GetParam().SameBlock) {
    EXPECT_EQ(Heap.Take(40), Second);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reuse,
                         testing::Values(ReuseCase{0, 0, true}, ReuseCase{1, 0, false}, ReuseCase{1, 1, true},
                                         ReuseCase{8, 7, false}, ReuseCase{8, 8, true}, ReuseCase{8, 20, true}));

TEST(BootHeap, AFreedBlockComesBackOnlyForItsOwnSize) {
  BootHeap Heap(SmallRegion, 0);
  void *Small = Heap.Take(24);
  Heap.Give(Small);
  EXPECT_NE(Heap.Take(200), Small);
  EXPECT_EQ(Heap.Take(20), Small);  // the same span of granules
}

TEST(BootHeap, WhatItCannotHoldIsNotItsToGive) {
  BootHeap Heap(4096, 0);
  EXPECT_EQ(Heap.Take(BootHeap::MaxBlock + 1), nullptr);
  std::vector<void *> Blocks;
  while (void *Block = Heap.Take(100)) {
    Blocks.push_back(Block);
  }
  EXPECT_EQ(Blocks.size(), 4096 / 128);  // 16 bytes of header, rounded to granules
  EXPECT_EQ(Heap.BytesCarved(), 4096U);
  EXPECT_EQ(Heap.Take(1), nullptr);
  int Outside = 0;
  EXPECT_FALSE(Heap.Owns(&Outside));
  EXPECT_TRUE(Heap.Owns(Blocks.back()));
}

// What a faulty program hands back: each is reported and stops it.
struct RefusalCase {
  const char *Name;
  void (*Run)(BootHeap &Heap);
  const char *Message;
};

const RefusalCase Refusals[] = {
    {"SecondFree",
     [](BootHeap &Heap) {
       void *Block = Heap.Take(32);
       Heap.Give(Block);
       Heap.Give(Block);
     },
     "a second free of a block"},
    {"InsideABlock",
     [](BootHeap &Heap) {
       auto *Block = static_cast<uint8_t *>(Heap.Take(64));
       Heap.Give(Block + 16);
     },
     "a free of a block never handed out"},
    {"NotCarvedYet",
     [](BootHeap &Heap) {
       auto *Block = static_cast<uint8_t *>(Heap.Take(64));
       Heap.Give(Block + 1024);
     },
     "a free of a block never handed out"},
    {"Misaligned",
     [](BootHeap &Heap) {
       auto *Block = static_cast<uint8_t *>(Heap.Take(64));
       Heap.Give(Block + 8);
     },
     "a free of a block never handed out"},
    {"BeforeTheFirstBlock",
     [](BootHeap &Heap) {
       auto *First = static_cast<uint8_t *>(Heap.Take(16));
       Heap.Give(First - 16);
     },
     "a free of a block never handed out"},
    {"WrongSize", [](BootHeap &Heap) { Heap.Give(Heap.Take(48), 40); }, "a sized delete of the wrong size"},
    {"ArrayAsOne", [](BootHeap &Heap) { Heap.Give(Heap.Take(48, true), 0, false); }, "delete of a block new\\[\\] made"},
    {"OneAsArray", [](BootHeap &Heap) { Heap.Give(Heap.Take(48, false), 0, true); }, "delete\\[\\] of a block new made"},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsReportedAndStops) {
  BootHeap Heap(SmallRegion, 1);
  EXPECT_DEATH(GetParam().Run(Heap), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, testing::ValuesIn(Refusals),
                         [](const testing::TestParamInfo<RefusalCase> &Info) { return Info.param.Name; });

TEST(BootHeap, ARightSizedDeleteIsTaken) {
  BootHeap Heap(SmallRegion, 0);
  void *Block = Heap.Take(48, true);
  Heap.Give(Block, 48, true);
  EXPECT_EQ(Heap.Take(48), Block);
}

#ifdef DPD_TEST_SANITIZED

// An access just outside a block, or into one freed, stops at the access.
struct AccessCase {
  const char *Name;
  ptrdiff_t Offset;  // from the block's start
  bool Freed;
};

class Access : public testing::TestWithParam<AccessCase> {};

TEST_P(Access, OutsideALiveBlockStops) {
  BootHeap Heap(SmallRegion, 1);
  auto *Block = static_cast<volatile uint8_t *>(Heap.Take(20));
  (void)Heap.Take(20);  // a neighbour, live
  if (GetParam().Freed) {
    Heap.Give(const_cast<uint8_t *>(Block));
    Heap.EndBoot();  // the next boot: still not handed out again
  }
  EXPECT_DEATH((void)Block[GetParam().Offset], "use-after-poison");
}

INSTANTIATE_TEST_SUITE_P(Cases, Access,
                         testing::Values(AccessCase{"PastTheEnd", 20, false}, AccessCase{"IntoTheSlack", 31, false},
                                         AccessCase{"TheHeaderBefore", -1, false},
                                         AccessCase{"AfterTheFree", 0, true}, AccessCase{"AfterTheFreeLast", 19, true}),
                         [](const testing::TestParamInfo<AccessCase> &Info) { return Info.param.Name; });

TEST(BootHeap, ABlockHandedOutAgainIsWhollyUsable) {
  BootHeap Heap(SmallRegion, 0);
  auto *Block = static_cast<volatile uint8_t *>(Heap.Take(20));
  Heap.Give(const_cast<uint8_t *>(Block));
  ASSERT_EQ(Heap.Take(19), const_cast<uint8_t *>(Block));
  for (size_t Index = 0; Index < 19; Index++) {
    Block[Index] = 1;
  }
  EXPECT_DEATH((void)Block[19], "use-after-poison");
}

// The sanitizer's leak checker must see pointers held in the heap's blocks,
// and must not see those a freed block held.
// On a thread of its own, so that no copy of the pointer stays in this
// thread's registers or stack.
void **HoldInBlock(BootHeap &Heap) {
  void **Holder = nullptr;
  std::thread([&Heap, &Holder] {
    Holder = static_cast<void **>(Heap.Take(sizeof(void *)));
    *Holder = std::malloc(64);
    Holder = reinterpret_cast<void **>(reinterpret_cast<uintptr_t>(Holder) ^ 1);  // out of the leak checker's sight
  }).join();
  return Holder;
}

TEST(BootHeap, TheLeakCheckerSeesThroughItsBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BootHeap Heap(SmallRegion, 1);
        (void)HoldInBlock(Heap);
        std::_Exit(__lsan_do_recoverable_leak_check());
      },
      testing::ExitedWithCode(0), "");
}

TEST(BootHeap, AFreedBlockHidesNoLeak) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BootHeap Heap(SmallRegion, 1);
        Heap.Give(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(HoldInBlock(Heap)) ^ 1));
        std::_Exit(__lsan_do_recoverable_leak_check() == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(3), "");
}

TEST(BootHeapScope, NewTakesFromTheHeapOnlyInsideABoot) {
  auto *Before = new int(1);
  {
    const BootHeapScope Boot;
    ASSERT_NE(BootHeapScope::Heap(), nullptr);
    auto *Inside = new int(2);
    std::vector<int> Grown(100, 3);
    EXPECT_TRUE(BootHeapScope::Heap()->Owns(Inside));
    EXPECT_TRUE(BootHeapScope::Heap()->Owns(Grown.data()));
    EXPECT_FALSE(BootHeapScope::Heap()->Owns(Before));
    {
      const BootHeapScope Nested;  // no boot of its own
      delete Before;
    }
    Before = new int(4);
    EXPECT_TRUE(BootHeapScope::Heap()->Owns(Before));
    auto *Large = new uint8_t[BootHeap::MaxBlock + 1];
    EXPECT_FALSE(BootHeapScope::Heap()->Owns(Large));
    delete[] Large;
    delete Inside;
  }
  auto *After = new int(5);
  EXPECT_FALSE(BootHeapScope::Heap()->Owns(After));
  delete After;
  delete Before;  // a block of the heap, given back outside any boot
}

TEST(BootHeapScope, ABlockFreedOnAnotherThreadStops) {
  int *Block = nullptr;
  {
    const BootHeapScope Boot;
    Block = new int(1);
  }
  ASSERT_TRUE(BootHeapScope::Heap()->Owns(Block));
  EXPECT_DEATH(std::thread([Block] { delete Block; }).join(), "freed on a thread other than the boots'");
  delete Block;
}

TEST(BootHeapScope, OffLeavesEveryBlockToTheSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("DPD_BOOT_HEAP", "off", 1);
        const BootHeapScope Boot;
        auto *Block = new volatile int(1);
        delete Block;
        (void)*Block;
      },
      "heap-use-after-free");
}

#endif

}  // namespace
