// The emulated SMM half of the platform, the PCD database and the LockBox
// handler behind SMM communication: where a fault of theirs would hide one of
// the driver's. Called from outside every image, as the platform would.
#include "BootFixture.h"
#include "SmmProbe.h"
#include "StartupRoutines.h"
#include "Guid/BootScriptTable.h"
#include "Guid/LockBoxCommunication.h"
#include "Guids.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmVariable.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmmServices.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>

namespace dpdtest {
namespace {

using emu::Service;

constexpr EFI_GUID ProtocolS = {0x5, 0, 0, {7}};
constexpr EFI_GUID EntryGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class SmmPlatform : public BootTest {
 protected:
  void SetUp() override { Boot(); }
  EFI_SMM_BASE2_PROTOCOL *Base2() { return P().Locate<EFI_SMM_BASE2_PROTOCOL>(EFI_SMM_BASE2_PROTOCOL_GUID); }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return P().Firmware().Models().Smm()->Table(); }
  EFI_PCD_PROTOCOL *Pcd() { return P().Locate<EFI_PCD_PROTOCOL>(EFI_PCD_PROTOCOL_GUID); }
  // Pool the handler may read; a message must be in runtime-services data.
  uint8_t *Pool(size_t Size, EFI_MEMORY_TYPE Type = EfiBootServicesData) {
    VOID *Buffer = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(Type, Size, &Buffer), EFI_SUCCESS);
    std::memset(Buffer, 0x5A, Size);
    Owned_.push_back(Buffer);
    return static_cast<uint8_t *>(Buffer);
  }
  void TearDown() override {
    for (VOID *Buffer : Owned_) {
      Bs()->FreePool(Buffer);
    }
    BootTest::TearDown();
  }

 private:
  std::vector<VOID *> Owned_;
};

// What an SMM notification saw when it ran.
struct NotificationSeen {
  int Runs = 0;
  bool InSmm = false;
  const VOID *Interface = nullptr;
} Seen;

EFI_STATUS EFIAPI RecordNotification(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  Seen.Runs++;
  Seen.InSmm = emu::Firmware::Current().InSmm();
  Seen.Interface = Interface;
  return EFI_SUCCESS;
}

TEST_F(SmmPlatform, InSmmIsTrueOnlyInsideSmmAndOnlyThereIsTheTableHandedOut) {
  BOOLEAN Inside = TRUE;
  EFI_SMM_SYSTEM_TABLE2 *Table = nullptr;
  ASSERT_EQ(Base2()->InSmm(Base2(), &Inside), EFI_SUCCESS);
  EXPECT_EQ(Inside, FALSE);
  EXPECT_EQ(Base2()->GetSmstLocation(Base2(), &Table), EFI_UNSUPPORTED);
  EXPECT_EQ(Table, nullptr);
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(Base2()->InSmm(Base2(), &Inside), EFI_SUCCESS);
    EXPECT_EQ(Inside, TRUE);
    ASSERT_EQ(Base2()->GetSmstLocation(Base2(), &Table), EFI_SUCCESS);
  }
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->Hdr.Signature, SMM_SMST_SIGNATURE);
  EXPECT_EQ(Table->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE2));
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Table)));
}

TEST_F(SmmPlatform, TheSmmTableRefusesCodeOutsideSmm) {
  ExpectDefects();
  VOID *Buffer = nullptr;
  EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Buffer), EFI_ACCESS_DENIED);
  EXPECT_EQ(Buffer, nullptr);
  ASSERT_EQ(P().Firmware().Log().Defects().size(), 1u);
  EXPECT_EQ(P().Firmware().Log().Defects()[0].Id, Service::SmmAllocatePool);
}

TEST_F(SmmPlatform, SmmPoolComesFromSmramAndGoesBackOnlyThroughSmmFreePool) {
  ExpectDefects();
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  VOID *Buffer = nullptr;
  EXPECT_EQ(Smst()->SmmAllocatePool(EfiBootServicesData, 16, &Buffer), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Buffer)));
  EXPECT_EQ(Bs()->FreePool(Buffer), EFI_INVALID_PARAMETER);
  VOID *Outside = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 16, &Outside), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmFreePool(Outside), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smst()->SmmFreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmFreePool(Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->FreePool(Outside), EFI_SUCCESS);
  EXPECT_EQ(P().Firmware().Log().Defects().size(), 4u);
}

