#include "Library/BaseHelpers.h"
#include "Library/UnalignedAccess.h"
#include "ModuleState.h"

extern "C" {

VOID *NewZeroedPool(IN UINTN Size) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  // A warning that hands back no buffer is no pool either.
  if (EFI_ERROR(Status) || Buffer == NULL) {
    return NULL;
  }
  return ZeroBytes(Buffer, Size);
}

BYTE_LOOP_ROUTINE VOID *ZeroBytes(OUT VOID *Buffer, IN UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  UINTN Words = Length / 8;
  for (UINTN Index = 0; Index < Words; Index++) {
    WriteUnaligned64(Bytes + Index * 8, 0);
  }
  for (UINTN Index = Words * 8; Index < Length; Index++) {
    Bytes[Index] = 0;
  }
  return Buffer;
}

BYTE_LOOP_ROUTINE VOID *CopyBytes(OUT VOID *Destination, IN CONST VOID *Source,
                                            IN UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  if (Length == 0 || To == From) {
    return Destination;
  }
  // A source below an overlapping destination is copied from its end, so no
  // byte is overwritten before it has been read.
  if (From < To && From + Length - 1 >= To) {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }
  UINTN Words = Length / 8;
  for (UINTN Index = 0; Index < Words; Index++) {
    WriteUnaligned64(To + Index * 8, ReadUnaligned64(From + Index * 8));
  }
  for (UINTN Index = Words * 8; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

}  // extern "C"
