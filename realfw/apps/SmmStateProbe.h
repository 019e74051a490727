// What the SMM state probe shares with the check application. The probe is a
// test-side SMM driver, never shipped, built into OVMF's SMM build beside the
// combined driver: it registers an SMI handler for a GUID of its own, and
// the check application reaches it through SMM communication after the lock
// to read, from inside SMRAM, the state of the driver's load in SMRAM: the
// 16 bytes of the SMM copy of the boot-script record and the module variables
// at the RVAs the image's link map gives. It also stamps SMM ready-to-lock
// with the time-stamp counter, so that the check can order it against the
// LockBox messages the built-in lock double kept.
#pragma once

#include "SmramMap.h"

// Not a handler of any firmware: the probe's own, for the tests.
inline constexpr EFI_GUID SMM_STATE_PROBE_GUID = {
    0x2E7F41C9, 0x5A3D, 0x4B8E, {0x9F, 0x12, 0x6C, 0x0D, 0x4E, 0x83, 0xA7, 0x5B}};

#define SMM_STATE_PROBE_MAX_VARIABLES 12
#define SMM_STATE_PROBE_COPY_BYTES 16
// Set in Refused for the SMM copy; bit n for variable n.
#define SMM_STATE_PROBE_COPY_REFUSED 0x80000000U
// What the check application presets Status to: a message no handler answered.
#define SMM_STATE_PROBE_NO_ANSWER 0xFFFFFFFFFFFFFFFFULL

typedef struct {
  // In: the driver's load in SMRAM as the DXE handle database shows it, the
  // address token 0x30001 holds, and the RVAs of 8-byte module variables.
  UINT64 ImageBase;
  UINT64 ImageSize;
  UINT64 SmmCopy;
  UINT32 VariableCount;
  UINT32 Rvas[SMM_STATE_PROBE_MAX_VARIABLES];
  // Out. The probe reads only what lies wholly inside SMRAM: the image range
  // must, each variable must lie inside the image, the copy must; whatever
  // does not is refused, and its bytes stay zero.
  UINT64 Status;
  UINT64 Values[SMM_STATE_PROBE_MAX_VARIABLES];
  UINT8 SmmCopyBytes[SMM_STATE_PROBE_COPY_BYTES];
  UINT32 Refused;
  UINT32 HandlerCalls;
  // The probe's own SMM ready-to-lock notification: how often it ran and the
  // time-stamp counter at its first run.
  UINT32 ReadyToLockRuns;
  UINT32 Reserved;
  UINT64 ReadyToLockTsc;
  // SMRAM as the probe read it during its entry.
  SMRAM_MAP Smram;
} SMM_STATE_PROBE_MESSAGE;

static_assert(offsetof(SMM_STATE_PROBE_MESSAGE, Rvas) == 28, "RVAs follow the count");
static_assert(offsetof(SMM_STATE_PROBE_MESSAGE, Status) == 80, "answers begin 8-byte aligned");
