#include "firmware/ConfigurationTables.h"

#include "Guids.h"

#include <algorithm>

namespace emu {

EFI_STATUS ConfigurationTables::Install(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    Defect_("InstallConfigurationTable without a GUID");
    return EFI_INVALID_PARAMETER;
  }
  auto Existing = std::find_if(Entries_.begin(), Entries_.end(),
                               [Guid](const EFI_CONFIGURATION_TABLE &Entry) { return SameGuid(Entry.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (Existing == Entries_.end()) {
      return EFI_NOT_FOUND;
    }
    Entries_.erase(Existing);
  } else if (Existing != Entries_.end()) {
    Existing->VendorTable = Table;
  } else {
    Entries_.push_back({*Guid, Table});
  }
  Published_ = std::make_unique<EFI_CONFIGURATION_TABLE[]>(std::max<size_t>(Entries_.size(), 1));
  std::copy(Entries_.begin(), Entries_.end(), Published_.get());
  PublishedCount_ = Entries_.size();
  return EFI_SUCCESS;
}

void ConfigurationTables::Publish(EFI_SYSTEM_TABLE &System) const {
  System.NumberOfTableEntries = PublishedCount_;
  System.ConfigurationTable = PublishedCount_ == 0 ? nullptr : Published_.get();
}

VOID *ConfigurationTables::Find(const EFI_GUID &Guid) const {
  for (const auto &Entry : Entries_) {
    if (SameGuid(Entry.VendorGuid, Guid)) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

bool ConfigurationTables::Contains(const VOID *Table) const {
  return std::any_of(Entries_.begin(), Entries_.end(),
                     [Table](const EFI_CONFIGURATION_TABLE &Entry) { return Entry.VendorTable == Table; });
}

}  // namespace emu
