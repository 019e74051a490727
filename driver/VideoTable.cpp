#include "VideoTable.h"

#include "DisplayPolicy.h"
#include "GpioPadInput.h"
#include "ModuleState.h"
#include "Protocol/FirmwareVolume2.h"

extern "C" {

UINT8 ReadStrapInput(IN UINT32 Pad) {
  // A pad that cannot be read (a chip without a pad table) leaves the value
  // as it starts, so such a board gets file A.
  UINT32 Value = 0;
  ReadPadInput(Pad, &Value);
  return (UINT8)Value;
}

EFI_STATUS EFIAPI GetVideoTable(OUT VOID **VideoTable, OUT UINT32 *VideoTableSize) {
  if (VideoTable == NULL || VideoTableSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
  VOID *FileBuffer = NULL;
  UINTN FileSize = 0;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_FV_FILETYPE FoundType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  UINT32 AuthenticationStatus;

  // A failure leaves the count at 0: no volume is searched.
  EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, NULL, &HandleCount, &Handles);

  CONST EFI_GUID *FileName =
      (ReadStrapInput(VIDEO_TABLE_STRAP_PAD) == 1) ? &VIDEO_TABLE_FILE_B_GUID : &VIDEO_TABLE_FILE_A_GUID;

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    Volume = NULL;
    Status = BootServices->HandleProtocol(Handles[Index], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, (VOID **)&Volume);
    // A handle listed for the protocol that no longer gives it is passed
    // over; its error stands if no later volume answers.
    if (EFI_ERROR(Status) || Volume == NULL) {
      Status = EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
      continue;
    }
    FileBuffer = NULL;
    FileSize = 0;
    AuthenticationStatus = 0;
    Status = Volume->ReadFile(Volume, FileName, &FileBuffer, &FileSize, &FoundType, &FileAttributes,
                              &AuthenticationStatus);
    if (!EFI_ERROR(Status)) {
      if (FileBuffer != NULL) {
        break;
      }
      // A volume that answers without a copy of the file has not given it.
      Status = EFI_NOT_FOUND;
    }
  }

  if (Handles != NULL) {
    // Not examined: the buffer was the firmware's to give.
    BootServices->FreePool(Handles);
  }
  // Only a copy of the file is a success: a listing that answered a warning
  // without handles leaves nothing to hand over either.
  if (!EFI_ERROR(Status) && FileBuffer == NULL) {
    Status = EFI_NOT_FOUND;
  }
  *VideoTable = FileBuffer;
  *VideoTableSize = (UINT32)FileSize;
  return Status;
}

}  // extern "C"
