// What the images that share the S3 boot-script table agree on: the PCD
// tokens that hold the addresses of its state record, and the LockBox entries
// the table is saved into when the platform locks SMM.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <stddef.h>

inline constexpr EFI_GUID BOOT_SCRIPT_TOKEN_SPACE_GUID = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};

// The state record every image that records S3 writes works on: 16 bytes,
// zero when created.
typedef struct {
  UINT64 ScriptBase;    // the table's address; 0 while no table exists
  UINT32 ScriptLength;  // bytes of contents, terminator excluded
  UINT16 ScriptPages;   // 4096-byte pages the table occupies
  UINT8 Locked;         // non-zero once closed and saved at ready-to-lock
  UINT8 SmmOwned;       // 1 once the SMM copy has become the current record
} BOOT_SCRIPT_TABLE_STATE;

static_assert(sizeof(BOOT_SCRIPT_TABLE_STATE) == 16, "boot-script state record is 16 bytes");
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, ScriptBase) == 0, "ScriptBase offset");
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, ScriptLength) == 8, "ScriptLength offset");
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, ScriptPages) == 12, "ScriptPages offset");
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, Locked) == 14, "Locked offset");
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, SmmOwned) == 15, "SmmOwned offset");

// The table's total-length field, a 32-bit value at this byte offset.
#define BOOT_SCRIPT_TABLE_LENGTH_OFFSET 5
// The terminator record: the 16-bit opcode 0x00FF, then its length, 3.
#define BOOT_SCRIPT_TERMINATOR_SIZE 3

// The record used outside SMM, and the SMM copy of it.
#define BOOT_SCRIPT_STATE_TOKEN 0x30000
#define BOOT_SCRIPT_SMM_STATE_TOKEN 0x30001

// The SMM copy as SMM itself keeps it: an SMM configuration table, which
// only code in SMM can install, naming the 16-byte copy in SMRAM. Token
// 0x30001 names the copy too, for other images, but code outside SMM can set
// it to anything.
inline constexpr EFI_GUID BOOT_SCRIPT_SMM_COPY_GUID = {
    0xC72D7739, 0x12E8, 0x4337, {0xAF, 0x9C, 0xD3, 0xA1, 0x00, 0x2A, 0x51, 0xEF}};

// The table's pages.
inline constexpr EFI_GUID BOOT_SCRIPT_DATA_LOCK_BOX_GUID = {
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
// The table's contents up to and with the terminator.
inline constexpr EFI_GUID BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID = {
    0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};
// The table's address.
inline constexpr EFI_GUID BOOT_SCRIPT_HEADER_LOCK_BOX_GUID = {
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};
