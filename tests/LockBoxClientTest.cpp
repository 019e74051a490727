// The LockBox client: the two messages byte for byte as they reach SMM
// communication, what is refused before anything is sent, and the status the
// handler wrote, handed back as it stands.
#include "BootFixture.h"
#include "Guid/BootScriptTable.h"
#include "LockBoxClient.h"
#include "StartupRoutines.h"
#include "firmware/SmmCommunication.h"

#include <gmock/gmock.h>

#include <cstring>

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::ElementsAreArray;

constexpr uint8_t CommunicationGuidBytes[16] = {0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D,
                                                0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0};
constexpr EFI_GUID EntryGuid = {0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};

template <typename T>
T At(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

class LockBoxClient : public BootTest {
 protected:
  void Prepare(emu::BoardConfig Board = {}) {
    Boot(std::move(Board));
    Load();
    DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  }
  // Eight bytes of pool the handler can read, as a caller's data would be.
  uint8_t *Data() {
    VOID *Buffer = nullptr;
    EXPECT_EQ(P().Firmware().Memory().AllocatePool(EfiBootServicesData, 8, &Buffer, emu::OutsideImages), EFI_SUCCESS);
    std::memcpy(Buffer, "8 BYTES!", 8);
    return static_cast<uint8_t *>(Buffer);
  }
  const std::vector<emu::CommunicatedMessage> &Sent() { return P().Firmware().Models().Communication()->Messages(); }

  // What every message carries before its own values: the communicate
  // header, the parameter header with the preset status, the entry's GUID.
  static void ExpectHeaders(const emu::CommunicatedMessage &Message, uint64_t Size, uint32_t Command) {
    ASSERT_EQ(Message.CommSize, Size);
    ASSERT_EQ(Message.Bytes.size(), Size);
    EXPECT_THAT(std::vector<uint8_t>(Message.Bytes.begin(), Message.Bytes.begin() + 16),
                ElementsAreArray(CommunicationGuidBytes));
    EXPECT_EQ(At<uint64_t>(Message.Bytes, 16), Size - 24);
    EXPECT_EQ(At<uint32_t>(Message.Bytes, 24), Command);
    EXPECT_EQ(At<uint32_t>(Message.Bytes, 28), Size - 24);
    EXPECT_EQ(At<uint64_t>(Message.Bytes, 32), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(std::memcmp(Message.Bytes.data() + 40, &EntryGuid, 16), 0);
  }
  EFI_STATUS Save(const EFI_GUID *Guid, VOID *Buffer, UINTN Length) {
    return DRIVER_ROUTINE(Image(), LockBoxSave)(Guid, Buffer, Length);
  }
  EFI_STATUS SetAttributes(const EFI_GUID *Guid, UINT64 Attributes) {
    return DRIVER_ROUTINE(Image(), LockBoxSetAttributes)(Guid, Attributes);
  }
};

TEST_F(LockBoxClient, ASaveIsOne72ByteMessageThatNamesTheBytesByAddress) {
  Prepare();
  uint8_t *Buffer = Data();
  EXPECT_EQ(Save(&EntryGuid, Buffer, 8), EFI_SUCCESS);

  ASSERT_EQ(Sent().size(), 1u);
  const auto &Message = Sent()[0];
  ExpectHeaders(Message, 72, 1);
  if (HasFatalFailure()) {
    return;
  }
  EXPECT_EQ(At<uint64_t>(Message.Bytes, 56), reinterpret_cast<uint64_t>(Buffer));
  EXPECT_EQ(At<uint64_t>(Message.Bytes, 64), 8u);
  // The handler took the bytes from that address.
  const emu::LockBoxEntry *Saved = P().Firmware().Models().LockBox()->Entry(EntryGuid);
  ASSERT_NE(Saved, nullptr);
  EXPECT_EQ(std::string(Saved->Bytes.begin(), Saved->Bytes.end()), "8 BYTES!");
}

struct AttributesCase {
  const char *Name;
  UINT64 Attributes;
};

class LockBoxAttributes : public LockBoxClient, public ::testing::WithParamInterface<AttributesCase> {};

TEST_P(LockBoxAttributes, GoInOne64ByteMessage) {
  Prepare();
  ASSERT_EQ(Save(&EntryGuid, Data(), 8), EFI_SUCCESS);
  EXPECT_EQ(SetAttributes(&EntryGuid, GetParam().Attributes), EFI_SUCCESS);

  ASSERT_EQ(Sent().size(), 2u);
  const auto &Message = Sent()[1];
  ExpectHeaders(Message, 64, 4);
  if (HasFatalFailure()) {
    return;
  }
  EXPECT_EQ(At<uint64_t>(Message.Bytes, 56), GetParam().Attributes);
  EXPECT_EQ(P().Firmware().Models().LockBox()->Entry(EntryGuid)->Attributes, GetParam().Attributes);
}

INSTANTIATE_TEST_SUITE_P(BitZero, LockBoxAttributes,
                         ::testing::Values(AttributesCase{"Clear", 0}, AttributesCase{"RestoreInPlace", 1}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Calls refused by the client itself: no protocol is looked for and nothing
// reaches SMM.
struct RefusedCase {
  const char *Name;
  bool Save;
  bool NullGuid;
  bool NullBuffer;
  UINTN Length;
  UINT64 Attributes;
};

class LockBoxRefused : public LockBoxClient, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LockBoxRefused, BeforeAnythingIsSent) {
  Prepare();
  const RefusedCase &Case = GetParam();
  const EFI_GUID *Guid = Case.NullGuid ? nullptr : &EntryGuid;
  const EFI_STATUS Status =
      Case.Save ? Save(Guid, Case.NullBuffer ? nullptr : Data(), Case.Length) : SetAttributes(Guid, Case.Attributes);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(P().Trace().Count(Service::LocateProtocol), 0u);
  EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, LockBoxRefused,
    ::testing::Values(RefusedCase{"SaveWithoutGuid", true, true, false, 8, 0},
                      RefusedCase{"SaveWithoutBuffer", true, false, true, 8, 0},
                      RefusedCase{"SaveOfNothing", true, false, false, 0, 0},
                      RefusedCase{"AttributesWithoutGuid", false, true, false, 0, 1},
                      RefusedCase{"AttributeBitOne", false, false, false, 0, 2},
                      RefusedCase{"AttributeBitsZeroAndOne", false, false, false, 0, 3},
                      RefusedCase{"TopAttributeBit", false, false, false, 0, 1ull << 63}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(LockBoxClient, WithoutSmmCommunicationNothingIsSentAndTheAnswerIsNotStarted) {
  emu::BoardConfig Board;
  Board.Smm->Communication = false;
  Prepare(Board);
  EXPECT_EQ(Save(&EntryGuid, Data(), 8), EFI_NOT_STARTED);
  EXPECT_EQ(SetAttributes(&EntryGuid, 1), EFI_NOT_STARTED);
  EXPECT_EQ(P().Trace().Count(Service::LocateProtocol), 2u);
  EXPECT_EQ(P().Trace().Count(Service::Communicate), 0u);
}

TEST_F(LockBoxClient, ALookupThatSucceedsWithoutAnInterfaceCountsAsNoProtocol) {
  Prepare();
  // The fault plan answers EFI_SUCCESS and hands back nothing.
  P().Faults().Fail(Service::LocateProtocol, 1, EFI_SUCCESS);
  P().Faults().Fail(Service::LocateProtocol, 2, EFI_SUCCESS);
  EXPECT_EQ(Save(&EntryGuid, Data(), 8), EFI_NOT_STARTED);
  EXPECT_EQ(SetAttributes(&EntryGuid, 1), EFI_NOT_STARTED);
  EXPECT_EQ(P().Trace().Count(Service::Communicate), 0u);
}

TEST_F(LockBoxClient, TheProtocolIsLookedUpForEveryMessage) {
  Prepare();
  uint8_t *Buffer = Data();
  Save(&EntryGuid, Buffer, 8);
  SetAttributes(&EntryGuid, 1);
  Save(&BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, Buffer, 8);
  EXPECT_EQ(P().Trace().Count(Service::LocateProtocol), 3u);
  EXPECT_EQ(P().Trace().Count(Service::Communicate), 3u);
}

// Whatever the handler writes into the return status reaches the caller; a
// message nobody answered reads all ones, which is an error.
struct AnswerCase {
  const char *Name;
  emu::LockBoxRule::Action Do;
  EFI_STATUS Written;
  EFI_STATUS Expected;
};

class LockBoxAnswer : public LockBoxClient, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LockBoxAnswer, ReachesTheCallerUnchanged) {
  emu::BoardConfig Board;
  Board.Smm->LockBox.Rules = {{0, GetParam().Do, GetParam().Written}};
  Prepare(Board);
  uint8_t *Buffer = Data();
  EXPECT_EQ(Save(&EntryGuid, Buffer, 8), GetParam().Expected);
  EXPECT_EQ(SetAttributes(&EntryGuid, 1), GetParam().Expected);
  EXPECT_TRUE(EFI_ERROR(GetParam().Expected));
}

INSTANTIATE_TEST_SUITE_P(
    Handler, LockBoxAnswer,
    ::testing::Values(AnswerCase{"Unanswered", emu::LockBoxRule::Action::Ignore, 0, 0xFFFFFFFFFFFFFFFFull},
                      AnswerCase{"AccessDenied", emu::LockBoxRule::Action::Refuse, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
                      AnswerCase{"AnyStatus", emu::LockBoxRule::Action::Refuse, EFI_COMPROMISED_DATA,
                                 EFI_COMPROMISED_DATA}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(LockBoxClient, AFailedCommunicateLeavesThePresetStatus) {
  Prepare();
  P().Faults().Fail(Service::Communicate, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Save(&EntryGuid, Data(), 8), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(P().Firmware().Models().LockBox()->Entry(EntryGuid), nullptr);
}

// SMM communication reads a message only from memory the operating system
// will not reuse, so each message lives in runtime-services pool for its call.
TEST_F(LockBoxClient, EachMessageLivesInRuntimeServicesPoolForItsCallOnly) {
  Prepare();
  ASSERT_EQ(Save(&EntryGuid, Data(), 8), EFI_SUCCESS);
  ASSERT_EQ(SetAttributes(&EntryGuid, 1), EFI_SUCCESS);
  const auto &Calls = P().Trace().Calls();
  std::vector<Service> Made;
  for (const auto &Call : Calls) {
    Made.push_back(Call.Id);
  }
  EXPECT_THAT(Made, ::testing::ElementsAre(Service::LocateProtocol, Service::AllocatePool, Service::Communicate,
                                           Service::FreePool, Service::LocateProtocol, Service::AllocatePool,
                                           Service::Communicate, Service::FreePool));
  for (size_t First : {size_t{1}, size_t{5}}) {
    EXPECT_EQ(Calls[First].Arguments[0], EfiRuntimeServicesData);
    EXPECT_EQ(Calls[First].Arguments[1], First == 1 ? 72u : 64u);
    EXPECT_EQ(Calls[First + 1].Arguments[1], *Calls[First].Output);
    EXPECT_EQ(Calls[First + 2].Arguments[0], *Calls[First].Output);
    EXPECT_EQ(Calls[First + 2].Status, EFI_SUCCESS);
  }
}

struct NoBufferCase {
  const char *Name;
  EFI_STATUS Injected;  // a warning hands back no buffer either
};

class LockBoxNoBuffer : public LockBoxClient, public ::testing::WithParamInterface<NoBufferCase> {};

TEST_P(LockBoxNoBuffer, SendsNothing) {
  Prepare();
  uint8_t *Buffer = Data();
  P().Faults().Fail(Service::AllocatePool, P().Faults().CallsOf(Service::AllocatePool) + 1, GetParam().Injected);
  P().Faults().Fail(Service::AllocatePool, P().Faults().CallsOf(Service::AllocatePool) + 2, GetParam().Injected);
  EXPECT_EQ(Save(&EntryGuid, Buffer, 8), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SetAttributes(&EntryGuid, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P().Trace().Count(Service::Communicate), 0u);
  EXPECT_EQ(P().Trace().Count(Service::FreePool), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pool, LockBoxNoBuffer,
                         ::testing::Values(NoBufferCase{"OutOfResources", EFI_OUT_OF_RESOURCES},
                                           NoBufferCase{"WarningWithoutBuffer", EFI_WARN_STALE_DATA}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(LockBoxClient, AFreePoolThatFailsLeavesTheHandlersAnswer) {
  Prepare();
  uint8_t *Buffer = Data();
  P().Faults().Fail(Service::FreePool, 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Save(&EntryGuid, Buffer, 8), EFI_SUCCESS);
  // The refused FreePool left the message allocated.
  ExpectLeak(reinterpret_cast<void *>(P().Trace().Of(Service::FreePool)[0].Arguments[0]));
}

}  // namespace
}  // namespace dpdtest
