#include "RuntimeBindingChecks.h"

#include "CheckReport.h"
#include "DiskFiles.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PointerRegistry.h"
#include "ServiceRecorder.h"

#define MAX_REGISTRY_CALLS 16

typedef struct {
  BOOLEAN Add;
  UINT64 Address;
  UINT64 ReturnAddress;
  UINT64 Held;  // what the variable held when it was handed over
} REGISTRY_CALL;

typedef struct {
  CONST CHAR8 *Name;
  EFI_HANDLE Handle;
  UINT64 Start;
  UINT64 End;
  EFI_MEMORY_TYPE CodeType;
  EFI_STATUS Started;
} LOADED_DRIVER;

static POINTER_REGISTRY_PROTOCOL Registry;
static REGISTRY_CALL RegistryCalls[MAX_REGISTRY_CALLS];
static UINTN RegistryCallCount;

static EFI_STATUS EFIAPI RegistrySlot(VOID) { return EFI_UNSUPPORTED; }

static VOID KeepRegistryCall(BOOLEAN Add, VOID **Pointer, VOID *ReturnAddress) {
  if (RegistryCallCount < MAX_REGISTRY_CALLS) {
    REGISTRY_CALL *Call = &RegistryCalls[RegistryCallCount++];
    Call->Add = Add;
    Call->Address = (UINT64)Pointer;
    Call->ReturnAddress = (UINT64)ReturnAddress;
    Call->Held = Pointer == NULL ? 0 : (UINT64)*Pointer;
  }
}

static EFI_STATUS EFIAPI RegistryAddPointer(IN VOID **Pointer) {
  KeepRegistryCall(TRUE, Pointer, __builtin_return_address(0));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI RegistryRemovePointer(IN VOID **Pointer) {
  KeepRegistryCall(FALSE, Pointer, __builtin_return_address(0));
  return EFI_SUCCESS;
}

static VOID InstallRegistry(VOID) {
  Registry.Slot1 = (VOID *)RegistrySlot;
  Registry.Slot2 = (VOID *)RegistrySlot;
  Registry.AddPointer = RegistryAddPointer;
  Registry.RemovePointer = RegistryRemovePointer;
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status =
      AppBootServices->InstallProtocolInterface(&Handle, &POINTER_REGISTRY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Registry);
  Report(!EFI_ERROR(Status), "registry-installed");
  DetailStatus("", Status);
  EndReport();
}

static VOID LoadDriver(IN EFI_HANDLE Device, IN CONST CHAR16 *File, IN CONST CHAR8 *Name, OUT LOADED_DRIVER *Driver) {
  memset(Driver, 0, sizeof(*Driver));
  Driver->Name = Name;
  Driver->Started = EFI_NOT_STARTED;
  UINT8 *Image = NULL;
  UINT64 Size = 0;
  EFI_STATUS Status = ReadOwnFileToPool(Device, File, &Image, &Size);
  if (!EFI_ERROR(Status)) {
    Status = AppBootServices->LoadImage(FALSE, AppImageHandle, NULL, Image, (UINTN)Size, &Driver->Handle);
    AppBootServices->FreePool(Image);
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(Status)) {
    Status = AppBootServices->HandleProtocol(Driver->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Loaded);
  }
  if (!EFI_ERROR(Status) && Loaded != NULL) {
    Driver->Start = (UINT64)Loaded->ImageBase;
    Driver->End = Driver->Start + Loaded->ImageSize;
    Driver->CodeType = Loaded->ImageCodeType;
    RecorderBeginPhase(RecorderPhaseEntry);
    Driver->Started = AppBootServices->StartImage(Driver->Handle, NULL, NULL);
    RecorderEndPhase();
  }
  Report(!EFI_ERROR(Status) && Driver->Started == EFI_SUCCESS, Name);
  DetailText16("", File);
  DetailStatus("load", Status);
  DetailStatus("entry", Driver->Started);
  DetailDecimal("code type", Driver->CodeType);
  EndReport();
}

static BOOLEAN InDriver(CONST LOADED_DRIVER *Driver, UINT64 Address) {
  return (BOOLEAN)(Address >= Driver->Start && Address < Driver->End);
}

// What one image handed the registry: the address of its registry variable
// (which holds the registry), then, when the registry was there at its entry,
// that of its copy of the runtime services pointer.
static VOID CheckHandedOver(CONST LOADED_DRIVER *Driver, BOOLEAN Runtime, BOOLEAN RegistryFirst) {
  UINTN Count = 0;
  BOOLEAN InOrder = TRUE;
  for (UINTN Index = 0; Index < RegistryCallCount; Index++) {
    CONST REGISTRY_CALL *Call = &RegistryCalls[Index];
    if (!InDriver(Driver, Call->ReturnAddress)) {
      continue;
    }
    UINT64 Expected = Count == 0 ? (UINT64)&Registry : (UINT64)AppSystemTable->RuntimeServices;
    InOrder = (BOOLEAN)(InOrder && Call->Add && InDriver(Driver, Call->Address) && Call->Held == Expected);
    Count++;
  }
  UINTN Wanted = !Runtime ? 0 : RegistryFirst ? 2 : 1;
  Report(Count == Wanted && InOrder, Runtime ? "registry-runtime-image" : "registry-boot-services-image");
  DetailDecimal("AddPointer calls", Count);
  DetailDecimal("expected", Wanted);
  Detail(InOrder ? "each the address of a variable of the image holding what it should"
                 : "-- an address or what it held is not as expected");
  EndReport();
}

// The event each image created for the ExitBootServices group.
static UINT64 ExitEventOf(CONST LOADED_DRIVER *Driver) {
  RECORDER_CALL_VIEW Call;
  for (UINTN Index = 0; RecorderCall(Index, &Call); Index++) {
    if (Call.Service == CallCreateEventEx && InDriver(Driver, Call.ReturnAddress) && Call.HaveOutput) {
      return Call.Output;
    }
  }
  return 0;
}

// The notify function closes its event as its last act, which the compiler
// makes a tail call: the firmware, not the image, is where it returns to, so
// the event alone says whose close it was.
static BOOLEAN ClosedAtExit(UINT64 Event) {
  RECORDER_CALL_VIEW Call;
  for (UINTN Index = 0; RecorderCall(Index, &Call); Index++) {
    if (Call.Service == CallCloseEvent && Call.Phase == RecorderPhaseExit && Call.Object == Event && Call.Finished &&
        Call.Status == EFI_SUCCESS) {
      return TRUE;
    }
  }
  return FALSE;
}

// The memory map's key, as ExitBootServices wants it; the map itself is
// thrown away.
static EFI_STATUS MapKey(UINTN *Key) {
  static UINT8 Map[64 * 1024];
  UINTN Size = sizeof(Map);
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  return AppBootServices->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, Key, &DescriptorSize, &Version);
}