TEST_F(SmmPlatform, NotificationsRunInSmmAtEachInstallationUntilUnhooked) {
  Seen = {};
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  VOID *Registration = nullptr;
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, RecordNotification, &Registration), EFI_SUCCESS);
  int First, Second;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&Handle, &ProtocolS, EFI_NATIVE_INTERFACE, &First), EFI_SUCCESS);
  EXPECT_EQ(Seen.Runs, 1);
  EXPECT_TRUE(Seen.InSmm);
  EXPECT_EQ(Seen.Interface, &First);
  EFI_HANDLE Other = nullptr;
  ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&Other, &ProtocolS, EFI_NATIVE_INTERFACE, &Second), EFI_SUCCESS);
  EXPECT_EQ(Seen.Runs, 2);
  VOID *Found = nullptr;
  EXPECT_EQ(Smst()->SmmLocateProtocol(&ProtocolS, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &First);

  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, nullptr, &Registration), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, nullptr, &Registration), EFI_NOT_FOUND);
  EXPECT_EQ(Smst()->SmmUninstallProtocolInterface(Other, &ProtocolS, &Second), EFI_SUCCESS);
  Other = nullptr;  // its last protocol took the handle with it
  ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&Other, &ProtocolS, EFI_NATIVE_INTERFACE, &Second), EFI_SUCCESS);
  EXPECT_EQ(Seen.Runs, 2);
  // The SMM database is its own: nothing of it shows outside SMM.
  EXPECT_TRUE(P().Firmware().Handles().HandlesWith(ProtocolS).empty());
  Smst()->SmmUninstallProtocolInterface(Handle, &ProtocolS, &First);
  Smst()->SmmUninstallProtocolInterface(Other, &ProtocolS, &Second);
}

// As OVMF's SMM core hands them out: a driver's SMM load that keeps them
// keeps SMRAM addresses (realfw built-in-smm reads them from SMRAM).
TEST_F(SmmPlatform, ARegistrationAndTheSmmVariableInterfaceLieInSmram) {
  P().InstallSmmVariable();
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  VOID *Registration = nullptr;
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, RecordNotification, &Registration), EFI_SUCCESS);
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Registration)));
  VOID *Variable = nullptr;
  ASSERT_EQ(Smst()->SmmLocateProtocol(&SMM_VARIABLE_PROTOCOL_GUID, nullptr, &Variable), EFI_SUCCESS);
  EXPECT_TRUE(P().Firmware().Smram().Contains(reinterpret_cast<uint64_t>(Variable)));
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, nullptr, &Registration), EFI_SUCCESS);
}

TEST_F(SmmPlatform, ARegistrationWithoutSmramLeftIsRefused) {
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  std::vector<VOID *> Taken;
  for (UINTN Size = 32u << 20; Size >= 16; Size /= 2) {
    for (VOID *Block = nullptr; Smst()->SmmAllocatePool(EfiRuntimeServicesData, Size, &Block) == EFI_SUCCESS;) {
      Taken.push_back(Block);
    }
  }
  VOID *Registration = nullptr;
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, RecordNotification, &Registration), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Registration, nullptr);
  for (VOID *Block : Taken) {
    Smst()->SmmFreePool(Block);
  }
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, RecordNotification, &Registration), EFI_SUCCESS);
  EXPECT_EQ(Smst()->SmmRegisterProtocolNotify(&ProtocolS, nullptr, &Registration), EFI_SUCCESS);
}

