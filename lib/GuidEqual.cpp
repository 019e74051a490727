#include "Library/BaseHelpers.h"
#include "Library/UnalignedAccess.h"

extern "C" BOOLEAN GuidEqual(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2) {
  CONST UINT8 *First = (CONST UINT8 *)Guid1;
  CONST UINT8 *Second = (CONST UINT8 *)Guid2;
  return (BOOLEAN)(ReadUnaligned64(First) == ReadUnaligned64(Second) &&
                   ReadUnaligned64(First + 8) == ReadUnaligned64(Second + 8));
}
