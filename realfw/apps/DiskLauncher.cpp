// The test disk's boot program (\EFI\BOOT\BOOTX64.EFI) where the firmware
// lets no shell run: under Secure Boot OVMF refuses its own built-in shell,
// so this program, signed like the images it starts, does what startup.nsh
// does in the other runs. It reads \launch.txt from its own disk, one
// command a line:
//
//   load NAME            LoadImage and StartImage of file NAME of this disk
//                        (a driver, which stays resident)
//   start NAME WORDS...  the same for an application, whose load options are
//                        "NAME WORDS..." (it reads them as its arguments)
//
// A word %status% stands for the status of the last load: LoadImage's when
// the firmware refused the image, StartImage's (the entry's) otherwise,
// written as the shell writes %lasterror%. Each command is reported on COM1
// ("DPD-LAUNCH ..."); a line it cannot carry out ends the machine with
// APP_EXIT_LAUNCH_FAILED. The last line's application ends the machine
// itself.
#include "AppSupport.h"
#include "DiskFiles.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"

#define MAX_LINE_CHARS 512
#define MAX_PATH_BYTES 1024

static EFI_LOADED_IMAGE_PROTOCOL *Self;
static EFI_STATUS LastStatus;

[[noreturn]] static VOID LaunchFailed(CONST CHAR8 *What, EFI_STATUS Status) {
  AppSerialWrite("\r\nDPD-LAUNCH FAIL ");
  AppSerialWrite(What);
  AppSerialWrite(": ");
  AppSerialWriteStatus(Status);
  AppSerialWrite("\r\n");
  AppDebugExit(APP_EXIT_LAUNCH_FAILED);
  for (;;) {
  }
}

// The device path of file Name on this program's own disk: the disk's
// path, one file-path node, the end node; in Buffer.
static EFI_DEVICE_PATH_PROTOCOL *FilePathOnOwnDisk(CONST CHAR16 *Name, UINT8 *Buffer) {
  EFI_DEVICE_PATH_PROTOCOL *Disk = NULL;
  EFI_STATUS Status =
      AppBootServices->HandleProtocol(Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Disk);
  if (EFI_ERROR(Status)) {
    LaunchFailed("the disk's device path", Status);
  }
  UINTN DiskLength = 0;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Disk; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    DiskLength += DevicePathNodeLength(Node);
  }
  UINTN NameBytes = (AppStrLen16(Name) + 1) * sizeof(CHAR16);
  UINTN NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  if (DiskLength + NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL) > MAX_PATH_BYTES) {
    LaunchFailed("a path too long", EFI_BUFFER_TOO_SMALL);
  }
  memcpy(Buffer, Disk, DiskLength);
  UINT8 *File = Buffer + DiskLength;
  File[0] = MEDIA_DEVICE_PATH;
  File[1] = MEDIA_FILEPATH_DP;
  File[2] = (UINT8)NodeLength;
  File[3] = (UINT8)(NodeLength >> 8);
  memcpy(File + sizeof(EFI_DEVICE_PATH_PROTOCOL), Name, NameBytes);
  UINT8 *End = File + NodeLength;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End[3] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Buffer;
}

// "0x..." as the shell writes a status.
static UINTN WriteStatusWord(EFI_STATUS Status, CHAR16 *Out) {
  static constexpr CHAR8 Digits[] = "0123456789ABCDEF";
  CHAR16 Reversed[16];
  UINTN Count = 0;
  UINT64 Value = Status;
  do {
    Reversed[Count++] = (CHAR16)Digits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Out[0] = u'0';
  Out[1] = u'x';
  for (UINTN Index = 0; Index < Count; Index++) {
    Out[2 + Index] = Reversed[Count - 1 - Index];
  }
  return 2 + Count;
}

// Loads and starts file Name; Options (CHAR16, with its terminator) become
// the image's load options when given.
static VOID LoadAndStart(CONST CHAR16 *Name, CHAR16 *Options, UINTN OptionsBytes) {
  static UINT8 PathBuffer[MAX_PATH_BYTES];
  EFI_DEVICE_PATH_PROTOCOL *Path = FilePathOnOwnDisk(Name, PathBuffer);
  EFI_HANDLE Image = NULL;
  EFI_STATUS Status = AppBootServices->LoadImage(FALSE, AppImageHandle, Path, NULL, 0, &Image);
  AppSerialWrite("\r\nDPD-LAUNCH ");
  AppSerialWrite16(Name);
  AppSerialWrite(" LoadImage ");
  AppSerialWriteStatus(Status);
  AppSerialWrite("\r\n");
  if (EFI_ERROR(Status)) {
    // A refused image may still have a handle (a deferred one): it must not
    // start either.
    if (Image != NULL) {
      EFI_STATUS Started = AppBootServices->StartImage(Image, NULL, NULL);
      AppSerialWrite("\r\nDPD-LAUNCH ");
      AppSerialWrite16(Name);
      AppSerialWrite(" StartImage of the refused image ");
      AppSerialWriteStatus(Started);
      AppSerialWrite("\r\n");
      if (!EFI_ERROR(Started)) {
        LaunchFailed("a refused image started", Started);
      }
    }
    LastStatus = Status;
    return;
  }
  if (Options != NULL) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
    Status = AppBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Loaded);
    if (EFI_ERROR(Status)) {
      LaunchFailed("the loaded image", Status);
    }
    Loaded->LoadOptions = Options;
    Loaded->LoadOptionsSize = (UINT32)OptionsBytes;
  }
  Status = AppBootServices->StartImage(Image, NULL, NULL);
  AppSerialWrite("\r\nDPD-LAUNCH ");
  AppSerialWrite16(Name);
  AppSerialWrite(" StartImage ");
  AppSerialWriteStatus(Status);
  AppSerialWrite("\r\n");
  LastStatus = Status;
}

