// What the emulated platform finds on its own: pool blocks freed twice or
// written outside their bounds, and pointers it keeps that lead into memory
// that is gone. Called from outside every image, as another driver.
#include "BootFixture.h"
#include "Guids.h"
#include "firmware/PageArena.h"
#include "firmware/References.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstring>

#include <unistd.h>

namespace dpdtest {
namespace {

using ::testing::HasSubstr;

constexpr EFI_GUID ProtocolA = {0xA, 0, 0, {0}};
constexpr EFI_GUID ProtocolB = {0xB, 0, 0, {0}};

bool SanitizerBuild() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

class Findings : public BootTest {
 protected:
  void SetUp() override { Boot(); }
  VOID *Pool(UINTN Size) {
    VOID *Block = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, Size, &Block), EFI_SUCCESS);
    return Block;
  }
  std::vector<emu::Defect> DefectsOf(emu::DefectKind Kind) {
    std::vector<emu::Defect> Found;
    for (const auto &Defect : P().Report().Defects) {
      if (Defect.Kind == Kind) {
        Found.push_back(Defect);
      }
    }
    return Found;
  }
};

using PoolIdentity = Findings;

TEST_F(PoolIdentity, ASecondFreePoolIsADefectEvenAfterLaterAllocations) {
  VOID *First = Pool(48);
  ASSERT_EQ(Bs()->FreePool(First), EFI_SUCCESS);
  // Blocks of the same size that the heap could have placed where the first
  // one was.
  std::vector<VOID *> Later;
  for (int Index = 0; Index < 8; Index++) {
    Later.push_back(Pool(48));
    EXPECT_NE(Later.back(), First);
  }
  EXPECT_EQ(Bs()->FreePool(First), EFI_INVALID_PARAMETER);
  const auto Defects = P().Report().Defects;
  ASSERT_EQ(Defects.size(), 1u);
  EXPECT_EQ(Defects[0].Id, emu::Service::FreePool);
  EXPECT_THAT(Defects[0].What, HasSubstr("freed before"));
  // The later blocks are untouched by it.
  for (VOID *Block : Later) {
    const emu::Allocation *Record = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Block));
    ASSERT_NE(Record, nullptr);
    EXPECT_TRUE(Record->Live);
    EXPECT_EQ(Bs()->FreePool(Block), EFI_SUCCESS);
  }
  ExpectDefects();
}

TEST_F(PoolIdentity, FreedPoolIsFilledAndHeldBackOnlyUpToItsBudget) {
  auto *Block = static_cast<uint8_t *>(Pool(32));
  ASSERT_EQ(Bs()->FreePool(Block), EFI_SUCCESS);
  if (!SanitizerBuild()) {
    EXPECT_THAT(std::vector<uint8_t>(Block, Block + 32), ::testing::Each(emu::MemoryServices::FreedFill));
  }
  // Freeing more than the budget gives the oldest blocks back to the heap.
  constexpr UINTN Megabyte = 1 << 20;
  const size_t Blocks = emu::MemoryServices::QuarantineBytes / Megabyte + 8;
  for (size_t Index = 0; Index < Blocks; Index++) {
    ASSERT_EQ(Bs()->FreePool(Pool(Megabyte)), EFI_SUCCESS);
  }
  std::vector<emu::ForbiddenRange> Freed;
  P().Firmware().Memory().FreedRanges(Freed);
  uint64_t HeldBack = 0;
  for (const auto &Range : Freed) {
    HeldBack += Range.Size;
  }
  EXPECT_LE(HeldBack, emu::MemoryServices::QuarantineBytes);
  EXPECT_GE(HeldBack, emu::MemoryServices::QuarantineBytes - Megabyte);
}

struct DamageCase {
  const char *Name;
  ptrdiff_t Offset;  // of the byte written, from the block's start
  const char *Reported;
};

class PoolDamage : public Findings, public ::testing::WithParamInterface<DamageCase> {};

