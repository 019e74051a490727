// The boot-script table's SMM copy: made by the SMM load in SMRAM, taken
// over at SMM ready-to-lock in either order of the locks, and never put where
// code outside SMM points it (a token, a map that is no map, a record or table
// in SMRAM).
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

TEST_F(BootScript, TheSmmLoadMakesTheSmmCopyInSmramAndWaitsForTheSmmLock) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  ASSERT_NE(Copy, nullptr);
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Copy)));
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), Copy);
  EXPECT_EQ(Current(Smm), Builder().Record());
  const auto Pool = P().Trace().Of(Service::SmmAllocatePool);
  ASSERT_EQ(Pool.size(), 1u);
  EXPECT_EQ(Pool[0].Arguments[0], EfiRuntimeServicesData);
  EXPECT_EQ(Pool[0].Arguments[1], 16u);
  EXPECT_THAT(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(Copy), reinterpret_cast<uint8_t *>(Copy) + 16), Each(0));
  // The SMM load found the record: no second page, no DXE notification.
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 1u);
  EXPECT_EQ(CallsFor(Service::RegisterProtocolNotify, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
  const auto Registered = CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  ASSERT_EQ(Registered.size(), 1u);
  EXPECT_TRUE(emu::SameGuid(*Registered[0].Guid, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID));
  EXPECT_EQ(Registered[0].Arguments[1], Smm.AddressOf("OnSmmReadyToLock"));
  // The copy's address now sits where code outside SMM reads it.
  const auto Findings = P().Report();
  EXPECT_TRUE(std::any_of(Findings.SmramExposures.begin(), Findings.SmramExposures.end(),
                          [](const emu::SmramExposure &Exposure) { return Exposure.Id == Service::PcdSet64; }));
}

TEST_F(BootScript, TheWholeLockSavesOutsideSmmAndThenSwitchesTheSmmLoadToItsCopy) {
  emu::LoadedImage &Dxe = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  const uint64_t EntryEnd = P().Trace().Calls().back().Stamp;
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().LockSmm();

  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  EXPECT_EQ(Messages().size(), 5u);  // at DXE SMM ready-to-lock, not again in SMM
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Copy->ScriptLength, 0x100u);
  EXPECT_EQ(Copy->ScriptPages, 1);
  EXPECT_EQ(Copy->Locked, 1);
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_EQ(Builder().Record()->SmmOwned, 0);
  EXPECT_TRUE(P().Firmware().Models().LockBox()->Locked());
  // The close and the save came from the DXE load; in SMM nothing was called.
  for (const auto &Message : P().Firmware().Models().Communication()->Messages()) {
    EXPECT_EQ(Message.Caller, Dxe.Number());
  }
  for (const auto &Call : P().Trace().Calls()) {
    EXPECT_FALSE(Call.Caller == Smm.Number() && Call.Stamp > EntryEnd) << emu::NameOf(Call.Id);
  }
}

TEST_F(BootScript, TheSmmLockAloneSwitchesToTheCopyWithoutClosingOrSaving) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().InstallSmmReadyToLock();
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_EQ(Copy->Locked, 0);
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Table[0x100], 0xCC);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(BootScript, ASecondSmmLockInTheSameImageReturnsAtOnce) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  P().LockSmm();
  const size_t Calls = P().Trace().Calls().size();
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    EXPECT_EQ(DRIVER_ROUTINE(Smm, OnSmmReadyToLock)(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, nullptr),
              EFI_SUCCESS);
  }
  EXPECT_EQ(P().Trace().Calls().size(), Calls);
}

