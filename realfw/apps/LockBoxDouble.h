// SMM communication as the check application sees it: every LockBox message
// the driver hands over is kept as it was passed, with the memory type of its
// buffer, what Communicate returned and the return status the handler left.
// On firmware without SMM a stand-in answers the messages itself, taking them
// only from the memory types OVMF's SMM build takes them from; on firmware
// with SMM the real protocol is wrapped and every message goes on to the
// real handler. A resident test driver can instead patch the firmware's own
// protocol in place, so that every message of every caller is kept.
#pragma once

#include "AppSupport.h"
#include "Protocol/SmmCommunication.h"

// Room for the firmware's own messages too, when the protocol is patched.
#define LOCK_BOX_DOUBLE_MAX_MESSAGES 64
#define LOCK_BOX_DOUBLE_MESSAGE_BYTES 80
// What the stand-in leaves in the return status of a message it does not serve.
#define LOCK_BOX_DOUBLE_NO_ANSWER 0xFFFFFFFFFFFFFFFFULL

typedef struct {
  UINT8 Bytes[LOCK_BOX_DOUBLE_MESSAGE_BYTES];  // as passed, before the call
  UINTN Length;                                // bytes kept of it
  UINTN CommSize;                              // as passed
  UINT32 MemoryType;                           // of the buffer; 0xFFFFFFFF when the map does not say
  EFI_STATUS Communicated;                     // what Communicate returned
  UINT64 Answer;                               // the return status field afterwards
  UINT64 ReturnAddress;                        // where the caller of Communicate goes on
  BOOLEAN DxeLockInstalled;                    // EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL was there already
  UINT64 Tsc;                                  // the time-stamp counter as the message arrived
} LOCK_BOX_DOUBLE_MESSAGE;

extern "C" {

// A stand-in for firmware without SMM communication.
EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxDoubleStandIn(VOID);
// A wrapper around the firmware's own protocol.
EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxDoubleWrap(IN EFI_SMM_COMMUNICATION_PROTOCOL *Real);
// The firmware's own protocol, changed in place: its Communicate keeps each
// message and goes on to the firmware's.
VOID LockBoxDoublePatch(IN EFI_SMM_COMMUNICATION_PROTOCOL *Firmware);
UINTN LockBoxDoubleMessageCount(VOID);
CONST LOCK_BOX_DOUBLE_MESSAGE *LockBoxDoubleMessage(IN UINTN Index);
// What the stand-in keeps for an entry; NULL when it has none.
CONST UINT8 *LockBoxDoubleEntry(IN CONST EFI_GUID *Guid, OUT UINTN *Size);
// Whether SMM communication takes a message from memory of this type.
BOOLEAN LockBoxDoubleAccepts(IN UINT32 MemoryType);

}  // extern "C"
