// Names for the addresses a boot hands around that are the same on every
// run: what the platform set up by what it is (system-table, smst, the
// image handles), what a call produced by its kind and order (pool#2,
// pages#1, smram#1, event#1, handle#3, registration#1, file#1), an address
// inside a block the boot allocated by the block and an offset
// (pool#3+0x10), an address in an image by its symbol
// (DisplayPolicyDxe#1!GetLidState) or offset (DisplayPolicyDxe#1+0x1F40),
// and an image's base by its load (image#1). The golden trace and the
// simulator's stable reports use them.
#pragma once

#include "firmware/ServiceTrace.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace emu {

class EmulatedBoot;

class AddressNames {
 public:
  // The platform's own records and protocols (inside SMM too) and the
  // images' handles; nothing a call produced yet.
  explicit AddressNames(const EmulatedBoot &Boot);
  // The names of everything the calls of the boot's trace produced, as far
  // as it goes.
  static AddressNames OfBoot(const EmulatedBoot &Boot);

  // Names what the call produced; called for each call in the order made.
  void Produced(const ServiceCall &Call);

  // An argument as the golden trace writes it: its name, else a number in
  // hexadecimal, else null, an image's symbol, or "other" (the caller's
  // stack, or anything else that differs from run to run).
  std::string Argument(uint64_t Value, bool Number) const;

  // Any address by what the boot made of it (the kinds above), or none.
  std::optional<std::string> Address(uint64_t Value) const;

  // One call, with every argument as Argument gives it: the caller (with
  // [SMM] for a call made in SMM) when WithCaller, the service, the
  // arguments, the status and the output, indented by its depth.
  std::string Call(const ServiceCall &Call, bool WithCaller) const;

 private:
  // The boot's blocks by address, each with its name and its place in the
  // allocation order: built once for all the lookups of a report, again when
  // the boot has allocated or named more since.
  struct NamedBlock {
    uint64_t Address;
    uint64_t End;
    size_t Order;
    std::string Name;
  };
  const std::vector<NamedBlock> &Blocks() const;

  const EmulatedBoot &Platform_;
  std::unordered_map<uint64_t, std::string> Names_;
  std::map<std::string, uint32_t> Counts_;
  uint64_t Productions_ = 0;
  mutable std::vector<NamedBlock> Blocks_;
  mutable uint64_t LargestBlock_ = 0;
  mutable std::optional<std::pair<size_t, uint64_t>> BlocksOf_;  // the allocations and productions they hold
};

}  // namespace emu
