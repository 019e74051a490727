#include "PcieWindow.h"

extern "C" UINTN PcieConfigAddress(IN UINT32 Bus, IN UINT32 Device, IN UINT32 Function) {
  // Each shift is made in 32 bits, as the window decodes them, before the
  // 64-bit addition.
  return (UINTN)(PcieWindowBase + (UINT64)(UINT32)(Bus << 20) + (UINT64)(UINT32)(Device << 15) +
                 (UINT64)(UINT32)(Function << 12));
}
