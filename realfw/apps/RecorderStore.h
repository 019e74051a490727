// What the service recorder keeps of each call, shared by its two halves:
// the shims that keep the calls (ServiceRecorder.cpp) and the writing of the
// lines (RecordedCallLines.cpp). Not for the checks: they read calls through
// RecorderCall.
#pragma once

#include "ServiceRecorder.h"

// Room for the calls of a dispatcher run (the firmware's own among them) and
// of a few GetVideoTable calls; a call that finds no room is counted.
#define MAX_RECORDED_CALLS 1024
// Handles that LocateHandleBuffer listed, kept so that a later call on one of
// them can be told apart from a call on any other handle.
#define MAX_LISTED_HANDLES 512
#define MAX_PHASES 8
#define NO_PHASE ((UINTN)-1)

#define RECORD_HAVE_GUID 0x01    // the call named a GUID (Guid holds it)
#define RECORD_HAVE_OUTPUT 0x02  // the call produced Output
#define RECORD_FINISHED 0x04     // the firmware's service returned
#define RECORD_NO_HANDLE 0x08    // InstallProtocolInterface without a handle pointer

typedef struct {
  UINT64 ReturnAddress;
  // The scalars each service's line shows: a memory, allocation or search
  // type, a size or page count, an event type and TPL.
  UINT64 Values[3];
  UINT64 Handle;    // the handle named; InstallProtocolInterface: *Handle as passed in
  UINT64 Object;    // the buffer, event, interface or table named
  UINT64 Function;  // the notify function named
  UINT64 Output;    // the buffer, event, handle or interface produced
  EFI_STATUS Status;
  EFI_GUID Guid;
  UINT32 ListedFirst;  // LocateHandleBuffer: its handles in RecordedListedHandles
  UINT32 ListedCount;
  UINT16 Phase;  // index into RecordedPhases
  UINT8 Service;
  UINT8 Flags;
} RECORDED_CALL;

typedef struct {
  RECORDER_PHASE Kind;
} PHASE_RECORD;

extern "C" {

extern RECORDED_CALL RecordedCalls[MAX_RECORDED_CALLS];
extern UINT64 RecordedListedHandles[MAX_LISTED_HANDLES];
extern PHASE_RECORD RecordedPhases[MAX_PHASES];
extern UINTN RecordedPhaseCount;
// A recorder in a resident image of its own, once RecorderUseRemote named it.
extern CONST CALL_RECORDER_PROTOCOL *RecorderRemote;
// The calls kept: those that found room in RecordedCalls.
UINTN RecordedCallCount(VOID);

}  // extern "C"
