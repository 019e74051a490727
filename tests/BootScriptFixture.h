// What the boot-script table's tests share: an SMM load and the start-up
// routines it runs in SMM, the record an image holds, the LockBox messages
// the handler received and what it keeps, and the driver's calls by GUID or
// by notification depth.
#pragma once

#include "BootFixture.h"
#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "BootScriptTable.h"
#include "Guids.h"
#include "Guid/BootScriptTable.h"
#include "LockBoxClient.h"
#include "PcdAccess.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmReadyToLock.h"
#include "SmmProbe.h"
#include "StartupRoutines.h"
#include "VariableServicesBinding.h"
#include "firmware/SmmServices.h"
#include "firmware/SmmCommunication.h"
#include "firmware/SmramArena.h"

#include <gmock/gmock.h>

#include <cstring>

namespace dpdtest {

using emu::Service;

inline constexpr emu::ImageOptions SmmLoad = {EfiRuntimeServicesCode, EfiRuntimeServicesData, std::nullopt, true};

template <typename T>
T At(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

// One LockBox message as the handler received it.
struct Sent {
  uint32_t Command;
  EFI_GUID Guid;
  uint64_t Buffer;  // a save's address, or a set-attributes' attributes
  uint64_t Length;  // a save's length
};

inline bool operator==(const Sent &A, const Sent &B) {
  return A.Command == B.Command && std::memcmp(&A.Guid, &B.Guid, sizeof(EFI_GUID)) == 0 && A.Buffer == B.Buffer &&
         A.Length == B.Length;
}

inline void PrintTo(const Sent &Message, std::ostream *Out) {
  *Out << "{command " << Message.Command << ", " << emu::DescribeGuid(Message.Guid) << ", 0x" << std::hex
       << Message.Buffer << ", 0x" << Message.Length << "}";
}

inline Sent SaveOf(const EFI_GUID &Guid, uint64_t Buffer, uint64_t Length) { return {1, Guid, Buffer, Length}; }
inline Sent AttributesOf(const EFI_GUID &Guid, uint64_t Attributes) { return {4, Guid, Attributes, 0}; }

class BootScript : public BootTest {
 protected:
  emu::BootScriptBuilder Builder() { return emu::BootScriptBuilder(P()); }
  emu::LoadedImage &StartSmmLoad() {
    emu::LoadedImage &Smm = Load(SmmLoad);
    EXPECT_EQ(P().StartImage(Smm), EFI_SUCCESS);
    return Smm;
  }
  // The start-up routines of an SMM load up to the boot-script table, in
  // SMM as its entry runs them; the status is the table's.
  EFI_STATUS SetUpInSmm(emu::LoadedImage &Smm) {
    emu::SmmEntry InSmm(P().Firmware(), emu::SmmContext::ImageEntry);
    DRIVER_ROUTINE(Smm, SaveBootServicesTables)(Smm.Handle(), P().SystemTable());
    DRIVER_ROUTINE(Smm, ProbeSmm)();
    DRIVER_ROUTINE(Smm, BindVariableServices)(Smm.Handle(), P().SystemTable());
    return DRIVER_ROUTINE(Smm, SetUpBootScriptTable)(Smm.Handle(), P().SystemTable());
  }
  static BOOT_SCRIPT_TABLE_STATE *Current(emu::LoadedImage &Image) {
    return Image.Variable<BOOT_SCRIPT_TABLE_STATE *>("CurrentScriptState");
  }
  std::vector<Sent> Messages() {
    std::vector<Sent> All;
    for (const auto &Message : P().Firmware().Models().LockBox()->Messages()) {
      Sent Entry{Message.Command, {}, 0, 0};
      std::memcpy(&Entry.Guid, Message.Data.data() + 16, sizeof(EFI_GUID));
      Entry.Buffer = At<uint64_t>(Message.Data, 32);
      if (Message.Command == 1) {
        Entry.Length = At<uint64_t>(Message.Data, 40);
      }
      All.push_back(Entry);
    }
    return All;
  }
  std::vector<uint8_t> Saved(const EFI_GUID &Guid) {
    const emu::LockBoxEntry *Entry = P().Firmware().Models().LockBox()->Entry(Guid);
    return Entry == nullptr ? std::vector<uint8_t>{} : Entry->Bytes;
  }
  // The driver's calls of a service that name this GUID.
  std::vector<emu::ServiceCall> CallsFor(Service Id, const EFI_GUID &Guid) {
    std::vector<emu::ServiceCall> Found;
    for (const auto &Call : P().Trace().Of(Id)) {
      if (Call.Guid && emu::SameGuid(*Call.Guid, Guid)) {
        Found.push_back(Call);
      }
    }
    return Found;
  }
  // The calls the driver made while a notification of its ran.
  std::vector<emu::ServiceCall> CallsAtDepth(uint32_t Depth) {
    std::vector<emu::ServiceCall> Found;
    for (const auto &Call : P().Trace().Calls()) {
      if (Call.Caller != emu::OutsideImages && Call.Depth == Depth) {
        Found.push_back(Call);
      }
    }
    return Found;
  }
};


}  // namespace dpdtest
