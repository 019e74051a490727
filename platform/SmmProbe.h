// Whether this load of the image runs inside SMM, as the SMM dispatcher loads
// a combined SMM/DXE driver a second time.
#pragma once

#include "Uefi/UefiBaseType.h"

extern "C" {

BOOLEAN RunningInSmm(VOID);

}  // extern "C"