// One line of the script, without its end.
static VOID RunLine(CONST UINT8 *Line, UINTN Length) {
  static CHAR16 Wide[MAX_LINE_CHARS + 1];
  UINTN Chars = 0;
  BOOLEAN Start = FALSE;
  UINTN Skip = 0;
  if (Length >= 5 && AppBytesEqual(Line, "load ", 5)) {
    Skip = 5;
  } else if (Length >= 6 && AppBytesEqual(Line, "start ", 6)) {
    Skip = 6;
    Start = TRUE;
  } else {
    LaunchFailed("a line that is neither load nor start", EFI_INVALID_PARAMETER);
  }
  for (UINTN Index = Skip; Index < Length; Index++) {
    if (Chars + 20 > MAX_LINE_CHARS) {
      LaunchFailed("a line too long", EFI_BUFFER_TOO_SMALL);
    }
    if (Length - Index >= 8 && AppBytesEqual(Line + Index, "%status%", 8)) {
      Chars += WriteStatusWord(LastStatus, &Wide[Chars]);
      Index += 7;
      continue;
    }
    Wide[Chars++] = (CHAR16)Line[Index];
  }
  Wide[Chars] = 0;
  // The file's name is the first word; the rest are the application's.
  UINTN NameEnd = 0;
  while (NameEnd < Chars && Wide[NameEnd] != u' ') {
    NameEnd++;
  }
  static CHAR16 Name[MAX_LINE_CHARS + 1];
  memcpy(Name, Wide, NameEnd * sizeof(CHAR16));
  Name[NameEnd] = 0;
  if (!Start) {
    LoadAndStart(Name, NULL, 0);
    return;
  }
  // The load options belong to the application from here on: a pool copy.
  CHAR16 *Options = NULL;
  EFI_STATUS Status = AppBootServices->AllocatePool(EfiLoaderData, (Chars + 1) * sizeof(CHAR16), (VOID **)&Options);
  if (EFI_ERROR(Status)) {
    LaunchFailed("pool", Status);
  }
  memcpy(Options, Wide, (Chars + 1) * sizeof(CHAR16));
  LoadAndStart(Name, Options, (Chars + 1) * sizeof(CHAR16));
}

extern "C" EFI_STATUS EFIAPI DiskLauncherEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  EFI_STATUS Status = AppBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self);
  if (EFI_ERROR(Status)) {
    LaunchFailed("own loaded image", Status);
  }
  UINT8 *Script = NULL;
  UINT64 Size = 0;
  Status = ReadOwnFileToPool(Self->DeviceHandle, u"launch.txt", &Script, &Size);
  if (EFI_ERROR(Status)) {
    LaunchFailed("reading \\launch.txt", Status);
  }
  AppSerialWrite("\r\nDPD-LAUNCH running \\launch.txt\r\n");
  UINTN LineStart = 0;
  for (UINTN Index = 0; Index <= Size; Index++) {
    if (Index == Size || Script[Index] == '\n' || Script[Index] == '\r') {
      if (Index > LineStart) {
        RunLine(Script + LineStart, Index - LineStart);
      }
      LineStart = Index + 1;
    }
  }
  LaunchFailed("the script ended without an application ending the machine", EFI_NOT_FOUND);
}