extern "C" [[noreturn]] VOID RunRuntimeBindingChecks(IN EFI_HANDLE OwnDevice, IN CONST CHAR16 *BootServicesDriver,
                                                     IN CONST CHAR16 *RuntimeDriver, IN BOOLEAN RegistryFirst) {
  RecorderInstall();
  if (RegistryFirst) {
    InstallRegistry();
  }
  LOADED_DRIVER BootServicesImage, RuntimeImage;
  LoadDriver(OwnDevice, BootServicesDriver, "boot-services-image", &BootServicesImage);
  LoadDriver(OwnDevice, RuntimeDriver, "runtime-image", &RuntimeImage);
  Report(BootServicesImage.CodeType == EfiBootServicesCode && RuntimeImage.CodeType == EfiRuntimeServicesCode,
         "image-code-types");
  DetailDecimal("boot services", BootServicesImage.CodeType);
  DetailDecimal("runtime", RuntimeImage.CodeType);
  EndReport();
  if (!RegistryFirst) {
    RecorderBeginPhase(RecorderPhaseRegistry);
    InstallRegistry();
    RecorderEndPhase();
  }
  CheckHandedOver(&BootServicesImage, FALSE, RegistryFirst);
  CheckHandedOver(&RuntimeImage, TRUE, RegistryFirst);
  UINT64 BootServicesEvent = ExitEventOf(&BootServicesImage);
  UINT64 RuntimeEvent = ExitEventOf(&RuntimeImage);

  // The end of boot services, as an operating system's loader ends them; a
  // map that changed in between is asked for once more.
  UINTN Key = 0;
  EFI_STATUS Status = MapKey(&Key);
  RecorderBeginPhase(RecorderPhaseExit);
  if (!EFI_ERROR(Status)) {
    Status = AppBootServices->ExitBootServices(AppImageHandle, Key);
    if (Status == EFI_INVALID_PARAMETER && !EFI_ERROR(MapKey(&Key))) {
      Status = AppBootServices->ExitBootServices(AppImageHandle, Key);
    }
  }
  RecorderEndPhase();
  // From here on no boot service is called: only the serial port and the
  // exit device.
  Report(Status == EFI_SUCCESS, "exit-boot-services");
  DetailStatus("", Status);
  EndReport();
  BOOLEAN Both = (BOOLEAN)(BootServicesEvent != 0 && RuntimeEvent != 0 &&
                           ClosedAtExit(BootServicesEvent) && ClosedAtExit(RuntimeEvent));
  Report(Both, "exit-notifications");
  Detail(Both ? "each image closed its own ExitBootServices event in its notification"
              : "-- an image's ExitBootServices notification did not close its event");
  EndReport();
  Report(TRUE, "after-exit");
  Detail("the boot went on past ExitBootServices");
  EndReport();
  FinishWithoutBootServices();
}