// Firmware whose own DXE SMM ready-to-lock notification, registered before
// any image's, installs SMM ready-to-lock first: the SMM load takes its copy
// of the record as it stands, unlocked, and the DXE load's notification then
// closes and saves a table the LockBox, locked with SMM, no longer takes.
TEST_F(BootScript, InTheSmmFirstOrderTheCopyIsTakenFirstAndTheDxeNotificationClosesAndSavesAfter) {
  emu::BoardConfig Board;
  Board.Smm->LockOrder = emu::SmmLockOrder::SmmFirst;
  Boot(Board);
  emu::LoadedImage &Dxe = Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  const uint64_t EntryEnd = P().Trace().Calls().back().Stamp;
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().InstallDxeSmmReadyToLock();

  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Copy->ScriptLength, 0x100u);
  EXPECT_EQ(Copy->Locked, 0);  // taken before the close
  EXPECT_EQ(Copy->SmmOwned, 1);
  // The DXE notification ran after SMM locked: it found the record open,
  // closed the table and sent the five messages, all refused.
  EXPECT_EQ(Builder().Record()->Locked, 1);
  EXPECT_EQ(Table[0x100], 0xFF);
  ASSERT_EQ(Messages().size(), 5u);
  for (const auto &Message : P().Firmware().Models().LockBox()->Messages()) {
    EXPECT_EQ(Message.Answer, EFI_ACCESS_DENIED);
  }
  for (const auto &Message : P().Firmware().Models().Communication()->Messages()) {
    EXPECT_EQ(Message.Caller, Dxe.Number());
  }
  for (const auto &Call : P().Trace().Calls()) {
    EXPECT_FALSE(Call.Caller == Smm.Number() && Call.Stamp > EntryEnd) << emu::NameOf(Call.Id);
  }
  // A later SMM lock of the platform's does nothing more.
  const size_t Calls = P().Trace().Calls().size();
  P().InstallSmmReadyToLock();
  EXPECT_EQ(P().Trace().Calls().size(), Calls);
}

// The load in SMRAM hands code outside SMM nothing: no record, no signal, no
// boot-services notification, not even when it runs before the DXE load and
// finds no record; the DXE load then creates the record and waits for the
// lock.
TEST_F(BootScript, AnSmmLoadBeforeTheDxeLoadLeavesTheRecordToIt) {
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(Builder().Record(), nullptr);
  EXPECT_EQ(Current(Smm), nullptr);
  EXPECT_EQ(P().Trace().Count(Service::AllocatePages), 0u);
  EXPECT_EQ(P().Trace().Count(Service::CreateEvent), 0u);
  EXPECT_EQ(P().Trace().Count(Service::InstallProtocolInterface), 0u);
  ASSERT_NE(Builder().SmmRecord(), nullptr);
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(Builder().Record(), nullptr);
  Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().LockSmm();
  EXPECT_EQ(Messages().size(), 5u);
  EXPECT_EQ(Builder().Record()->Locked, 1);
  // The SMM load never knew the record: its copy stays empty but owned.
  EXPECT_EQ(Builder().SmmRecord()->ScriptBase, 0u);
  EXPECT_EQ(Builder().SmmRecord()->SmmOwned, 1);
  EXPECT_TRUE(P().Report().Defects.empty());
}

// Token 0x30001 as code outside SMM may have set it, to memory outside
// SMRAM, across its edges, past the top of memory or to SMM pool another
// image allocated: SMM never writes where the token points. It makes its own
// copy, publishes it and points the token at it.
struct TokenCase {
  const char *Name;
  enum { OutsideSmram, StraddlingSmram, WrappingPastTheTop, AnotherImagesPool } Kind;
};

class SmmCopyToken : public BootScript, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(SmmCopyToken, NeverDecidesWhereSmmWrites) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> Outside(32, 0x5A);
  uint64_t Claimed = reinterpret_cast<uint64_t>(Outside.data());
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Models().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Smram), EFI_SUCCESS);
  }
  std::memset(Smram, 0, 16);
  switch (GetParam().Kind) {
    case TokenCase::StraddlingSmram: Claimed = emu::SmramArena::Instance().Base() - 8; break;
    case TokenCase::WrappingPastTheTop: Claimed = ~0ull - 7; break;
    case TokenCase::AnotherImagesPool: Claimed = reinterpret_cast<uint64_t>(Smram); break;
    case TokenCase::OutsideSmram: break;
  }
  P().Firmware().Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, Claimed);
  emu::LoadedImage &Smm = Load(SmmLoad);
  EXPECT_EQ(SetUpInSmm(Smm), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmCopy();
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(reinterpret_cast<uint64_t>(Copy), Claimed);
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Copy)));
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), Copy);
  EXPECT_EQ(Builder().SmmRecord(), Copy);
  uint8_t *Table = Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x40), 1);
  P().LockSmm();
  EXPECT_EQ(Copy->ScriptBase, reinterpret_cast<uint64_t>(Table));
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_THAT(Outside, Each(0x5A));
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 16), Each(0));
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Models().Smm()->Table()->SmmFreePool(Smram);
}

