// Plays an image that records S3 writes into the shared boot-script table:
// it finds or creates the state record through the PCD tokens, as every
// sharing image does, and puts a table of chosen contents on pages of its
// own, so that the driver's close and save work on real bytes.
#pragma once

#include "Guid/BootScriptTable.h"
#include "EmulatedBoot.h"

#include <cstdint>
#include <span>
#include <vector>

namespace emu {

class BootScriptBuilder {
 public:
  explicit BootScriptBuilder(EmulatedBoot &Platform) : Platform_(Platform) {}

  // The records the PCD tokens name; NULL while a token is 0.
  BOOT_SCRIPT_TABLE_STATE *Record() const;
  BOOT_SCRIPT_TABLE_STATE *SmmRecord() const;
  // The SMM copy as SMM keeps it: its SMM configuration table; NULL without.
  BOOT_SCRIPT_TABLE_STATE *SmmCopy() const;
  // Creates the shared record as an earlier image would: a zeroed page of
  // ACPI NVS below 4 GiB, its address in token 0x30000.
  BOOT_SCRIPT_TABLE_STATE &CreateRecord();
  // The SMM copy, as an earlier SMM load of the driver would: SMM pool,
  // published as its SMM configuration table and in token 0x30001.
  BOOT_SCRIPT_TABLE_STATE &CreateSmmRecord();
  // A table of Contents (its length field at byte 5 is the builder's to set)
  // on Pages pages, the rest of them filled with 0xCC; the record points at it.
  uint8_t *FillTable(std::span<const uint8_t> Contents, uint16_t Pages);
  // Contents of Length bytes: a pattern, with the first bytes naming it.
  static std::vector<uint8_t> SampleContents(uint32_t Length);

 private:
  EmulatedBoot &Platform_;
};

}  // namespace emu
