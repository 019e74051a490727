// The system table every image is handed, with the boot and runtime services
// it points to; the configuration tables it lists come from the firmware's
// ConfigurationTables.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ConfigurationTables.h"

namespace emu {

class SystemTables {
 public:
  // Configuration is only kept here: the firmware constructs it later.
  explicit SystemTables(ConfigurationTables &Configuration);
  SystemTables(const SystemTables &) = delete;
  SystemTables &operator=(const SystemTables &) = delete;

  EFI_SYSTEM_TABLE *Table() { return &System_; }
  EFI_BOOT_SERVICES *BootServices() { return &Boot_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Runtime_; }
  // Configuration-table changes made by the platform itself, outside a call.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table);
  void Refresh();  // republishes the tables and the header CRC

 private:
  ConfigurationTables &Configuration_;
  EFI_SYSTEM_TABLE System_{};
  EFI_BOOT_SERVICES Boot_{};
  EFI_RUNTIME_SERVICES Runtime_{};
};

void FillBootServices(EFI_BOOT_SERVICES &Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);

}  // namespace emu
