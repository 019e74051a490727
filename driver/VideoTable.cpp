#include "DisplayPolicy.h"

extern "C" {

EFI_STATUS EFIAPI GetVideoTable(OUT VOID **VideoTable, OUT UINT32 *VideoTableSize) {
  (VOID)VideoTable;
  (VOID)VideoTableSize;
  return EFI_UNSUPPORTED;
}

}  // extern "C"
