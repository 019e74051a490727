/* The UEFI base types as a graphics output driver's own build would declare
 * them, written apart from the driver's (C++) ones: the consumer header must
 * compile over these, in C and C++, for the host and for the UEFI target. */
#ifndef CONSUMER_UEFI_BASE_TYPES_H_
#define CONSUMER_UEFI_BASE_TYPES_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef void VOID;
typedef UINTN EFI_STATUS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

#define IN
#define OUT
#define CONST const

/* The UEFI target's own calling convention is the Microsoft x64 one; a host
 * build has to ask for it. */
#if defined(_WIN64)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

#define EFI_ERROR(Status) (((INTN)(Status)) < 0)

#endif /* CONSUMER_UEFI_BASE_TYPES_H_ */
