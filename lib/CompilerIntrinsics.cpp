// The two routines the compiler calls for structure copies and zeroing. The
// image links no C library, so they are ours.
#include "Library/BaseHelpers.h"

extern "C" {

__attribute__((used)) VOID *memcpy(VOID *Destination, CONST VOID *Source, UINTN Length) {
  return CopyBytes(Destination, Source, Length);
}

__attribute__((used)) BYTE_LOOP_ROUTINE VOID *memset(VOID *Buffer, int Value, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  if (Value == 0) {
    return ZeroBytes(Buffer, Length);
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = (UINT8)Value;
  }
  return Buffer;
}

}  // extern "C"