INSTANTIATE_TEST_SUITE_P(Claims, SmmCopyToken,
                         ::testing::Values(TokenCase{"OutsideSmram", TokenCase::OutsideSmram},
                                           TokenCase{"StraddlingTheStartOfSmram", TokenCase::StraddlingSmram},
                                           TokenCase{"WrappingPastTheTopOfMemory", TokenCase::WrappingPastTheTop},
                                           TokenCase{"AnotherImagesSmmPool", TokenCase::AnotherImagesPool}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// SMRAM the platform does not describe: without a map SMM cannot tell its
// own memory from memory code outside SMM controls, so it binds nothing in
// SMM and writes nothing at the lock.
struct MapCase {
  const char *Name;
  enum { NoAccessProtocol, MapRefused, MapUnwritten, MapTooLarge, MapSizeLies, MapEmpty } Kind;
};

// An SMM access protocol that answers success with a map larger than the
// room it was given, having filled only the room.
EFI_STATUS EFIAPI LyingGetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR *SmramMap) {
  const UINTN Room = *SmramMapSize;
  std::memset(SmramMap, 0, Room);
  SmramMap[0] = {emu::SmramArena::Instance().Base(), emu::SmramArena::Instance().Base(),
                 emu::SmramArena::Instance().Size(), 0};
  *SmramMapSize = Room + sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

// One that answers success with no region at all.
EFI_STATUS EFIAPI EmptyGetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR *) {
  *SmramMapSize = 0;
  return EFI_SUCCESS;
}

class NoSmramMap : public BootScript, public ::testing::WithParamInterface<MapCase> {};

TEST_P(NoSmramMap, BindsNothingAndWritesNothing) {
  const MapCase &Case = GetParam();
  const bool OwnProtocol = Case.Kind == MapCase::MapSizeLies || Case.Kind == MapCase::MapEmpty;
  emu::BoardConfig Board;
  Board.Smm->Access = Case.Kind != MapCase::NoAccessProtocol && !OwnProtocol;
  Boot(Board);
  EFI_SMM_ACCESS2_PROTOCOL Answering{};
  Answering.GetCapabilities = Case.Kind == MapCase::MapEmpty ? EmptyGetCapabilities : LyingGetCapabilities;
  EFI_HANDLE AnsweringHandle = nullptr;
  if (OwnProtocol) {
    ASSERT_EQ(Bs()->InstallProtocolInterface(&AnsweringHandle, &EFI_SMM_ACCESS2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &Answering),
              EFI_SUCCESS);
  }
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A record whose table lies in SMRAM: with no map it would pass as outside.
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Models().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 2 * EFI_PAGE_SIZE, &Smram),
              EFI_SUCCESS);
  }
  std::memset(Smram, 0x11, 2 * EFI_PAGE_SIZE);
  *Builder().Record() = {reinterpret_cast<uint64_t>(Smram), 0x10, 1, 0, 0};
  emu::LoadedImage &Smm = Load(SmmLoad);
  if (Case.Kind == MapCase::MapRefused || Case.Kind == MapCase::MapUnwritten) {
    P().Faults().Fail(Service::SmmAccessGetCapabilities, 1,
                      Case.Kind == MapCase::MapRefused ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
  }
  for (int Index = 0; Case.Kind == MapCase::MapTooLarge && Index < 8; Index++) {
    Load(SmmLoad);  // each SMM image is a region of its own: nine, with the arena
  }
  ASSERT_EQ(P().StartImage(Smm), EFI_SUCCESS);
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), nullptr);
  EXPECT_EQ(Current(Smm), nullptr);
  EXPECT_EQ(Builder().SmmCopy(), nullptr);
  EXPECT_TRUE(CallsFor(Service::SmmRegisterProtocolNotify, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
  P().InstallSmmReadyToLock();
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 2 * EFI_PAGE_SIZE),
              Each(0x11));
  if (AnsweringHandle != nullptr) {
    Bs()->UninstallProtocolInterface(AnsweringHandle, &EFI_SMM_ACCESS2_PROTOCOL_GUID, &Answering);
  }
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Models().Smm()->Table()->SmmFreePool(Smram);
}

