#include "AppSupport.h"

extern "C" {

EFI_HANDLE AppImageHandle = NULL;
EFI_SYSTEM_TABLE *AppSystemTable = NULL;
EFI_BOOT_SERVICES *AppBootServices = NULL;
EFI_RUNTIME_SERVICES *AppRuntimeServices = NULL;

VOID AppSaveTables(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppImageHandle = ImageHandle;
  AppSystemTable = SystemTable;
  AppBootServices = SystemTable->BootServices;
  AppRuntimeServices = SystemTable->RuntimeServices;
}

// The compiler calls these two for structure copies and zeroing; no C
// library is linked.
__attribute__((used, no_builtin)) VOID *memcpy(VOID *Destination, CONST VOID *Source,
                                               UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

__attribute__((used, no_builtin)) VOID *memset(VOID *Buffer, int Value, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = (UINT8)Value;
  }
  return Buffer;
}

BOOLEAN AppBytesEqual(IN CONST VOID *First, IN CONST VOID *Second, IN UINTN Length) {
  CONST UINT8 *A = (CONST UINT8 *)First;
  CONST UINT8 *B = (CONST UINT8 *)Second;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN AppGuidEqual(IN CONST EFI_GUID *First, IN CONST EFI_GUID *Second) {
  return AppBytesEqual(First, Second, sizeof(EFI_GUID));
}

UINTN AppStrLen16(IN CONST CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

static CHAR16 FoldCase(CHAR16 Char) {
  return (Char >= u'A' && Char <= u'Z') ? (CHAR16)(Char - u'A' + u'a') : Char;
}

static BOOLEAN PrefixEqualNoCase(CONST CHAR16 *Text, CONST CHAR16 *Prefix, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (FoldCase(Text[Index]) != FoldCase(Prefix[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN AppStrEqualNoCase16(IN CONST CHAR16 *First, IN CONST CHAR16 *Second) {
  UINTN Length = AppStrLen16(First);
  return (BOOLEAN)(Length == AppStrLen16(Second) && PrefixEqualNoCase(First, Second, Length));
}

BOOLEAN AppStrEndsWithNoCase16(IN CONST CHAR16 *Text, IN CONST CHAR16 *Suffix) {
  UINTN TextLength = AppStrLen16(Text);
  UINTN SuffixLength = AppStrLen16(Suffix);
  return (BOOLEAN)(SuffixLength <= TextLength &&
                   PrefixEqualNoCase(Text + TextLength - SuffixLength, Suffix, SuffixLength));
}

BOOLEAN AppStrContainsNoCase16(IN CONST CHAR16 *Text, IN CONST CHAR16 *Part) {
  UINTN TextLength = AppStrLen16(Text);
  UINTN PartLength = AppStrLen16(Part);
  for (UINTN Start = 0; Start + PartLength <= TextLength; Start++) {
    if (PrefixEqualNoCase(Text + Start, Part, PartLength)) {
      return TRUE;
    }
  }
  return FALSE;
}

static INTN HexDigit(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') {
    return Char - u'0';
  }
  Char = FoldCase(Char);
  if (Char >= u'a' && Char <= u'f') {
    return Char - u'a' + 10;
  }
  return -1;
}

// Reads Digits hexadecimal digits at Text into Value.
static BOOLEAN ParseHex(CONST CHAR16 *Text, UINTN Digits, UINT64 *Value) {
  *Value = 0;
  for (UINTN Index = 0; Index < Digits; Index++) {
    INTN Digit = HexDigit(Text[Index]);
    if (Digit < 0) {
      return FALSE;
    }
    *Value = (*Value << 4) | (UINT64)Digit;
  }
  return TRUE;
}

BOOLEAN AppParseGuid16(IN CONST CHAR16 *Text, OUT EFI_GUID *Guid) {
  if (AppStrLen16(Text) != 36 || Text[8] != u'-' || Text[13] != u'-' || Text[18] != u'-' ||
      Text[23] != u'-') {
    return FALSE;
  }
  UINT64 Part = 0;
  if (!ParseHex(Text, 8, &Part)) {
    return FALSE;
  }
  Guid->Data1 = (UINT32)Part;
  if (!ParseHex(Text + 9, 4, &Part)) {
    return FALSE;
  }
  Guid->Data2 = (UINT16)Part;
  if (!ParseHex(Text + 14, 4, &Part)) {
    return FALSE;
  }
  Guid->Data3 = (UINT16)Part;
  // Data4: two bytes before the last dash, six after it.
  static constexpr UINT8 ByteOffsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (UINTN Index = 0; Index < 8; Index++) {
    if (!ParseHex(Text + ByteOffsets[Index], 2, &Part)) {
      return FALSE;
    }
    Guid->Data4[Index] = (UINT8)Part;
  }
  return TRUE;
}

BOOLEAN AppParseNumber16(IN CONST CHAR16 *Text, OUT UINT64 *Value) {
  *Value = 0;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    UINTN Digits = AppStrLen16(Text + 2);
    return (BOOLEAN)(Digits > 0 && Digits <= 16 && ParseHex(Text + 2, Digits, Value));
  }
  if (Text[0] == 0) {
    return FALSE;
  }
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    if (Text[Index] < u'0' || Text[Index] > u'9') {
      return FALSE;
    }
    *Value = *Value * 10 + (UINT64)(Text[Index] - u'0');
  }
  return TRUE;
}

static UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static VOID PortOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

#define UART_TRANSMIT_HOLDING 0
#define UART_LINE_STATUS 5
#define UART_LINE_STATUS_THR_EMPTY 0x20

static VOID SerialPutByte(UINT8 Byte) {
  // Bounded: a port that never reports room (no UART decoded there) must
  // not hang the run; the byte is then dropped.
  for (UINTN Spin = 0; Spin < 100000; Spin++) {
    if ((PortIn8(APP_SERIAL_PORT_BASE + UART_LINE_STATUS) & UART_LINE_STATUS_THR_EMPTY) != 0) {
      break;
    }
  }
  PortOut8(APP_SERIAL_PORT_BASE + UART_TRANSMIT_HOLDING, Byte);
}

VOID AppSerialWrite(IN CONST CHAR8 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    SerialPutByte((UINT8)Text[Index]);
  }
}

VOID AppSerialWrite16(IN CONST CHAR16 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    CHAR16 Char = Text[Index];
    SerialPutByte((Char >= 0x20 && Char < 0x7F) ? (UINT8)Char : (UINT8)'?');
  }
}

static VOID SerialWriteHexDigits(UINT64 Value, UINTN Digits) {
  static constexpr CHAR8 HexChars[] = "0123456789ABCDEF";
  for (UINTN Index = Digits; Index > 0; Index--) {
    SerialPutByte((UINT8)HexChars[(Value >> ((Index - 1) * 4)) & 0xF]);
  }
}

VOID AppSerialWriteHex(IN UINT64 Value) {
  UINTN Digits = 1;
  while (Digits < 16 && (Value >> (Digits * 4)) != 0) {
    Digits++;
  }
  AppSerialWrite("0x");
  SerialWriteHexDigits(Value, Digits);
}

VOID AppSerialWriteDecimal(IN UINT64 Value) {
  CHAR8 Digits[21];
  UINTN Index = sizeof(Digits) - 1;
  Digits[Index] = 0;
  do {
    Digits[--Index] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  AppSerialWrite(&Digits[Index]);
}

VOID AppSerialWriteGuid(IN CONST EFI_GUID *Guid) {
  SerialWriteHexDigits(Guid->Data1, 8);
  SerialPutByte('-');
  SerialWriteHexDigits(Guid->Data2, 4);
  SerialPutByte('-');
  SerialWriteHexDigits(Guid->Data3, 4);
  SerialPutByte('-');
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      SerialPutByte('-');
    }
    SerialWriteHexDigits(Guid->Data4[Index], 2);
  }
}

VOID AppSerialWriteStatus(IN EFI_STATUS Status) {
  typedef struct {
    EFI_STATUS Status;
    CONST CHAR8 *Name;
  } STATUS_NAME;
  static constexpr STATUS_NAME Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
  };
  for (UINTN Index = 0; Index < sizeof(Names) / sizeof(Names[0]); Index++) {
    if (Names[Index].Status == Status) {
      AppSerialWrite(Names[Index].Name);
      AppSerialWrite(" ");
      break;
    }
  }
  AppSerialWrite("(");
  AppSerialWriteHex(Status);
  AppSerialWrite(")");
}

