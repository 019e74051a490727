// What a boot of the driver is judged on: the platform as the boot left it,
// and what the tools saw happen on it. The Observer plays the parts a tool
// plays around the driver (the dispatcher starting an image, the graphics
// output driver calling the record, the platform's and other drivers'
// steps) and keeps, for each, the stretch of the traces it made and what
// came back; around the steps that may close the shared boot-script table it
// keeps the record and the table's pages as they were before and after.
// Nothing here is copied that the platform keeps anyway: the facts are read
// where the platform lives, once the boot is over.
#pragma once

#include "DisplayPolicyProtocol.h"
#include "Guid/BootScriptTable.h"
#include "EmulatedBoot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace judge {

// One image's entry, as the dispatcher ran it.
struct EntryFacts {
  emu::ImageNumber Image = emu::OutsideImages;
  bool Smm = false;  // loaded into SMRAM
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t FirstCall = 0;  // the calls [FirstCall, EndCall) of the trace made during the entry
  size_t EndCall = 0;
  size_t Step = 0;  // its step in Facts::Steps
};

// The shared record (token 0x30000) and its table's pages at a moment.
struct RecordSnapshot {
  uint64_t Address = 0;
  BOOT_SCRIPT_TABLE_STATE State{};
  std::vector<uint8_t> Pages;  // ScriptPages × 4096 bytes from ScriptBase, when they are live memory
  bool PagesReadable = false;
  // Whether the LockBox handler may read the pages, and the contents with
  // the terminator, from ScriptBase: memory outside SMRAM that holds something.
  bool PagesSaveable = false;
  bool ContentsSaveable = false;
};

// What a step is, to the rules: whether it may close the table, and which
// part of the lock it is.
enum class StepKind : uint8_t {
  Entry,                   // an image's entry (its notification's first run may find the lock)
  DxeReadyToLock,          // the platform installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL
  SmmReadyToLock,          // the platform installs EFI_SMM_READY_TO_LOCK_PROTOCOL inside SMM
  FillBootScript,          // a table-building image puts a table into the record
  ExitBootServices,
  InstallPointerRegistry,  // another driver installs POINTER_REGISTRY_PROTOCOL
  InstallSmmVariable,      // another driver installs the SMM variable protocol inside SMM
  Other,                   // anything else another driver does
};

// How often an image's event had run when a step began.
struct EventRuns {
  EFI_EVENT Event = nullptr;
  uint32_t Notifications = 0;
};

struct StepFacts {
  StepKind Kind = StepKind::Other;
  size_t FirstCall = 0, EndCall = 0;          // service trace
  size_t FirstMessage = 0, EndMessage = 0;    // SMM communication's message log
  size_t FirstAnswer = 0, EndAnswer = 0;      // the LockBox handler's messages
  bool LockAwaited = false;  // DXE SMM ready-to-lock: an image's event waited on it when the step began
  // For the steps that may close the table: the record before (none when
  // there was none) and after, with the pages it named before, or, for a
  // record the step created, its own.
  std::optional<RecordSnapshot> Before;
  std::optional<RecordSnapshot> After;
  // Token 0x30000 as the step began and as it ended; none on a board whose
  // PCD database does not carry it.
  std::optional<uint64_t> TokenBefore, TokenAfter;
  // The images' events open as the step began and as it ended, with the
  // times each had run.
  std::vector<EventRuns> EventsBefore, EventsAfter;
};

// The graphics output driver's calls into a record.
struct VideoTableCall {
  size_t FirstCall = 0, EndCall = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  bool TableNull = true;
  UINT32 Size = 0;
  std::vector<uint8_t> Bytes;  // the table, as far as its pool block holds it
  bool Pool = false;           // the table is a live pool block (the caller frees it)
  uint64_t BlockSize = 0;
};

struct OperationCall {
  enum class Kind : uint8_t { GetLidState, UnsupportedService, WithoutOutputs } What = Kind::GetLidState;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 LidState = 0;
  // WithoutOutputs: the three calls with an output missing, each answer in turn.
  EFI_STATUS Answers[3] = {};
  bool OutputsUntouched = true;
  size_t Calls = 0;  // service calls the operation made
};

// Registers 0x40 and 0x44 of 0:31.2 (the PMC on the chips the driver knows).
struct PmcRegisters {
  uint16_t AcpiBase = 0;
  uint8_t AcpiControl = 0;
};

struct Facts {
  emu::EmulatedBoot *Platform = nullptr;
  // 0:31.2 before any image ran, and as the boot left it (taken at Finish).
  PmcRegisters PmcBefore;
  PmcRegisters PmcAfter;
  // A TSC frequency table published before any image ran (its address).
  const void *EarlierTscTable = nullptr;
  std::vector<EntryFacts> Entries;
  std::vector<StepFacts> Steps;
  std::vector<VideoTableCall> VideoTables;
  std::vector<OperationCall> Operations;
  emu::Findings Findings;  // taken at the end of the boot
};

class Observer {
 public:
  // Made once the board is set up (its tables, volumes and records in
  // place) and before any image runs.
  explicit Observer(emu::EmulatedBoot &Platform);

  // The dispatcher calling an image's entry point.
  EFI_STATUS StartImage(emu::LoadedImage &Image);

  // A step of the platform or another driver; Take runs it.
  template <typename Take>
  void Step(StepKind Kind, Take &&Run) {
    const size_t Made = Begin(Kind);
    Run();
    End(Made);
  }

  // The graphics output driver's calls: GetVideoTable hands the table's
  // buffer back (outside the fault plan) once it is read. A record that is
  // no live pool, or whose operations lie in no loaded image, is not called
  // (NULL): it would run freed memory or an unloaded image's code.
  static bool Callable(emu::EmulatedBoot &Platform, const DISPLAY_POLICY_PROTOCOL *Policy);
  const VideoTableCall *GetVideoTable(DISPLAY_POLICY_PROTOCOL &Policy);
  const OperationCall *GetLidState(DISPLAY_POLICY_PROTOCOL &Policy);
  const OperationCall *UnsupportedService(DISPLAY_POLICY_PROTOCOL &Policy);
  const OperationCall *WithoutOutputs(DISPLAY_POLICY_PROTOCOL &Policy);

  // The facts of the boot so far, with the findings taken now.
  const Facts &Finish();
  const Facts &Seen() const { return Facts_; }

 private:
  size_t Begin(StepKind Kind);  // the index of the step in Facts_.Steps
  void End(size_t Made);
  std::optional<RecordSnapshot> Snapshot() const;

  Facts Facts_;
};

// The shared record's table pages as they are now: the same span as a
// snapshot took, when it is still live memory.
bool ReadPages(emu::EmulatedBoot &Platform, uint64_t Base, size_t Size, std::vector<uint8_t> &Into);

}  // namespace judge
