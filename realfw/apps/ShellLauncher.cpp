// The removable-media boot program of the test disk (\EFI\BOOT\BOOTX64.EFI):
// it starts the firmware's built-in UEFI shell with -nointerrupt, which runs
// the disk's startup.nsh at once instead of first waiting five seconds for a
// key. The shell is found through the boot manager's own load option for it.
#include "AppSupport.h"
#include "Guid/GlobalVariable.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"

// The shell's command line: argument 0 stands for the shell's own path.
static constexpr CHAR16 ShellOptions[] = u"Shell.efi -nointerrupt -nomap -noversion";

#define MAX_LOAD_OPTION_SIZE 4096

static VOID LaunchFailed(CONST CHAR8 *What, EFI_STATUS Status) {
  AppSerialWrite("\r\nDPD-LAUNCH FAIL ");
  AppSerialWrite(What);
  AppSerialWrite(": ");
  AppSerialWriteStatus(Status);
  AppSerialWrite("\r\n");
  AppDebugExit(APP_EXIT_LAUNCH_FAILED);
}

// The option's device path when it is an active option for an application
// that lives in a firmware volume and whose description names a shell.
static EFI_DEVICE_PATH_PROTOCOL *ShellPathOfOption(UINT8 *Option, UINTN OptionSize) {
  if (OptionSize < EFI_LOAD_OPTION_DESCRIPTION_OFFSET + 2) {
    return NULL;
  }
  UINT32 Attributes = (UINT32)Option[0] | ((UINT32)Option[1] << 8) | ((UINT32)Option[2] << 16) |
                      ((UINT32)Option[3] << 24);
  UINT16 PathListLength = (UINT16)(Option[4] | (Option[5] << 8));
  if ((Attributes & LOAD_OPTION_ACTIVE) == 0) {
    return NULL;
  }
  // The description is CHAR16-aligned at offset 6 of a pool buffer.
  CONST CHAR16 *Description = (CONST CHAR16 *)(Option + EFI_LOAD_OPTION_DESCRIPTION_OFFSET);
  UINTN DescriptionChars = 0;
  UINTN MaxChars = (OptionSize - EFI_LOAD_OPTION_DESCRIPTION_OFFSET) / 2;
  while (DescriptionChars < MaxChars && Description[DescriptionChars] != 0) {
    DescriptionChars++;
  }
  if (DescriptionChars == MaxChars) {
    return NULL;
  }
  UINTN PathOffset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET + (DescriptionChars + 1) * 2;
  if (PathOffset + PathListLength > OptionSize ||
      PathListLength <
          sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return NULL;
  }
  if (!AppStrContainsNoCase16(Description, u"shell")) {
    return NULL;
  }
  // Walk the nodes within the list for a firmware-volume file node.
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)(Option + PathOffset);
  CONST UINT8 *End = Option + PathOffset + PathListLength;
  while ((CONST UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= End && !IsDevicePathEnd(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || (CONST UINT8 *)Node + Length > End) {
      return NULL;
    }
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP) {
      AppSerialWrite("\r\nDPD-LAUNCH shell option: ");
      AppSerialWrite16(Description);
      AppSerialWrite("\r\n");
      return (EFI_DEVICE_PATH_PROTOCOL *)(Option + PathOffset);
    }
    Node = NextDevicePathNode(Node);
  }
  return NULL;
}

extern "C" EFI_STATUS EFIAPI LauncherEntryPoint(IN EFI_HANDLE ImageHandle,
                                                IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);

  UINT16 BootOrder[128];
  UINTN BootOrderSize = sizeof(BootOrder);
  EFI_STATUS Status = AppRuntimeServices->GetVariable((CHAR16 *)u"BootOrder", &EFI_GLOBAL_VARIABLE,
                                                      NULL, &BootOrderSize, BootOrder);
  if (EFI_ERROR(Status)) {
    LaunchFailed("BootOrder", Status);
    return Status;
  }

  UINT8 *Option = NULL;
  Status =
      AppBootServices->AllocatePool(EfiBootServicesData, MAX_LOAD_OPTION_SIZE, (VOID **)&Option);
  if (EFI_ERROR(Status)) {
    LaunchFailed("pool", Status);
    return Status;
  }

  EFI_DEVICE_PATH_PROTOCOL *ShellPath = NULL;
  for (UINTN Index = 0; Index < BootOrderSize / sizeof(UINT16) && ShellPath == NULL; Index++) {
    static constexpr CHAR8 HexChars[] = "0123456789ABCDEF";
    CHAR16 Name[9] = {u'B', u'o', u'o', u't', 0, 0, 0, 0, 0};
    for (UINTN Digit = 0; Digit < 4; Digit++) {
      Name[4 + Digit] = (CHAR16)HexChars[(BootOrder[Index] >> ((3 - Digit) * 4)) & 0xF];
    }
    UINTN OptionSize = MAX_LOAD_OPTION_SIZE;
    if (EFI_ERROR(AppRuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE, NULL, &OptionSize,
                                                  Option))) {
      continue;
    }
    ShellPath = ShellPathOfOption(Option, OptionSize);
  }
  if (ShellPath == NULL) {
    LaunchFailed("no boot option for a shell in a firmware volume", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }

  EFI_HANDLE Shell = NULL;
  Status = AppBootServices->LoadImage(FALSE, ImageHandle, ShellPath, NULL, 0, &Shell);
  if (EFI_ERROR(Status)) {
    LaunchFailed("LoadImage of the shell", Status);
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *ShellImage = NULL;
  Status =
      AppBootServices->HandleProtocol(Shell, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&ShellImage);
  if (EFI_ERROR(Status)) {
    LaunchFailed("loaded image of the shell", Status);
    return Status;
  }
  // A writable copy: the command line belongs to the shell from here on.
  CHAR16 *Options = NULL;
  Status =
      AppBootServices->AllocatePool(EfiBootServicesData, sizeof(ShellOptions), (VOID **)&Options);
  if (EFI_ERROR(Status)) {
    LaunchFailed("pool", Status);
    return Status;
  }
  memcpy(Options, ShellOptions, sizeof(ShellOptions));
  ShellImage->LoadOptions = Options;
  ShellImage->LoadOptionsSize = sizeof(ShellOptions);

  AppSerialWrite("\r\nDPD-LAUNCH starting the shell\r\n");
  Status = AppBootServices->StartImage(Shell, NULL, NULL);
  // The script ends the machine; a shell that returns has not run it.
  LaunchFailed("shell returned", Status);
  return Status;
}