VOID AppDebugExit(IN UINT8 Value) { PortOut8(APP_DEBUG_EXIT_PORT, Value); }

UINT64 AppReadTsc(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

UINT64 AppTscTicksPerMillisecond(VOID) {
  UINT64 Before = AppReadTsc();
  AppBootServices->Stall(50000);
  return (AppReadTsc() - Before) / 50;
}

UINT64 ReadUint64(CONST UINT8 *Bytes) {
  UINT64 Value;
  memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

UINT32 ReadUint32(CONST UINT8 *Bytes) {
  UINT32 Value;
  memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

// A copy of the memory map in boot-services pool, which the caller frees.
EFI_STATUS CopyMemoryMap(OUT UINT8 **Map, OUT UINTN *MapSize, OUT UINTN *DescriptorSize) {
  *Map = NULL;
  *MapSize = 0;
  UINTN MapKey = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status =
      AppBootServices->GetMemoryMap(MapSize, NULL, &MapKey, DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  // Room for the descriptors that the map's own allocation may add.
  *MapSize += 8 * *DescriptorSize;
  Status = AppBootServices->AllocatePool(EfiBootServicesData, *MapSize, (VOID **)Map);
  if (EFI_ERROR(Status)) {
    *Map = NULL;
    return Status;
  }
  Status = AppBootServices->GetMemoryMap(MapSize, (EFI_MEMORY_DESCRIPTOR *)*Map, &MapKey, DescriptorSize,
                                         &DescriptorVersion);
  if (EFI_ERROR(Status)) {
    AppBootServices->FreePool(*Map);
    *Map = NULL;
  }
  return Status;
}

// The memory map type of the page that holds Address.
EFI_STATUS MemoryTypeAt(IN CONST VOID *Address, OUT UINT32 *Type) {
  UINT8 *Map = NULL;
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  EFI_STATUS Status = CopyMemoryMap(&Map, &MapSize, &DescriptorSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Offset = 0; Offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= MapSize; Offset += DescriptorSize) {
    CONST EFI_MEMORY_DESCRIPTOR *Descriptor = (CONST EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    UINT64 Start = Descriptor->PhysicalStart;
    UINT64 End = Start + Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    if ((UINT64)Address >= Start && (UINT64)Address < End) {
      *Type = Descriptor->Type;
      Status = EFI_SUCCESS;
      break;
    }
  }
  AppBootServices->FreePool(Map);
  return Status;
}

}  // extern "C"