// The plain build finds the damage when the block is freed, or at the end of
// the boot; the sanitizer build stops at the write itself.
TEST_P(PoolDamage, IsFoundAtFreePoolAndAtTheEndOfTheBoot) {
  constexpr UINTN Size = 21;
  auto *Freed = static_cast<uint8_t *>(Pool(Size));
  auto *Kept = static_cast<uint8_t *>(Pool(Size));
  if (SanitizerBuild()) {
    EXPECT_DEATH(Freed[GetParam().Offset] = 0x5A, "use-after-poison|heap-buffer-overflow");
    EXPECT_EQ(Bs()->FreePool(Freed), EFI_SUCCESS);
    EXPECT_EQ(Bs()->FreePool(Kept), EFI_SUCCESS);
    return;
  }
  Freed[GetParam().Offset] = 0x5A;
  Kept[GetParam().Offset] = 0x5A;
  EXPECT_EQ(Bs()->FreePool(Freed), EFI_SUCCESS);
  const auto AtFree = DefectsOf(emu::DefectKind::Rule);
  ASSERT_EQ(AtFree.size(), 1u);
  EXPECT_THAT(AtFree[0].What, HasSubstr(GetParam().Reported));
  const auto AtEnd = DefectsOf(emu::DefectKind::PoolCorruption);
  ASSERT_EQ(AtEnd.size(), 1u);
  EXPECT_EQ(AtEnd[0].Subject, reinterpret_cast<uint64_t>(Kept));
  EXPECT_THAT(AtEnd[0].What, HasSubstr(GetParam().Reported));
  ExpectDefects();
}

INSTANTIATE_TEST_SUITE_P(Writes, PoolDamage,
                         ::testing::Values(DamageCase{"OneBytePastTheEnd", 21, "past the end of 21 bytes of pool"},
                                           DamageCase{"SevenBytesPastTheEnd", 27, "past the end"},
                                           DamageCase{"TheByteBefore", -1, "before 21 bytes of pool"},
                                           DamageCase{"TheHeader", -16, "before 21 bytes of pool"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Page allocations have an inaccessible page either side: an access past
// them faults there, is recorded, and goes on in the guard page, in both
// builds, so it never reaches the next live allocation.
struct GuardCase {
  const char *Name;
  int64_t Offset;  // of the byte touched, from the start of two pages
  bool Write;
  const char *Reported;
};

void PrintTo(const GuardCase &Case, std::ostream *Out) { *Out << Case.Name; }

class PageGuard : public Findings, public ::testing::WithParamInterface<GuardCase> {
 protected:
  EFI_PHYSICAL_ADDRESS Pages(UINTN Count) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    EXPECT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, Count, &Address), EFI_SUCCESS);
    return Address;
  }
};

TEST_P(PageGuard, AnAccessBesideThePagesIsADefectNamingTheirAllocation) {
  const EFI_PHYSICAL_ADDRESS Neighbour = Pages(1);
  const EFI_PHYSICAL_ADDRESS Table = Pages(2);
  ASSERT_EQ(Table + 2 * EFI_PAGE_SIZE + EFI_PAGE_SIZE, Neighbour - EFI_PAGE_SIZE)
      << "the two allocations lie next to each other, a guard page each between them";
  volatile uint8_t *Byte = reinterpret_cast<volatile uint8_t *>(Table + GetParam().Offset);
  if (GetParam().Write) {
    *Byte = 0x5A;
  } else {
    (void)*Byte;
  }
  // The neighbour is untouched, and the boot goes on.
  const auto *Next = reinterpret_cast<const uint8_t *>(Neighbour);
  EXPECT_THAT(std::vector<uint8_t>(Next, Next + EFI_PAGE_SIZE), ::testing::Each(emu::MemoryServices::FreshFill));
  const auto Found = DefectsOf(emu::DefectKind::PageOverrun);
  ASSERT_EQ(Found.size(), 1u) << Describe(P().Report(), P());
  EXPECT_EQ(Found[0].Id, emu::Service::AllocatePages);
  EXPECT_EQ(Found[0].Caller, emu::OutsideImages);
  EXPECT_EQ(Found[0].Subject, Table);
  EXPECT_THAT(Found[0].What, HasSubstr(GetParam().Reported)) << Found[0].What;
  EXPECT_THAT(Found[0].What, HasSubstr("2 page(s) that the 2nd AllocatePages call of the platform allocated"));
  // Freeing the pages keeps what was found; the guards are given back with them.
  EXPECT_EQ(Bs()->FreePages(Table, 2), EFI_SUCCESS);
  EXPECT_EQ(DefectsOf(emu::DefectKind::PageOverrun).size(), 1u);
  EXPECT_EQ(Bs()->FreePages(Neighbour, 1), EFI_SUCCESS);
  ExpectDefects();
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, PageGuard,
    ::testing::Values(GuardCase{"OneBytePastTheEnd", 2 * EFI_PAGE_SIZE, true, "a write by the platform at"},
                      GuardCase{"TheLastByteOfTheGuard", 3 * EFI_PAGE_SIZE - 1, true, "4096 byte(s) past the end of"},
                      GuardCase{"TheByteBefore", -1, true, "1 byte(s) before the start of"},
                      GuardCase{"AReadPastTheEnd", 2 * EFI_PAGE_SIZE + 8, false, "a read by the platform"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Findings, PagesWithinTheirBoundsTouchNoGuard) {
  EFI_PHYSICAL_ADDRESS Table = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &Table), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(Table), 0, 3 * EFI_PAGE_SIZE);
  EXPECT_TRUE(P().Report().Defects.empty()) << Describe(P().Report(), P());
  EXPECT_EQ(Bs()->FreePages(Table, 3), EFI_SUCCESS);
  // Given back, the guards are ordinary pages for the next allocation.
  EFI_PHYSICAL_ADDRESS Again = Table - EFI_PAGE_SIZE;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Again), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(Again), 0, EFI_PAGE_SIZE);
  EXPECT_TRUE(P().Report().Defects.empty()) << Describe(P().Report(), P());
  EXPECT_EQ(Bs()->FreePages(Again, 1), EFI_SUCCESS);
}