// PI lets an SMM load's entry use boot services: those calls are kept as a
// fact of the boot, not a defect. Nothing it publishes outside SMM may lead
// into SMRAM, and at the lock it calls nothing outside SMRAM.
TEST_F(SmmPlatform, TheDriversSmmLoadCallsOutOnlyDuringItsEntryAndPublishesNoCode) {
  Load();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(P().Report().SmmCallOuts.empty());
  emu::LoadedImage &Smm = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true});
  ASSERT_EQ(P().StartImage(Smm), EFI_SUCCESS);
  const auto CallOuts = P().Report().SmmCallOuts;
  ASSERT_FALSE(CallOuts.empty());
  for (const auto &CallOut : CallOuts) {
    EXPECT_EQ(CallOut.Caller, Smm.Number());
    EXPECT_FALSE(emu::IsSmmService(CallOut.Id)) << emu::NameOf(CallOut.Id);
  }
  EXPECT_TRUE(std::any_of(CallOuts.begin(), CallOuts.end(),
                          [](const emu::SmmCallOut &CallOut) { return CallOut.Id == Service::LocateProtocol; }));
  P().LockSmm();
  EXPECT_EQ(P().Report().SmmCallOuts.size(), CallOuts.size());
  // The only SMRAM address outside SMM is the copy's, in its PCD token.
  const auto Exposures = P().Report().SmramExposures;
  ASSERT_EQ(Exposures.size(), 1u);
  EXPECT_EQ(Exposures[0].Id, Service::PcdSet64);
}

// What an SMM image left where code outside SMM runs it: a notify function,
// an interface in SMRAM, an interface whose words lead into the SMM image.
struct SmramCodeCase {
  const char *Name;
  enum { NotifyFunction, InterfaceInSmram, OperationInSmmImage } Handed;
};

class SmramCode : public SmmPlatform, public ::testing::WithParamInterface<SmramCodeCase> {};

TEST_P(SmramCode, HandedOutsideSmmIsADefect) {
  ExpectDefects();
  emu::LoadedImage &Smm = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true});
  const auto Code = Smm.AddressOf("GetLidState");
  EFI_HANDLE Handle = nullptr;
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Smram), EFI_SUCCESS);
  }
  uint64_t *Record = reinterpret_cast<uint64_t *>(Pool(16));
  Record[0] = 1;
  Record[1] = Code;
  EFI_EVENT Event = nullptr;
  switch (GetParam().Handed) {
    case SmramCodeCase::NotifyFunction:
      ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, reinterpret_cast<EFI_EVENT_NOTIFY>(Code), nullptr,
                                  &Event),
                EFI_SUCCESS);
      break;
    case SmramCodeCase::InterfaceInSmram:
      ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &ProtocolS, EFI_NATIVE_INTERFACE, Smram), EFI_SUCCESS);
      break;
    case SmramCodeCase::OperationInSmmImage:
      ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &ProtocolS, EFI_NATIVE_INTERFACE, Record), EFI_SUCCESS);
      break;
  }
  const auto &Defects = P().Firmware().Log().Defects();
  ASSERT_EQ(Defects.size(), 1u);
  EXPECT_THAT(Defects[0].What, ::testing::HasSubstr("cannot reach once SMM locks"));
  EXPECT_TRUE(P().Report().SmramExposures.empty());
  if (Event != nullptr) {
    Bs()->CloseEvent(Event);
  }
  if (Handle != nullptr) {
    Bs()->UninstallProtocolInterface(Handle, &ProtocolS, GetParam().Handed == SmramCodeCase::InterfaceInSmram
                                                             ? Smram
                                                             : static_cast<VOID *>(Record));
  }
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  Smst()->SmmFreePool(Smram);
}

INSTANTIATE_TEST_SUITE_P(Handed, SmramCode,
                         ::testing::Values(SmramCodeCase{"NotifyFunction", SmramCodeCase::NotifyFunction},
                                           SmramCodeCase{"InterfaceInSmram", SmramCodeCase::InterfaceInSmram},
                                           SmramCodeCase{"OperationInSmmImage", SmramCodeCase::OperationInSmmImage}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// SMRAM data addresses where code outside SMM reads them: worth a look, not
// a fault of themselves.
TEST_F(SmmPlatform, SmramDataHandedOutsideSmmIsNamed) {
  VOID *Smram = nullptr;
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Smram), EFI_SUCCESS);
  }
  uint64_t *Record = reinterpret_cast<uint64_t *>(Pool(16));
  Record[0] = reinterpret_cast<uint64_t>(Smram);
  EFI_HANDLE Handle = nullptr;
  Bs()->InstallProtocolInterface(&Handle, &ProtocolS, EFI_NATIVE_INTERFACE, Record);
  Pcd()->Set64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, reinterpret_cast<UINT64>(Smram));
  Bs()->InstallConfigurationTable(&ProtocolS, Smram);
  const auto Exposures = P().Report().SmramExposures;
  ASSERT_EQ(Exposures.size(), 3u);
  EXPECT_EQ(Exposures[0].Id, Service::InstallProtocolInterface);
  EXPECT_EQ(Exposures[1].Id, Service::PcdSet64);
  EXPECT_THAT(Exposures[1].What, ::testing::HasSubstr("token 0x30001"));
  EXPECT_EQ(Exposures[2].Id, Service::InstallConfigurationTable);
  Bs()->InstallConfigurationTable(&ProtocolS, nullptr);
  Bs()->UninstallProtocolInterface(Handle, &ProtocolS, Record);
}

