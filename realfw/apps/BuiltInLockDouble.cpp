// The built-in lock double (BuiltInLockDouble.h): dispatched before the
// driver by its dependency expression, it waits for SMM communication and
// for the driver's record, each by a protocol notification.
#include "BuiltInLockDouble.h"

#include "BootScriptPcdDouble.h"
#include "DisplayPolicyProtocol.h"
#include "SampleBootScript.h"

static BUILT_IN_LOCK_DOUBLE_PROTOCOL Double;
static EFI_EVENT CommunicationEvent;
static EFI_EVENT RecordEvent;

static UINTN EFIAPI MessageCount(VOID) { return LockBoxDoubleMessageCount(); }

static CONST LOCK_BOX_DOUBLE_MESSAGE *EFIAPI Message(IN UINTN Index) { return LockBoxDoubleMessage(Index); }

static VOID EFIAPI OnCommunication(IN EFI_EVENT Event, IN VOID *Context) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  if (EFI_ERROR(AppBootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, NULL,
                                                (VOID **)&Communication)) ||
      Communication == NULL) {
    return;
  }
  LockBoxDoublePatch(Communication);
  Double.Patched = EFI_SUCCESS;
  AppBootServices->CloseEvent(CommunicationEvent);
}

// The driver installs its record at the end of its entry, after its start-up
// routines created the shared boot-script record: the table goes in then,
// as a table-building image that runs after the driver would put it.
static VOID EFIAPI OnRecord(IN EFI_EVENT Event, IN VOID *Context) {
  VOID *Record = NULL;
  BOOT_SCRIPT_PCD_DOUBLE *Pcd = NULL;
  if (EFI_ERROR(AppBootServices->LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, NULL, &Record))) {
    return;
  }
  AppBootServices->CloseEvent(RecordEvent);
  Double.Filled = AppBootServices->LocateProtocol(&BOOT_SCRIPT_PCD_DOUBLE_GUID, NULL, (VOID **)&Pcd);
  if (EFI_ERROR(Double.Filled)) {
    return;
  }
  BOOT_SCRIPT_TABLE_STATE *State = (BOOT_SCRIPT_TABLE_STATE *)Pcd->Values[0];
  if (State == NULL) {
    Double.Filled = EFI_NOT_FOUND;
    return;
  }
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  Double.Filled = AppBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page);
  if (!EFI_ERROR(Double.Filled)) {
    FillSampleBootScript(State, Page);
    Double.Table = Page;
  }
}

static EFI_STATUS Notify(IN CONST EFI_GUID *Protocol, IN EFI_EVENT_NOTIFY Function, OUT EFI_EVENT *Event) {
  EFI_STATUS Status = AppBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Function, NULL, Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Registration = NULL;
  return AppBootServices->RegisterProtocolNotify(Protocol, *Event, &Registration);
}

extern "C" EFI_STATUS EFIAPI LockDoubleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  Double.MessageCount = MessageCount;
  Double.Message = Message;
  Double.Patched = EFI_NOT_READY;
  Double.Filled = EFI_NOT_READY;
  AppSerialWrite("\r\nDPD-LOCK-DOUBLE ");
  EFI_STATUS Status = Notify(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, OnCommunication, &CommunicationEvent);
  if (!EFI_ERROR(Status)) {
    Status = Notify(&DISPLAY_POLICY_PROTOCOL_GUID, OnRecord, &RecordEvent);
  }
  EFI_HANDLE Handle = NULL;
  if (!EFI_ERROR(Status)) {
    Status = AppBootServices->InstallProtocolInterface(&Handle, &BUILT_IN_LOCK_DOUBLE_GUID, EFI_NATIVE_INTERFACE,
                                                       &Double);
  }
  if (EFI_ERROR(Status)) {
    AppSerialWrite("cannot wait for SMM communication and the record: ");
    AppSerialWriteStatus(Status);
    AppSerialWrite("\r\n");
    return Status;
  }
  // SMM communication may be there already.
  OnCommunication(NULL, NULL);
  AppSerialWrite("waits for SMM communication and the driver's record\r\n");
  return EFI_SUCCESS;
}