// The guards' fault handler takes only their faults: any other goes to the
// handler that was there before it (a sanitizer's, a fuzzer's, a trap
// layer's). In a process of its own, where the arena's handler comes second.
void EarlierHandler(int, siginfo_t *, void *) {
  constexpr char Text[] = "the earlier handler\n";
  (void)!write(2, Text, sizeof(Text) - 1);
  _exit(3);
}

TEST(GuardPageFaults, AnyOtherFaultGoesToTheHandlerInstalledBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction Action {};
        Action.sa_sigaction = EarlierHandler;
        Action.sa_flags = SA_SIGINFO;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGSEGV, &Action, nullptr);
        emu::PageArena::Instance();
        struct sigaction Now {};
        sigaction(SIGSEGV, nullptr, &Now);
        if (Now.sa_sigaction == EarlierHandler) {
          _exit(4);  // the arena's handler is not in front of it
        }
        *reinterpret_cast<volatile int *>(16) = 1;
      },
      ::testing::ExitedWithCode(3), "the earlier handler");
}

// Where a pointer the platform keeps is left leading.
struct DanglingCase {
  const char *Name;
  // Makes the holder and frees (or unloads) what it points to.
  std::function<void(emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *Bs)> Arrange;
  const char *Holder;
  const char *Target;
};

void PrintTo(const DanglingCase &Case, std::ostream *Out) { *Out << Case.Name; }

class LeftPointing : public Findings, public ::testing::WithParamInterface<DanglingCase> {};

VOID EFIAPI Ignore(EFI_EVENT, VOID *) {}

VOID *NewPool(EFI_BOOT_SERVICES *Bs, UINTN Size) {
  VOID *Block = nullptr;
  Bs->AllocatePool(EfiBootServicesData, Size, &Block);
  return Block;
}

