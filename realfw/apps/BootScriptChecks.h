// The real-firmware checks of the shared S3 boot-script table and its
// LockBox saves: the record the driver's entry left, then the platform's
// lock played by the check application (a table-building image fills the
// table, the DXE SMM ready-to-lock protocol is installed), and what reached
// SMM communication.
#pragma once

#include "AppSupport.h"

typedef enum {
  LockBoxStandIn,  // firmware without SMM: the application answers for the handler
  LockBoxReal,     // firmware with SMM: the real handler answers, seen through a wrapper
} LOCK_BOX_KIND;

extern "C" {

// Before the driver runs under the dispatcher: the application plays a
// platform that has not locked yet (the DXE SMM ready-to-lock protocol that
// OVMF's boot manager installed before the shell started is hidden from
// LocateProtocol) and puts its SMM communication in place.
BOOLEAN BootScriptPrepare(IN LOCK_BOX_KIND Kind);
// The record after the entry. Locked tells whether the platform had locked
// before the application ran, Filled whether a table-building image put its
// table in by then, SmmCopy whether a load in SMRAM made the SMM copy (token
// 0x30001).
VOID CheckBootScriptRecord(IN UINT64 ImageStart, IN UINT64 ImageEnd, IN BOOLEAN Locked, IN BOOLEAN Filled,
                           IN BOOLEAN SmmCopy);
// The lock and what it saved.
VOID CheckBootScriptLock(IN UINT64 ImageStart, IN UINT64 ImageEnd, IN LOCK_BOX_KIND Kind);
// The driver built into the firmware image, with the built-in lock double
// (BuiltInLockDouble.h): the platform's own lock closed the double's table
// and the driver's five messages reached the firmware's SMM communication
// while the lock was installed.
VOID CheckBuiltInLock(IN UINT64 ImageStart, IN UINT64 ImageEnd);
// Which memory types SMM communication takes a message from (firmware with
// SMM): a set-attributes message for an entry nobody saved, from each type.
VOID CheckCommunicationBuffers(VOID);
// Firmware without a PCD protocol (U-Boot): no image could find a record,
// and the driver made none (no-boot-script-record).
VOID CheckNoBootScriptRecord(VOID);

}  // extern "C"