INSTANTIATE_TEST_SUITE_P(Maps, NoSmramMap,
                         ::testing::Values(MapCase{"NoSmmAccessProtocol", MapCase::NoAccessProtocol},
                                           MapCase{"SmramMapRefused", MapCase::MapRefused},
                                           // success without the work: the map and its size as the driver left them
                                           MapCase{"SmramMapNotWritten", MapCase::MapUnwritten},
                                           MapCase{"SmramMapLargerThanTheDriverTakes", MapCase::MapTooLarge},
                                           MapCase{"SmramMapSizeLargerThanItsRoom", MapCase::MapSizeLies},
                                           MapCase{"SmramMapEmpty", MapCase::MapEmpty}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The record outside SMRAM as code outside SMM may have set it: a record in
// SMRAM is not taken, and a table that reaches into SMRAM is not handed on
// to the copy; nothing in SMRAM is written through either.
TEST_F(BootScript, ARecordInSmramIsNotTakenBySmm) {
  Boot();
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Models().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Smram), EFI_SUCCESS);
  }
  std::memset(Smram, 0, 16);
  P().Firmware().Models().Pcd()->SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN,
                                 reinterpret_cast<uint64_t>(Smram));
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(Current(Smm), nullptr);
  ASSERT_NE(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), nullptr);
  P().InstallSmmReadyToLock();
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 16), Each(0));
  EXPECT_EQ(Builder().SmmRecord()->ScriptBase, 0u);
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Models().Smm()->Table()->SmmFreePool(Smram);
}

TEST_F(BootScript, ATableReachingIntoSmramIsNotHandedToTheCopy) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::LoadedImage &Smm = StartSmmLoad();
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(P().Firmware().Models().Smm()->Table()->SmmAllocatePool(EfiRuntimeServicesData, 64, &Smram), EFI_SUCCESS);
  }
  std::memset(Smram, 0x11, 64);
  BOOT_SCRIPT_TABLE_STATE *Record = Builder().Record();
  const BOOT_SCRIPT_TABLE_STATE *Copy = Builder().SmmRecord();
  // Its pages end in SMRAM: the table starts a page before the block.
  Record->ScriptBase = reinterpret_cast<uint64_t>(Smram) - EFI_PAGE_SIZE + 0x20;
  Record->ScriptLength = 0x10;
  Record->ScriptPages = 1;
  P().InstallSmmReadyToLock();
  EXPECT_EQ(Current(Smm), Copy);
  EXPECT_EQ(Copy->ScriptBase, 0u);
  EXPECT_EQ(Copy->SmmOwned, 1);
  EXPECT_EQ(Record->SmmOwned, 0);
  EXPECT_THAT(std::vector<uint8_t>(static_cast<uint8_t *>(Smram), static_cast<uint8_t *>(Smram) + 64), Each(0x11));
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  P().Firmware().Models().Smm()->Table()->SmmFreePool(Smram);
}

TEST_F(BootScript, AnSmmCopyAnEarlierImageMadeIsUsedAndKeptWhenItHasATable) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE &Earlier = Builder().CreateSmmRecord();
  Earlier.ScriptBase = 0x12340000;
  Earlier.ScriptLength = 0x55;
  Earlier.ScriptPages = 3;
  emu::LoadedImage &Smm = StartSmmLoad();
  EXPECT_EQ(P().Trace().Count(Service::SmmAllocatePool), 0u);
  EXPECT_EQ(Smm.Variable<BOOT_SCRIPT_TABLE_STATE *>("SmmScriptState"), &Earlier);
  Builder().FillTable(emu::BootScriptBuilder::SampleContents(0x100), 1);
  P().LockSmm();
  EXPECT_EQ(Current(Smm), &Earlier);
  EXPECT_EQ(Earlier.ScriptBase, 0x12340000u);
  EXPECT_EQ(Earlier.ScriptLength, 0x55u);
  EXPECT_EQ(Earlier.ScriptPages, 3);
  EXPECT_EQ(Earlier.SmmOwned, 1);
}

// Refused, or answered with a warning that hands back no page (the address
// slot still holds the limit): no record either way.

}  // namespace
}  // namespace dpdtest