TEST_P(LeftPointing, IsADefectNamingWhatHoldsItAndWhereItLeads) {
  GetParam().Arrange(P(), Bs());
  const auto Found = DefectsOf(emu::DefectKind::DanglingReference);
  ASSERT_EQ(Found.size(), 1u) << Describe(P().Report(), P());
  EXPECT_THAT(Found[0].What, HasSubstr(GetParam().Holder));
  EXPECT_THAT(Found[0].What, HasSubstr(std::string("points into ") + GetParam().Target));
  ExpectDefects();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LeftPointing,
    ::testing::Values(
        DanglingCase{"InterfaceInFreedPool",
                     [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                       VOID *Record = NewPool(Bs, 48);
                       EFI_HANDLE Handle = nullptr;
                       Bs->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, Record);
                       Bs->FreePool(Record);
                     },
                     "at the end of the boot, the interface of 0000000A-0000-0000-0000-000000000000 on handle #",
                     "freed pool (48 bytes of pool allocated by the platform)"},
        DanglingCase{"ConfigurationTableInFreedPool",
                     [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                       VOID *Table = NewPool(Bs, 8);
                       Bs->InstallConfigurationTable(&ProtocolB, Table);
                       Bs->FreePool(Table);
                     },
                     "configuration table 0000000B-0000-0000-0000-000000000000", "freed pool"},
        DanglingCase{"ConfigurationTableInFreedPages",
                     [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                       EFI_PHYSICAL_ADDRESS Pages = 0;
                       Bs->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 2, &Pages);
                       Bs->InstallConfigurationTable(&ProtocolB, reinterpret_cast<VOID *>(Pages + 4096));
                       Bs->FreePages(Pages, 2);
                     },
                     "configuration table 0000000B", "freed pages (8192 bytes of pages"},
        DanglingCase{"NotifyContextInFreedPool",
                     [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                       VOID *Context = NewPool(Bs, 16);
                       EFI_EVENT Event;
                       Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, Context, &Event);
                       Bs->FreePool(Context);
                     },
                     "the notify context of event #1", "freed pool"},
        DanglingCase{"NotifyContextOfAProtocolNotification",
                     [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                       VOID *Context = NewPool(Bs, 16);
                       EFI_EVENT Event;
                       VOID *Registration;
                       Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, Context, &Event);
                       Bs->RegisterProtocolNotify(&ProtocolA, Event, &Registration);
                       Bs->FreePool(Context);
                     },
                     "the notify context of event #1 (the notification of 0000000A", "freed pool"},
        DanglingCase{"WordOfAnInstalledRecord",
                     [](emu::EmulatedBoot &, EFI_BOOT_SERVICES *Bs) {
                       auto *Record = static_cast<uint64_t *>(NewPool(Bs, 24));
                       VOID *Buffer = NewPool(Bs, 100);
                       Record[0] = 0;
                       Record[1] = reinterpret_cast<uint64_t>(Buffer) + 40;
                       Record[2] = 0;
                       EFI_HANDLE Handle = nullptr;
                       Bs->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, Record);
                       Bs->FreePool(Buffer);
                     },
                     "the word at offset 8 of the interface of 0000000A", "freed pool (100 bytes"},
        DanglingCase{"NotifyFunctionInAnUnloadedImage",
                     [](emu::EmulatedBoot &Platform, EFI_BOOT_SERVICES *Bs) {
                       EFI_EVENT Event;
                       Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, &Event);
                       // The test's own code standing in for an image's.
                       const auto Code = reinterpret_cast<uint64_t>(&Ignore);
                       emu::Firmware &Fw = Platform.Firmware();
                       Fw.Images().Add(7, Code, 1, "Stand-in#7");
                       Fw.Images().Remove(7);
                       Fw.CheckUnloadedImage(7, Code, 1);
                     },
                     "after Stand-in#7 was unloaded, the notify function of event #1",
                     "the unloaded image Stand-in#7"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Findings, PointersIntoLiveMemoryAreNoDefect) {
  VOID *Record = Pool(48);
  EFI_HANDLE Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE, Record);
  // Pages freed and then taken again by another allocation are live again.
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &Pages), EFI_SUCCESS);
  ASSERT_EQ(Bs()->FreePages(Pages, 1), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Again = Pages;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiACPIMemoryNVS, 1, &Again), EFI_SUCCESS);
  Bs()->InstallConfigurationTable(&ProtocolB, reinterpret_cast<VOID *>(Again));
  EXPECT_TRUE(P().Report().Defects.empty()) << Describe(P().Report(), P());
  EXPECT_TRUE(P().Firmware().References().Find().empty());
}

TEST_F(Findings, AReferenceFoundAfterAnUnloadIsReportedOnce) {
  VOID *Context = Pool(16);
  EFI_EVENT Event;
  Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, Context, &Event);
  Bs()->FreePool(Context);
  P().Firmware().References().Check("after the first check");
  P().Firmware().References().Check("after the second check");
  const auto Found = DefectsOf(emu::DefectKind::DanglingReference);
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_THAT(Found[0].What, HasSubstr("after the first check, the notify context of event #1"));
  EXPECT_EQ(Found[0].Subject, reinterpret_cast<uint64_t>(Context));
  ExpectDefects();
}

// Another model adds its own holders and its own out-of-bounds memory; a
// range may be forbidden to some holders only (SMRAM to those outside SMM).
TEST_F(Findings, OtherModelsAddHoldersAndRangesForbiddenToSomeHoldersOnly) {
  static uint8_t Guarded[64];
  const auto Base = reinterpret_cast<uint64_t>(Guarded);
  emu::Firmware &Fw = P().Firmware();
  Fw.References().AddTargets([Base](std::vector<emu::ForbiddenRange> &Ranges) {
    Ranges.push_back({Base, sizeof(Guarded), "guarded memory", emu::OutsideImages, false,
                      [](const emu::HeldPointer &Held) { return !Held.InsideSmm; }});
  });
  Fw.References().AddHolders([Base](std::vector<emu::HeldPointer> &Held) {
    Held.push_back({Base + 8, "an entry kept inside", emu::OutsideImages, false, true});
    Held.push_back({Base + 16, "an entry kept outside", emu::OutsideImages, false, false});
  });
  const auto Found = Fw.References().Find();
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].Holder, "an entry kept outside");
  EXPECT_EQ(Found[0].Target, "guarded memory");
  EXPECT_EQ(Found[0].Pointer, Base + 16);
  ExpectDefects();
}

}  // namespace
}  // namespace dpdtest
