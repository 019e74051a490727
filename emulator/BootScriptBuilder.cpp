#include "BootScriptBuilder.h"

#include "Guids.h"
#include "firmware/PcdDatabase.h"
#include "firmware/SmmServices.h"

#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

PcdDatabase &Database(EmulatedBoot &Platform) {
  if (Platform.Firmware().Models().Pcd() == nullptr) {
    throw std::logic_error("a boot-script table on a board without a PCD database");
  }
  return *Platform.Firmware().Models().Pcd();
}

}  // namespace

BOOT_SCRIPT_TABLE_STATE *BootScriptBuilder::Record() const {
  return reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(
      Database(Platform_).Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0));
}

BOOT_SCRIPT_TABLE_STATE *BootScriptBuilder::SmmRecord() const {
  return reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(
      Database(Platform_).Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN).value_or(0));
}

BOOT_SCRIPT_TABLE_STATE *BootScriptBuilder::SmmCopy() const {
  if (const SmmServices *Smm = Platform_.Firmware().Models().Smm()) {
    for (const auto &Entry : Smm->Tables()) {
      if (SameGuid(Entry.Guid, BOOT_SCRIPT_SMM_COPY_GUID)) {
        return static_cast<BOOT_SCRIPT_TABLE_STATE *>(Entry.Table);
      }
    }
  }
  return nullptr;
}

BOOT_SCRIPT_TABLE_STATE &BootScriptBuilder::CreateRecord() {
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  if (EFI_ERROR(Platform_.Firmware().Memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page,
                                                             OutsideImages))) {
    throw std::runtime_error("no page for the boot-script record");
  }
  auto *Record = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(Page);
  std::memset(Record, 0, sizeof(*Record));
  Database(Platform_).SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, Page);
  return *Record;
}

BOOT_SCRIPT_TABLE_STATE &BootScriptBuilder::CreateSmmRecord() {
  VOID *Copy = nullptr;
  if (EFI_ERROR(Platform_.Firmware().Memory().AllocateSmramPool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE),
                                                                 &Copy, OutsideImages))) {
    throw std::runtime_error("no SMM pool for the boot-script record's SMM copy");
  }
  std::memset(Copy, 0, sizeof(BOOT_SCRIPT_TABLE_STATE));
  if (EFI_ERROR(Platform_.Firmware().Models().Smm()->InstallTable(&BOOT_SCRIPT_SMM_COPY_GUID, Copy, OutsideImages))) {
    throw std::runtime_error("no SMM configuration table for the boot-script record's SMM copy");
  }
  Database(Platform_).SetValue(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN,
                               reinterpret_cast<uint64_t>(Copy));
  Platform_.Firmware().Boundary().NoteGenuineCopy(reinterpret_cast<uint64_t>(Copy));
  return *static_cast<BOOT_SCRIPT_TABLE_STATE *>(Copy);
}

uint8_t *BootScriptBuilder::FillTable(std::span<const uint8_t> Contents, uint16_t Pages) {
  BOOT_SCRIPT_TABLE_STATE *State = Record();
  if (State == nullptr) {
    throw std::logic_error("no boot-script record to fill: token 0x30000 is 0");
  }
  if (Contents.size() > uint64_t{Pages} * EFI_PAGE_SIZE) {
    throw std::invalid_argument("boot-script contents larger than their pages");
  }
  EFI_PHYSICAL_ADDRESS Table = 0xFFFFFFFF;
  if (Pages == 0 || EFI_ERROR(Platform_.Firmware().Memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages,
                                                                           &Table, OutsideImages))) {
    throw std::runtime_error("no pages for the boot-script table");
  }
  auto *Bytes = reinterpret_cast<uint8_t *>(Table);
  std::memset(Bytes, 0xCC, uint64_t{Pages} * EFI_PAGE_SIZE);
  if (!Contents.empty()) {
    std::memcpy(Bytes, Contents.data(), Contents.size());
  }
  State->ScriptBase = Table;
  State->ScriptLength = static_cast<UINT32>(Contents.size());
  State->ScriptPages = Pages;
  return Bytes;
}

std::vector<uint8_t> BootScriptBuilder::SampleContents(uint32_t Length) {
  std::vector<uint8_t> Bytes(Length);
  for (uint32_t Index = 0; Index < Length; Index++) {
    Bytes[Index] = static_cast<uint8_t>(0x10 + Index * 7);
  }
  return Bytes;
}

}  // namespace emu
