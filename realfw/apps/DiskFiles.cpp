// Files of the disk the application was loaded from.
#include "DiskFiles.h"

#include "Guid/FileInfo.h"
#include "Protocol/SimpleFileSystem.h"

extern "C" {

// Opens Name on the file system of the disk this application was loaded
// from and returns its size.
EFI_STATUS OpenOwnFile(IN EFI_HANDLE Device, IN CONST CHAR16 *Name,
                              OUT EFI_FILE_PROTOCOL **File, OUT UINT64 *FileSize) {
  *File = NULL;
  *FileSize = 0;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
  EFI_STATUS Status = AppBootServices->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                      (VOID **)&FileSystem);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = NULL;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Root->Open(Root, File, Name, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN InfoSize = 0;
  Status = (*File)->GetInfo(*File, &EFI_FILE_INFO_ID, &InfoSize, NULL);
  EFI_FILE_INFO *Info = NULL;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = AppBootServices->AllocatePool(EfiBootServicesData, InfoSize, (VOID **)&Info);
    if (!EFI_ERROR(Status)) {
      Status = (*File)->GetInfo(*File, &EFI_FILE_INFO_ID, &InfoSize, Info);
    }
  } else if (!EFI_ERROR(Status)) {
    // A zero-sized answer cannot hold the record.
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    *FileSize = Info->FileSize;
  }
  if (Info != NULL) {
    AppBootServices->FreePool(Info);
  }
  if (EFI_ERROR(Status)) {
    (*File)->Close(*File);
    *File = NULL;
  }
  return Status;
}

EFI_STATUS ReadAll(IN EFI_FILE_PROTOCOL *File, OUT UINT8 *Buffer, IN UINT64 Size) {
  UINT64 Done = 0;
  while (Done < Size) {
    UINTN Chunk = (UINTN)(Size - Done);
    EFI_STATUS Status = File->Read(File, &Chunk, Buffer + Done);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Chunk == 0) {
      return EFI_END_OF_FILE;
    }
    Done += Chunk;
  }
  return EFI_SUCCESS;
}

// A whole file of this disk in a new pool buffer.
EFI_STATUS ReadOwnFileToPool(IN EFI_HANDLE Device, IN CONST CHAR16 *Name, OUT UINT8 **Buffer,
                                    OUT UINT64 *Size) {
  *Buffer = NULL;
  EFI_FILE_PROTOCOL *File = NULL;
  EFI_STATUS Status = OpenOwnFile(Device, Name, &File, Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AppBootServices->AllocatePool(EfiBootServicesData, (UINTN)*Size + 1, (VOID **)Buffer);
  if (!EFI_ERROR(Status)) {
    Status = ReadAll(File, *Buffer, *Size);
    if (EFI_ERROR(Status)) {
      AppBootServices->FreePool(*Buffer);
      *Buffer = NULL;
    }
  }
  File->Close(File);
  return Status;
}

}  // extern "C"
