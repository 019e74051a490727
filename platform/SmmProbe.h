// Whether this load of the image runs inside SMM, as the SMM dispatcher loads
// a combined SMM/DXE driver a second time. Probed once, early in the entry;
// every routine that tells the two apart follows that one answer, so a probe
// the firmware fails cannot send one routine down the other path.
#pragma once

#include "Protocol/SmmBase2.h"

extern "C" {

extern BOOLEAN RunsInSmm;
// The SMM base protocol the probe found; NULL without one.
extern EFI_SMM_BASE2_PROTOCOL *SmmBase;

// A missing protocol counts as running outside SMM; the status of InSmm is
// not examined: the preset FALSE stands when the call writes nothing.
EFI_STATUS ProbeSmm(VOID);

}  // extern "C"
