// The emulator's watch on the driver's SMM code at SMRAM's edge: each write
// into SMRAM held to what the writer owns, reads of SMRAM through pointers
// code outside SMM handed over, a byte outside SMRAM read twice within one
// entry point, and writes outside SMRAM. The driver's own routines make the
// accesses, with their state set as a fault elsewhere would leave it.
#include "BootFixture.h"
#include "BootScriptBuilder.h"
#include "BootScriptTable.h"
#include "Guids.h"
#include "Guid/BootScriptTable.h"
#include "firmware/SmmServices.h"

#include <gmock/gmock.h>

#include <cstring>

namespace dpdtest {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr emu::ImageOptions SmmLoad = {EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true};

class SmmBoundaryWatch : public BootTest {
 protected:
  // A DXE load and an SMM load of the driver, both started: the record, its
  // table and the SMM copy in place. A third SMM image, never started, owns
  // SMM pool of its own.
  void SetUp() override {
    Boot();
    Load();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Smm_ = &Load(SmmLoad);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Other_ = &Load(SmmLoad);
    Table_ = emu::BootScriptBuilder(P()).FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  }
  void TearDown() override {
    for (VOID *Block : Smram_) {
      P().Firmware().Memory().FreeSmramPool(Block);
    }
    BootTest::TearDown();
  }
  emu::LoadedImage &Smm() { return *Smm_; }
  BOOT_SCRIPT_TABLE_STATE *&Current() { return Smm_->Variable<BOOT_SCRIPT_TABLE_STATE *>("CurrentScriptState"); }
  BOOT_SCRIPT_TABLE_STATE *&Copy() { return Smm_->Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"); }
  uint8_t *SmramOf(emu::ImageNumber Owner, uint8_t Fill = 0) {
    VOID *Block = nullptr;
    EXPECT_EQ(P().Firmware().Memory().AllocateSmramPool(EfiRuntimeServicesData, 64, &Block, Owner), EFI_SUCCESS);
    std::memset(Block, Fill, 64);
    Smram_.push_back(Block);
    return static_cast<uint8_t *>(Block);
  }
  std::vector<std::string> Defects() {
    std::vector<std::string> All;
    for (const auto &Found : P().Firmware().Log().Defects()) {
      All.push_back(Found.What);
    }
    return All;
  }

  emu::LoadedImage *Smm_ = nullptr;
  emu::LoadedImage *Other_ = nullptr;
  uint8_t *Table_ = nullptr;

 private:
  std::vector<VOID *> Smram_;
};

// Where SMM ready-to-lock writes the copy (SmmOwned, and the 16 bytes of the
// record when the copy has no table): into the copy itself, or its own SMM
// pool, is SMM's own business; into anything else in SMRAM a defect that
// names the block's owner and the instruction.
struct TargetCase {
  const char *Name;
  enum { GenuineCopy, OwnPool, AnotherImagesPool, SmmCoresMemory, AnotherImage } Target;
  const char *Owner;  // in the defect; none: no defect
};

class SmramWriteTarget : public SmmBoundaryWatch, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(SmramWriteTarget, IsHeldToWhatTheWriterOwns) {
  const TargetCase &Case = GetParam();
  uint8_t *Target = reinterpret_cast<uint8_t *>(Copy());
  switch (Case.Target) {
    case TargetCase::GenuineCopy: break;
    case TargetCase::OwnPool: Target = SmramOf(Smm().Number()); break;
    case TargetCase::AnotherImagesPool: Target = SmramOf(Other_->Number()); break;
    case TargetCase::SmmCoresMemory: Target = SmramOf(emu::OutsideImages); break;
    case TargetCase::AnotherImage: Target = reinterpret_cast<uint8_t *>(Other_->AddressOf("SmramMap")); break;
  }
  Copy() = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(Target);
  if (Case.Owner != nullptr) {
    ExpectDefects();
  }
  P().InstallSmmReadyToLock();
  EXPECT_EQ(Target[15], 1);  // the write was carried out: the watch only watches
  if (Case.Owner == nullptr) {
    EXPECT_TRUE(Defects().empty());
    return;
  }
  // SmmOwned, written by the notification itself.
  EXPECT_THAT(Defects(), Contains(AllOf(HasSubstr("wrote 1 byte(s) of SMRAM not its own at " +
                                                  emu::Hex(reinterpret_cast<uint64_t>(Target) + 15)),
                                        HasSubstr(Case.Owner), HasSubstr("at OnSmmReadyToLock+"),
                                        HasSubstr("the SMM notification for EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID"))));
  for (const auto &Found : P().Firmware().Log().Defects()) {
    EXPECT_EQ(Found.Caller, Smm().Number());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SmramWriteTarget,
    ::testing::Values(TargetCase{"TheGenuineCopy", TargetCase::GenuineCopy, nullptr},
                      TargetCase{"ItsOwnSmmPool", TargetCase::OwnPool, nullptr},
                      TargetCase{"AnotherImagesSmmPool", TargetCase::AnotherImagesPool, "DisplayPolicyDxe#3's SMM pool"},
                      TargetCase{"TheSmmCoresOwnMemory", TargetCase::SmmCoresMemory, "the SMM core's own SMM pool"},
                      TargetCase{"AnotherSmmImage", TargetCase::AnotherImage, "the image DisplayPolicyDxe#3"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A record token code outside SMM pointed at another image's SMM pool: the
// SMM load read the token and refused the record; had it taken it (as with no
// SMRAM map to hold it to), its read of the record at SMM ready-to-lock would
// go where code outside SMM pointed, and the defect says so.
TEST_F(SmmBoundaryWatch, AReadOfSmramThroughAPointerFromOutsideIsADefect) {
  uint8_t *Victim = SmramOf(Other_->Number(), 0x77);
  P().Firmware().Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN,
                                 reinterpret_cast<uint64_t>(Victim));
  emu::LoadedImage &Late = Load(SmmLoad);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto &LateCurrent = Late.Variable<BOOT_SCRIPT_TABLE_STATE *>("CurrentScriptState");
  EXPECT_EQ(LateCurrent, nullptr);
  EXPECT_TRUE(Defects().empty());
  ExpectDefects();
  LateCurrent = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(Victim);
  Late.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState") = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(SmramOf(Late.Number()));
  Current() = Copy();  // the first SMM load has nothing to do
  P().InstallSmmReadyToLock();
  ASSERT_EQ(Defects().size(), 2u);  // its two words
  EXPECT_THAT(Defects()[0], AllOf(HasSubstr("read 8 byte(s) of SMRAM not its own at " +
                                            emu::Hex(reinterpret_cast<uint64_t>(Victim))),
                                 HasSubstr("DisplayPolicyDxe#3's SMM pool"), HasSubstr("at OnSmmReadyToLock+"),
                                 HasSubstr("the answer of PcdGet64"), HasSubstr("TokenNumber=0x30000")));
}

// Two reads of the same bytes of the outside record within one SMM entry
// point: the record is the platform's pages, which code outside SMM may
// rewrite between them. Each read alone, in entry points of their own, is
// none.
TEST_F(SmmBoundaryWatch, AByteOutsideSmramReadTwiceInOneEntryPointIsADefect) {
  BOOT_SCRIPT_TABLE_STATE *Record = emu::BootScriptBuilder(P()).Record();
  Record->ScriptBase = 0;
  Current() = Record;
  for (int Entry = 0; Entry < 2; Entry++) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    DRIVER_ROUTINE(Smm(), CloseBootScriptTable)();
  }
  EXPECT_TRUE(Defects().empty());
  ExpectDefects();
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    DRIVER_ROUTINE(Smm(), CloseBootScriptTable)();
    DRIVER_ROUTINE(Smm(), CloseBootScriptTable)();
  }
  ASSERT_EQ(Defects().size(), 1u);
  EXPECT_THAT(Defects()[0], AllOf(HasSubstr("read the same byte outside SMRAM twice"),
                                 HasSubstr(emu::Hex(reinterpret_cast<uint64_t>(Record))),
                                 HasSubstr("DisplayPolicyDxe#1's pages block"), HasSubstr("at CloseBootScriptTable+"),
                                 HasSubstr("and again at CloseBootScriptTable+")));
}

// Outside SMRAM an SMM load fills only memory it allocated itself: its own
// pool is no defect, the table of another image's record is.
TEST_F(SmmBoundaryWatch, AWriteOutsideSmramIsADefectUnlessTheMemoryIsTheWritersOwn) {
  BOOT_SCRIPT_TABLE_STATE *Record = emu::BootScriptBuilder(P()).Record();
  VOID *Own = nullptr;
  ASSERT_EQ(P().Firmware().Memory().AllocatePool(EfiBootServicesData, 0x1000, &Own, Smm().Number()), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE Mine = *Record;
  Mine.ScriptBase = reinterpret_cast<uint64_t>(Own);
  std::memcpy(Own, Table_, 0x40);
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    Current() = &Mine;
    DRIVER_ROUTINE(Smm(), CloseBootScriptTable)();
  }
  EXPECT_TRUE(Defects().empty());
  EXPECT_EQ(static_cast<uint8_t *>(Own)[0x40], 0xFF);
  ExpectDefects();
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    Current() = Record;
    DRIVER_ROUTINE(Smm(), CloseBootScriptTable)();
  }
  // The table's length field, written by the close itself (the terminator by
  // the byte copy it calls).
  EXPECT_THAT(Defects(), Contains(AllOf(HasSubstr("wrote 4 byte(s) outside SMRAM at " +
                                                  emu::Hex(reinterpret_cast<uint64_t>(Table_) + 5)),
                                        HasSubstr("the platform's pages block"), HasSubstr("at CloseBootScriptTable+"),
                                        HasSubstr("no field the driver writes outside SMRAM"))));
  P().Firmware().Memory().FreePool(Own);
}

// Code outside SMM rewriting what SMM reads, at each of its moments: SMM
// sees the rewrite, and code outside SMM sees the boot's own state again once
// the entry point is over.
struct AttackCase {
  const char *Name;
  emu::SmmAttack Attack;
};

class Attacked : public BootTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(Attacked, SmmSeesTheRewriteAndNothingElseDoes) {
  emu::BoardConfig Board;
  Board.Attacker.Attacks = {GetParam().Attack};
  Boot(Board);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::BootScriptBuilder Builder(P());
  BOOT_SCRIPT_TABLE_STATE *Record = Builder.Record();
  emu::LoadedImage &Smm = Load(SmmLoad);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t *Table = Builder.FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  const BOOT_SCRIPT_TABLE_STATE Before = *Record;
  P().InstallSmmReadyToLock();
  EXPECT_EQ(Builder.Record(), Record);
  EXPECT_EQ(std::memcmp(Record, &Before, sizeof(Before)), 0);
  EXPECT_EQ(Builder.SmmRecord(), Builder.SmmCopy());
  const auto Gets = P().Trace().Of(emu::Service::PcdGet64);
  const BOOT_SCRIPT_TABLE_STATE *Copy = Builder.SmmCopy();
  ASSERT_NE(Copy, nullptr);
  switch (GetParam().Attack.What) {
    case emu::SmmAttack::Field::RecordToken:
      // Its entry read the token where the attacker pointed it, and refused.
      EXPECT_TRUE(std::any_of(Gets.begin(), Gets.end(), [&](const emu::ServiceCall &Call) {
        return Call.Caller == Smm.Number() && Call.Arguments[1] == BOOT_SCRIPT_STATE_TOKEN &&
               Call.Output != reinterpret_cast<uint64_t>(Record);
      }));
      EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("CurrentScriptState"), Copy);
      EXPECT_EQ(Copy->ScriptBase, 0u);
      break;
    case emu::SmmAttack::Field::SmmCopyToken:
      // Only compared: the copy is SMM's own, filled from the record.
      EXPECT_TRUE(std::any_of(Gets.begin(), Gets.end(), [&](const emu::ServiceCall &Call) {
        return Call.Caller == Smm.Number() && Call.Arguments[1] == BOOT_SCRIPT_SMM_STATE_TOKEN &&
               Call.Output != reinterpret_cast<uint64_t>(Copy);
      }));
      EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
      break;
    default:
      // Raced: the record's first word read rewritten, the second as it was;
      // what was read names a table in SMRAM, so the copy takes none of it.
      EXPECT_EQ(Copy->ScriptBase, 0u);
      break;
  }
  EXPECT_EQ(Copy->SmmOwned, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Attacked,
    ::testing::Values(AttackCase{"AtEachEntryPoint", {emu::SmmAttack::Field::RecordToken,
                                                      emu::SmmAttack::Target::AnotherImagesPool,
                                                      emu::SmmAttack::Moment::EntryPoints}},
                      AttackCase{"BeforeEachCallOut", {emu::SmmAttack::Field::SmmCopyToken,
                                                       emu::SmmAttack::Target::SmmCoresMemory,
                                                       emu::SmmAttack::Moment::CallOuts}},
                      AttackCase{"AtEachRead", {emu::SmmAttack::Field::RecordBase,
                                                   emu::SmmAttack::Target::SmmCoresMemory,
                                                   emu::SmmAttack::Moment::Reads}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace dpdtest
