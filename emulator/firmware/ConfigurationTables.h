// The system table's configuration tables. Like firmware, every change
// publishes a new array, so a caller that kept the old one reads freed memory.
#pragma once

#include "Uefi/UefiSpec.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class ConfigurationTables {
 public:
  using DefectSink = std::function<void(std::string)>;
  explicit ConfigurationTables(DefectSink Defect) : Defect_(std::move(Defect)) {}

  EFI_STATUS Install(const EFI_GUID *Guid, VOID *Table);
  void Publish(EFI_SYSTEM_TABLE &System) const;  // points the system table at the current array
  const std::vector<EFI_CONFIGURATION_TABLE> &Entries() const { return Entries_; }
  VOID *Find(const EFI_GUID &Guid) const;
  bool Contains(const VOID *Table) const;

 private:
  DefectSink Defect_;
  std::vector<EFI_CONFIGURATION_TABLE> Entries_;
  std::unique_ptr<EFI_CONFIGURATION_TABLE[]> Published_;
  size_t PublishedCount_ = 0;
};

}  // namespace emu
