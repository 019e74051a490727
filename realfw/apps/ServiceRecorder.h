// Records the boot services a driver calls while the firmware runs it: the
// recorder puts a shim of its own into each slot of the boot services table
// that the driver uses, and every shim calls the firmware's service and keeps
// what the call asked and what it got in a fixed array (no allocation inside
// a shim). Calls are kept only inside a phase; the shims stay in place
// between phases so that the table is patched once.
//
// Afterwards the calls whose return address lies in the driver's image are
// written to COM1 in the form the simulator's --calls option writes them,
// so that the harness can set the two side by side:
//
//   DPD-PHASE <phase>
//   DPD-CALL <phase> <service> <comparable arguments> -> <status name>
//
// An argument that names something an earlier call of the driver produced
// (a buffer, an event, a handle, or a handle in a list it was given) is
// written as <phase>#<n>, the n-th printed call of the latest phase of that
// name; the driver's own image handle as "image"; NULL as "null"; an address
// inside the driver's image as "in-image"; anything else as "other".
#pragma once

#include "AppSupport.h"

typedef enum {
  RecorderPhaseEntry,       // the DXE dispatcher runs the driver's entry
  RecorderPhaseVideoTable,  // one GetVideoTable call
  RecorderPhaseLock,        // the platform's DXE SMM ready-to-lock
  RecorderPhaseRegistry,    // the pointer registry arrives
  RecorderPhaseExit,        // ExitBootServices
  RecorderPhaseCount
} RECORDER_PHASE;

// The services the recorder interposes on, as a call names them.
typedef enum : UINT8 {
  CallAllocatePages,
  CallAllocatePool,
  CallFreePool,
  CallCreateEvent,
  CallSignalEvent,
  CallCloseEvent,
  CallInstallProtocolInterface,
  CallUninstallProtocolInterface,
  CallHandleProtocol,
  CallRegisterProtocolNotify,
  CallInstallConfigurationTable,
  CallLocateHandleBuffer,
  CallLocateProtocol,
  CallCreateEventEx,
  CallServiceCount
} CALL_SERVICE;

// One kept call, as the checks read it.
typedef struct {
  CALL_SERVICE Service;
  RECORDER_PHASE Phase;
  UINT64 ReturnAddress;
  BOOLEAN HaveGuid;
  EFI_GUID Guid;
  UINT64 Object;  // the buffer, event, interface or table named
  BOOLEAN HaveOutput;
  UINT64 Output;  // the buffer, event, handle or interface produced
  BOOLEAN Finished;
  EFI_STATUS Status;
} RECORDER_CALL_VIEW;

typedef struct {
  UINTN Calls;            // calls kept, the firmware's and the driver's
  UINTN Dropped;          // calls that found the array full, phases that found no room
  UINTN DroppedHandles;   // listed handles that found their array full
  UINTN Phases;           // phases begun
  BOOLEAN Installed;      // the shims were put in place
  BOOLEAN SlotsIntact;    // at removal every slot still held our shim
  BOOLEAN CrcRestored;    // the table's CRC32 is again the one it had before
  EFI_STATUS InstallStatus;
} RECORDER_SUMMARY;

extern "C" {

// Puts the shims into the boot services table and recomputes its CRC32.
EFI_STATUS RecorderInstall(VOID);
// Calls made from now until RecorderEndPhase are kept, under Phase.
VOID RecorderBeginPhase(IN RECORDER_PHASE Phase);
VOID RecorderEndPhase(VOID);
// Puts the firmware's services back (each slot that still holds our shim)
// and recomputes the CRC32. Safe to call more than once.
VOID RecorderRemove(VOID);
// From now on LocateProtocol of Protocol answers Interface, or EFI_NOT_FOUND
// when Interface is NULL, in place of the firmware; a second call for the
// same protocol replaces the first. Returns FALSE when there is no room.
BOOLEAN RecorderSubstitute(IN CONST EFI_GUID *Protocol, IN VOID *Interface);
VOID RecorderEndSubstitute(IN CONST EFI_GUID *Protocol);
// The Index-th kept call (from 0); FALSE past the last.
BOOLEAN RecorderCall(IN UINTN Index, OUT RECORDER_CALL_VIEW *View);
VOID RecorderGetSummary(OUT RECORDER_SUMMARY *Summary);

// Writes the DPD-PHASE and DPD-CALL lines of every phase; returns the number
// of calls written, those made from [ImageStart, ImageEnd).
UINTN RecorderPrintDriverCalls(IN EFI_HANDLE DriverImageHandle, IN UINT64 ImageStart,
                               IN UINT64 ImageEnd);

// A recorder in a resident image of its own (CallRecorderDriver.cpp), for an
// application started after the driver it recorded (U-Boot's bootefi starts
// each image itself): the same functions, through this protocol on the
// recorder's image handle.
typedef struct {
  VOID(EFIAPI *BeginPhase)(IN RECORDER_PHASE Phase);
  VOID(EFIAPI *EndPhase)(VOID);
  VOID(EFIAPI *Remove)(VOID);
  UINTN(EFIAPI *PrintDriverCalls)(IN EFI_HANDLE DriverImageHandle, IN UINT64 ImageStart, IN UINT64 ImageEnd);
  VOID(EFIAPI *GetSummary)(OUT RECORDER_SUMMARY *Summary);
} CALL_RECORDER_PROTOCOL;

inline constexpr EFI_GUID CALL_RECORDER_PROTOCOL_GUID = {
    0xD3A1C5E2, 0x7B44, 0x4E0F, {0x9A, 0x61, 0x2C, 0x8E, 0x5B, 0x7F, 0x0A, 0x13}};

// From now on RecorderInstall, the phases, RecorderRemove, the printing and
// the summary are Remote's: its shims are in the table already.
VOID RecorderUseRemote(IN CONST CALL_RECORDER_PROTOCOL *Remote);

// The name a status has in DPD-CALL lines: "EFI_NOT_FOUND", or
// "EFI_STATUS 0x..." for a value without a name.
VOID RecorderWriteStatusName(IN EFI_STATUS Status);
// "EfiBootServicesData", or the number of a type without a name.
VOID RecorderWriteMemoryType(IN UINT64 Type);

}  // extern "C"
