#include "firmware/SystemTables.h"

#include "Crc32.h"

#include <cstring>

namespace emu {
namespace {

constexpr char16_t Vendor[] = u"DisplayPolicyDxe emulated platform";

template <typename Table>
void SealHeader(Table &Record, uint64_t Signature, uint32_t Revision) {
  Record.Hdr.Signature = Signature;
  Record.Hdr.Revision = Revision;
  Record.Hdr.HeaderSize = sizeof(Table);
  Record.Hdr.Reserved = 0;
  Record.Hdr.CRC32 = 0;
  Record.Hdr.CRC32 = Crc32(&Record, sizeof(Table));
}

}  // namespace

SystemTables::SystemTables(ConfigurationTables &Configuration) : Configuration_(Configuration) {
  // The service tables are the same for every boot: sealed once, copied.
  static const EFI_BOOT_SERVICES BootTemplate = [] {
    EFI_BOOT_SERVICES Table;
    FillBootServices(Table);
    SealHeader(Table, EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION);
    return Table;
  }();
  static const EFI_RUNTIME_SERVICES RuntimeTemplate = [] {
    EFI_RUNTIME_SERVICES Table;
    FillRuntimeServices(Table);
    SealHeader(Table, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION);
    return Table;
  }();
  Boot_ = BootTemplate;
  Runtime_ = RuntimeTemplate;
  // The header's CRC32 covers the padding after FirmwareRevision too.
  std::memset(&System_, 0, sizeof(System_));
  System_.FirmwareVendor = const_cast<CHAR16 *>(Vendor);
  System_.FirmwareRevision = 0x00010000;
  System_.BootServices = &Boot_;
  System_.RuntimeServices = &Runtime_;
}

void SystemTables::Refresh() {
  Configuration_.Publish(System_);
  SealHeader(System_, EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION);
}

EFI_STATUS SystemTables::InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table) {
  EFI_STATUS Status = Configuration_.Install(&Guid, Table);
  Refresh();
  return Status;
}

}  // namespace emu