// A call out of SMRAM is the SMM load's entry's to make, while boot services
// are there; from a notification the SMM core dispatches it is a defect.
TEST_F(SmmPlatform, ACallOutOfSmramOutsideTheEntryIsADefect) {
  ExpectDefects();
  emu::LoadedImage &Smm = Load({EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true});
  DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
  {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::ImageEntry);
    DRIVER_ROUTINE(Smm, ProbeSmm)();
  }
  EXPECT_TRUE(P().Firmware().Log().Defects().empty());
  EXPECT_EQ(P().Report().SmmCallOuts.size(), 1u);  // its LocateProtocol, a fact of the boot
  // An EFIAPI routine of the image that calls LocateProtocol, run as an SMM
  // notification.
  emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
  VOID *Registration = nullptr;
  ASSERT_EQ(Smst()->SmmRegisterProtocolNotify(
                &ProtocolS, reinterpret_cast<EFI_SMM_NOTIFY_FN>(Smm.AddressOf("OnDxeSmmReadyToLock")), &Registration),
            EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  int Interface;
  ASSERT_EQ(Smst()->SmmInstallProtocolInterface(&Handle, &ProtocolS, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  const auto &Defects = P().Firmware().Log().Defects();
  ASSERT_EQ(Defects.size(), 1u);
  EXPECT_EQ(Defects[0].Id, Service::LocateProtocol);
  EXPECT_EQ(Defects[0].Caller, Smm.Number());
  EXPECT_THAT(Defects[0].What, ::testing::HasSubstr("a call out of SMRAM"));
  EXPECT_EQ(P().Report().SmmCallOuts.size(), 1u);
  Smst()->SmmRegisterProtocolNotify(&ProtocolS, nullptr, &Registration);
  Smst()->SmmUninstallProtocolInterface(Handle, &ProtocolS, &Interface);
}

TEST_F(SmmPlatform, PcdTokensAreSharedAndUnknownOnesAnsweredAsAPcdDriverWould) {
  ExpectDefects();
  EXPECT_EQ(Pcd()->Get64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN), 0u);
  EXPECT_EQ(Pcd()->Set64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, 0x1234000), EFI_SUCCESS);
  EXPECT_EQ(Pcd()->Get64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN), 0x1234000u);
  EXPECT_TRUE(P().Firmware().Log().Defects().empty());
  // A Set of a token the database lacks fails with a status; a Get of one has
  // no defined answer, and is a defect.
  EXPECT_EQ(Pcd()->Set64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, 0x30002, 1), EFI_NOT_FOUND);
  EXPECT_TRUE(P().Firmware().Log().Defects().empty());
  EXPECT_EQ(Pcd()->Get64(&BOOT_SCRIPT_TOKEN_SPACE_GUID, 0x30002), 0u);
  EXPECT_EQ(Pcd()->Get32(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN), 0u);
  EXPECT_EQ(Pcd()->Set32(&BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(P().Firmware().Log().Defects().size(), 2u);
  EXPECT_THAT(P().Firmware().Log().Defects()[0].What, ::testing::HasSubstr("does not carry"));
  EXPECT_THAT(P().Firmware().Log().Defects()[1].What, ::testing::HasSubstr("another type"));
}

TEST_F(SmmPlatform, PcdTokensOfASpaceAreWalkedInOrder) {
  UINTN Token = 0;
  ASSERT_EQ(Pcd()->GetNextToken(&BOOT_SCRIPT_TOKEN_SPACE_GUID, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 0x30000u);
  ASSERT_EQ(Pcd()->GetNextToken(&BOOT_SCRIPT_TOKEN_SPACE_GUID, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 0x30001u);
  EXPECT_EQ(Pcd()->GetNextToken(&BOOT_SCRIPT_TOKEN_SPACE_GUID, &Token), EFI_NOT_FOUND);
  const EFI_GUID *Space = nullptr;
  ASSERT_EQ(Pcd()->GetNextTokenSpace(&Space), EFI_SUCCESS);
  EXPECT_TRUE(emu::SameGuid(*Space, BOOT_SCRIPT_TOKEN_SPACE_GUID));
  EXPECT_EQ(Pcd()->GetNextTokenSpace(&Space), EFI_NOT_FOUND);
}

// Messages handed to Communicate by hand: how the LockBox handler answers
// each, and what reaches it at all.
struct LockBoxMessageCase {
  const char *Name;
  uint32_t Command;
  uint32_t DataLength;     // as the parameter header claims
  uint64_t MessageLength;  // as the communicate header claims
  UINTN CommSize;
  bool SmramSource;
  bool FromSmm;  // sent by code running in SMM
  bool Lock;
  EFI_STATUS Communicated;
  uint64_t Answer;         // the return status field afterwards
};

class LockBoxMessages : public SmmPlatform, public ::testing::WithParamInterface<LockBoxMessageCase> {};

TEST_P(LockBoxMessages, AreAnsweredByTheirContents) {
  const LockBoxMessageCase &Case = GetParam();
  if (Case.SmramSource && Case.FromSmm) {
    ExpectDefects();  // SMM code named SMRAM
  }
  uint8_t *Source = Pool(8);
  VOID *Smram = nullptr;
  if (Case.SmramSource) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &Smram), EFI_SUCCESS);
  }
  if (Case.Lock) {
    P().LockSmm();
  }
  uint8_t *Message = Pool(96, EfiRuntimeServicesData);
  std::memcpy(Message, &LOCK_BOX_COMMUNICATION_GUID, 16);
  std::memcpy(Message + 16, &Case.MessageLength, 8);
  std::memcpy(Message + 24, &Case.Command, 4);
  std::memcpy(Message + 28, &Case.DataLength, 4);
  const uint64_t Preset = ~0ull;
  std::memcpy(Message + 32, &Preset, 8);
  std::memcpy(Message + 40, &EntryGuid, 16);
  const uint64_t Buffer = Case.SmramSource ? reinterpret_cast<uint64_t>(Smram) : reinterpret_cast<uint64_t>(Source);
  const uint64_t Length = 8, RestoreInPlace = 1;
  std::memcpy(Message + 56, Case.Command == 1 ? &Buffer : &RestoreInPlace, 8);
  std::memcpy(Message + 64, &Length, 8);
  auto *Communication = P().Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  UINTN Size = Case.CommSize;
  {
    std::optional<emu::SmmEntry> InSmm;
    if (Case.FromSmm) {
      InSmm.emplace(P().Firmware(), emu::SmmContext::Dispatch);
    }
    EXPECT_EQ(Communication->Communicate(Communication, Message, &Size), Case.Communicated);
  }
  uint64_t Answer;
  std::memcpy(&Answer, Message + 32, 8);
  EXPECT_EQ(Answer, Case.Answer);
  EXPECT_EQ(P().Firmware().Models().LockBox()->Entry(EntryGuid) != nullptr,
            Case.Command == 1 && Case.Answer == EFI_SUCCESS);
  EXPECT_EQ(std::any_of(P().Firmware().Log().Defects().begin(), P().Firmware().Log().Defects().end(),
                        [](const emu::Defect &Defect) { return Defect.What.find("buffer in SMRAM") != std::string::npos; }),
            Case.SmramSource && Case.FromSmm);
  if (Smram != nullptr) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    Smst()->SmmFreePool(Smram);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handler, LockBoxMessages,
    ::testing::Values(
        LockBoxMessageCase{"Save", 1, 48, 48, 72, false, false, false, EFI_SUCCESS, EFI_SUCCESS},
        LockBoxMessageCase{"SaveClaimingMoreThanItHolds", 1, 64, 48, 72, false, false, false, EFI_SUCCESS,
                           EFI_INVALID_PARAMETER},
        LockBoxMessageCase{"SaveOfSixtyFourBytes", 1, 64, 64, 88, false, false, false, EFI_SUCCESS, EFI_INVALID_PARAMETER},
        LockBoxMessageCase{"SaveOfSmram", 1, 48, 48, 72, true, false, false, EFI_SUCCESS, EFI_ACCESS_DENIED},
        LockBoxMessageCase{"SaveOfSmramFromSmm", 1, 48, 48, 72, true, true, false, EFI_SUCCESS, EFI_ACCESS_DENIED},
        LockBoxMessageCase{"SaveAfterTheLock", 1, 48, 48, 72, false, false, true, EFI_SUCCESS, EFI_ACCESS_DENIED},
        LockBoxMessageCase{"AttributesOfAnEntryItLacks", 4, 40, 40, 64, false, false, false, EFI_SUCCESS, EFI_NOT_FOUND},
        LockBoxMessageCase{"UnknownCommandIsLeftUnanswered", 9, 48, 48, 72, false, false, false, EFI_SUCCESS, ~0ull},
        LockBoxMessageCase{"SaveTooShortIsLeftUnanswered", 1, 40, 40, 64, false, false, false, EFI_SUCCESS, ~0ull},
        LockBoxMessageCase{"LongerThanTheBuffer", 1, 48, 48, 64, false, false, false, EFI_INVALID_PARAMETER, ~0ull}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(SmmPlatform, CommunicateWithAnUnknownHeaderGuidReachesNoHandler) {
  uint8_t *Message = Pool(40, EfiRuntimeServicesData);
  const uint64_t Length = 16;
  std::memcpy(Message, &EntryGuid, 16);
  std::memcpy(Message + 16, &Length, 8);
  std::memset(Message + 24, 0xEE, 16);
  auto *Communication = P().Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  EXPECT_EQ(Communication->Communicate(Communication, Message, nullptr), EFI_NOT_FOUND);
  EXPECT_THAT(std::vector<uint8_t>(Message + 24, Message + 40), ::testing::Each(0xEE));
  EXPECT_TRUE(P().Firmware().Models().LockBox()->Messages().empty());
}

TEST_F(SmmPlatform, ASaveCopiesTheBytesAsTheyAreAtThatMoment) {
  uint8_t *Source = Pool(8);
  uint8_t *Message = Pool(72, EfiRuntimeServicesData);
  const uint64_t Header[] = {48, 0x0000003000000001ull, ~0ull};
  std::memcpy(Message, &LOCK_BOX_COMMUNICATION_GUID, 16);
  std::memcpy(Message + 16, Header, sizeof(Header));
  std::memcpy(Message + 40, &EntryGuid, 16);
  const uint64_t Buffer = reinterpret_cast<uint64_t>(Source), Length = 8;
  std::memcpy(Message + 56, &Buffer, 8);
  std::memcpy(Message + 64, &Length, 8);
  std::memcpy(Source, "BEFORE!!", 8);
  auto *Communication = P().Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  UINTN Size = 72;
  ASSERT_EQ(Communication->Communicate(Communication, Message, &Size), EFI_SUCCESS);
  std::memcpy(Source, "AFTER!!!", 8);
  const auto &Kept = P().Firmware().Models().LockBox()->Entry(EntryGuid)->Bytes;
  EXPECT_EQ(std::string(Kept.begin(), Kept.end()), "BEFORE!!");
  // A second save of the same entry is refused.
  std::memcpy(Message + 32, &Header[2], 8);
  ASSERT_EQ(Communication->Communicate(Communication, Message, &Size), EFI_SUCCESS);
  uint64_t Answer;
  std::memcpy(&Answer, Message + 32, 8);
  EXPECT_EQ(Answer, EFI_ALREADY_STARTED);
}

// Where SMM communication takes a message from: as OVMF's SMM build does,
// only from runtime-services data, ACPI NVS or reserved memory; anything
// else is refused before SMM reads a byte.
struct BufferCase {
  const char *Name;
  enum { Stack, Pool, Pages, Smram, PastTheEnd } Where;
  EFI_MEMORY_TYPE Type;
  EFI_STATUS Expected;
};

class CommunicationBuffer : public SmmPlatform, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(CommunicationBuffer, IsTakenOnlyFromMemoryTheOsLeavesAlone) {
  const BufferCase &Case = GetParam();
  alignas(8) uint8_t OnStack[72];
  uint8_t *Message = OnStack;
  EFI_PHYSICAL_ADDRESS Page = 0;
  VOID *Smram = nullptr;
  if (Case.Where == BufferCase::Pool || Case.Where == BufferCase::PastTheEnd) {
    Message = Pool(Case.Where == BufferCase::PastTheEnd ? 64 : 72, Case.Type);
  } else if (Case.Where == BufferCase::Pages) {
    ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, Case.Type, 1, &Page), EFI_SUCCESS);
    Message = reinterpret_cast<uint8_t *>(Page);
  } else if (Case.Where == BufferCase::Smram) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    ASSERT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, 72, &Smram), EFI_SUCCESS);
    Message = static_cast<uint8_t *>(Smram);
  }
  uint8_t *Source = Pool(8);
  const uint64_t Fields[] = {48, 0x0000003000000001ull, ~0ull};
  std::memcpy(Message, &LOCK_BOX_COMMUNICATION_GUID, 16);
  std::memcpy(Message + 16, Fields, sizeof(Fields));
  std::memcpy(Message + 40, &EntryGuid, 16);
  const uint64_t Buffer = reinterpret_cast<uint64_t>(Source), Length = 8;
  std::memcpy(Message + 56, &Buffer, 8);
  if (Case.Where != BufferCase::PastTheEnd) {
    std::memcpy(Message + 64, &Length, 8);
  }
  auto *Communication = P().Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  UINTN Size = 72;
  EXPECT_EQ(Communication->Communicate(Communication, Message, &Size), Case.Expected);
  const bool Reached = Case.Expected == EFI_SUCCESS;
  EXPECT_EQ(P().Firmware().Models().LockBox()->Messages().size(), Reached ? 1u : 0u);
  EXPECT_EQ(P().Firmware().Models().LockBox()->Entry(EntryGuid) != nullptr, Reached);
  if (Page != 0) {
    Bs()->FreePages(Page, 1);
  }
  if (Smram != nullptr) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::Dispatch);
    Smst()->SmmFreePool(Smram);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Memory, CommunicationBuffer,
    ::testing::Values(BufferCase{"CallersStack", BufferCase::Stack, EfiBootServicesData, EFI_ACCESS_DENIED},
                      BufferCase{"BootServicesData", BufferCase::Pool, EfiBootServicesData, EFI_ACCESS_DENIED},
                      BufferCase{"LoaderData", BufferCase::Pool, EfiLoaderData, EFI_ACCESS_DENIED},
                      BufferCase{"AcpiReclaim", BufferCase::Pool, EfiACPIReclaimMemory, EFI_ACCESS_DENIED},
                      BufferCase{"Smram", BufferCase::Smram, EfiRuntimeServicesData, EFI_ACCESS_DENIED},
                      BufferCase{"RuntimeDataRunningPastItsEnd", BufferCase::PastTheEnd, EfiRuntimeServicesData,
                                 EFI_ACCESS_DENIED},
                      BufferCase{"RuntimeServicesData", BufferCase::Pool, EfiRuntimeServicesData, EFI_SUCCESS},
                      BufferCase{"AcpiNvs", BufferCase::Pool, EfiACPIMemoryNVS, EFI_SUCCESS},
                      BufferCase{"Reserved", BufferCase::Pool, EfiReservedMemoryType, EFI_SUCCESS},
                      BufferCase{"RuntimeServicesDataPages", BufferCase::Pages, EfiRuntimeServicesData,
                                 EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(SmmPlatform, AMessageWithoutASizeIsReadOnlyWhereSmmMayRead) {
  auto *Communication = P().Locate<EFI_SMM_COMMUNICATION_PROTOCOL>(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  // An address no allocation covers: its header is not read at all.
  EXPECT_EQ(Communication->Communicate(Communication, reinterpret_cast<VOID *>(0x10), nullptr), EFI_ACCESS_DENIED);
  uint8_t *Message = Pool(24, EfiRuntimeServicesData);
  const uint64_t Huge = ~0ull - 8;
  std::memcpy(Message, &LOCK_BOX_COMMUNICATION_GUID, 16);
  std::memcpy(Message + 16, &Huge, 8);
  EXPECT_EQ(Communication->Communicate(Communication, Message, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(P().Firmware().Models().LockBox()->Messages().empty());
}

}  // namespace
}  // namespace dpdtest
