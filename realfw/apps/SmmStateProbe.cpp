// The SMM state probe (SmmStateProbe.h): an SMM driver, loaded into SMRAM by
// the firmware's SMM core. Its entry, which still may call the boot
// services, reads SMRAM's ranges and registers the SMI handler and an SMM
// ready-to-lock notification; neither calls anything outside SMRAM.
#include "SmmStateProbe.h"

#include "Protocol/SmmBase2.h"
#include "Protocol/SmmReadyToLock.h"

static SMM_STATE_PROBE_MESSAGE State;

static VOID Copy(VOID *To, CONST VOID *From, UINTN Length) {
  volatile UINT8 *Target = (volatile UINT8 *)To;
  CONST volatile UINT8 *Source = (CONST volatile UINT8 *)From;
  for (UINTN Index = 0; Index < Length; Index++) {
    Target[Index] = Source[Index];
  }
}

static EFI_STATUS EFIAPI OnReadyToLock(IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle) {
  if (State.ReadyToLockRuns++ == 0) {
    State.ReadyToLockTsc = AppReadTsc();
  }
  return EFI_SUCCESS;
}

// The request is copied into SMRAM before anything in it is used, and every
// read is bounded by SMRAM as the probe itself read it.
static EFI_STATUS EFIAPI ProbeHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context, IN OUT VOID *CommBuffer,
                                      IN OUT UINTN *CommBufferSize) {
  State.HandlerCalls++;
  if (CommBuffer == NULL || CommBufferSize == NULL || *CommBufferSize < sizeof(SMM_STATE_PROBE_MESSAGE)) {
    return EFI_SUCCESS;
  }
  SMM_STATE_PROBE_MESSAGE Answer;
  Copy(&Answer, CommBuffer, offsetof(SMM_STATE_PROBE_MESSAGE, Status));
  UINT32 Count = Answer.VariableCount < SMM_STATE_PROBE_MAX_VARIABLES ? Answer.VariableCount
                                                                        : SMM_STATE_PROBE_MAX_VARIABLES;
  Copy((UINT8 *)&Answer + offsetof(SMM_STATE_PROBE_MESSAGE, Status),
       (CONST UINT8 *)&State + offsetof(SMM_STATE_PROBE_MESSAGE, Status),
       sizeof(Answer) - offsetof(SMM_STATE_PROBE_MESSAGE, Status));
  memset(Answer.Values, 0, sizeof(Answer.Values));
  memset(Answer.SmmCopyBytes, 0, sizeof(Answer.SmmCopyBytes));
  Answer.Refused = 0;
  BOOLEAN ImageInSmram = SmramMapContains(&State.Smram, Answer.ImageBase, Answer.ImageSize);
  for (UINT32 Index = 0; Index < SMM_STATE_PROBE_MAX_VARIABLES; Index++) {
    if (Index >= Count) {
      continue;
    }
    if (!ImageInSmram || (UINT64)Answer.Rvas[Index] + sizeof(UINT64) > Answer.ImageSize) {
      Answer.Refused |= 1U << Index;
      continue;
    }
    Copy(&Answer.Values[Index], (CONST VOID *)(UINTN)(Answer.ImageBase + Answer.Rvas[Index]), sizeof(UINT64));
  }
  if (SmramMapContains(&State.Smram, Answer.SmmCopy, SMM_STATE_PROBE_COPY_BYTES)) {
    Copy(Answer.SmmCopyBytes, (CONST VOID *)(UINTN)Answer.SmmCopy, SMM_STATE_PROBE_COPY_BYTES);
  } else {
    Answer.Refused |= SMM_STATE_PROBE_COPY_REFUSED;
  }
  Answer.Status = EFI_SUCCESS;
  Copy(CommBuffer, &Answer, sizeof(Answer));
  return EFI_SUCCESS;
}

static VOID Say(CONST CHAR8 *What, EFI_STATUS Status) {
  AppSerialWrite(What);
  AppSerialWriteStatus(Status);
  AppSerialWrite("\r\n");
}

extern "C" EFI_STATUS EFIAPI SmmProbeEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  AppSaveTables(ImageHandle, SystemTable);
  AppSerialWrite("\r\nDPD-SMM-PROBE ");
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  EFI_STATUS Status = AppBootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, NULL, (VOID **)&SmmBase);
  BOOLEAN InSmram = FALSE;
  if (!EFI_ERROR(Status) && SmmBase != NULL) {
    Status = SmmBase->InSmm(SmmBase, &InSmram);
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  if (!EFI_ERROR(Status) && InSmram) {
    Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  }
  if (EFI_ERROR(Status) || !InSmram || Smst == NULL) {
    Say("not in SMM: ", EFI_ERROR(Status) ? Status : EFI_NOT_FOUND);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  SmramMapRead(&State.Smram);
  EFI_HANDLE Dispatch = NULL;
  Status = Smst->SmiHandlerRegister(ProbeHandler, &SMM_STATE_PROBE_GUID, &Dispatch);
  VOID *Registration = NULL;
  if (!EFI_ERROR(Status)) {
    Status = Smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnReadyToLock, &Registration);
    if (EFI_ERROR(Status)) {
      // An image whose entry fails is unloaded: nothing may still call it.
      Smst->SmiHandlerUnRegister(Dispatch);
    }
  }
  if (EFI_ERROR(Status)) {
    Say("cannot register: ", Status);
    return Status;
  }
  AppSerialWrite("in SMM at ");
  AppSerialWriteHex((UINT64)(UINTN)&State);
  AppSerialWrite(", SMRAM ranges ");
  AppSerialWriteDecimal(State.Smram.Count);
  Say(", SMRAM map ", State.Smram.Status);
  return EFI_SUCCESS;
}
