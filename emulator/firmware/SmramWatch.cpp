#include "firmware/SmramWatch.h"

#include "Guids.h"
#include "Guid/BootScriptTable.h"
#include "Uefi/UefiSpec.h"
#include "firmware/Firmware.h"
#include "firmware/SmramArena.h"

#include <algorithm>
#include <cstdio>

namespace emu {
namespace {

// Watched at the most: a table is never larger than this, and the watch
// stays cheap.
constexpr uint64_t MaxWatched = 1 << 20;

// SMRAM is read as code in SMM would read it: in the sanitizer build the
// gaps between SMM pool blocks and an image's redzones are poisoned.
__attribute__((no_sanitize("address"))) void ReadRaw(uint8_t *To, uint64_t From, uint64_t Length) {
  const auto *Source = reinterpret_cast<const volatile uint8_t *>(From);
  for (uint64_t Index = 0; Index < Length; Index++) {
    To[Index] = Source[Index];
  }
}

}  // namespace

SmramWriteWatch::SmramWriteWatch(Firmware &Fw) : Firmware_(Fw) {
  PcdDatabase *Pcd = Fw.Pcd();
  if (Pcd == nullptr) {
    return;
  }
  // The genuine copy is SMM's own record, which SMM updates by design.
  const uint64_t Copy = Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN).value_or(0);
  const Allocation *CopyBlock = Copy == 0 ? nullptr : Fw.Memory().Find(Copy);
  if (CopyBlock != nullptr &&
      (CopyBlock->Kind != AllocationKind::SmramPool || CopyBlock->Size < sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    CopyBlock = nullptr;
  }
  if (Copy != 0 && CopyBlock == nullptr && Fw.OverlapsSmram(Copy, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    Watch(Copy, sizeof(BOOT_SCRIPT_TABLE_STATE), "PCD token 0x30001");
  }
  if (const auto Record = Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN); Record && *Record != 0) {
    if (Fw.OverlapsSmram(*Record, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
      Watch(*Record, sizeof(BOOT_SCRIPT_TABLE_STATE), "PCD token 0x30000");
    } else if (Fw.IsReadable(*Record, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
      BOOT_SCRIPT_TABLE_STATE State;
      ReadRaw(reinterpret_cast<uint8_t *>(&State), *Record, sizeof(State));
      const uint64_t Span = std::max<uint64_t>({uint64_t{State.ScriptPages} * EFI_PAGE_SIZE,
                                                uint64_t{State.ScriptLength} + BOOT_SCRIPT_TERMINATOR_SIZE,
                                                BOOT_SCRIPT_TABLE_LENGTH_OFFSET + sizeof(UINT32)});
      if (State.ScriptBase != 0 && Fw.OverlapsSmram(State.ScriptBase, Span)) {
        Watch(State.ScriptBase, Span, "the ScriptBase of the boot-script record at " + Hex(*Record));
      }
    }
  }
  if (CopyBlock != nullptr) {
    Unwatch(Copy, sizeof(BOOT_SCRIPT_TABLE_STATE));
  }
}

void SmramWriteWatch::Unwatch(uint64_t Address, uint64_t Length) {
  std::vector<Watched> Kept;
  for (auto &Range : Ranges_) {
    const uint64_t End = Range.Address + Range.Before.size();
    if (Address >= End || Address + Length <= Range.Address) {
      Kept.push_back(std::move(Range));
      continue;
    }
    const auto Head = static_cast<std::ptrdiff_t>(Address > Range.Address ? Address - Range.Address : 0);
    const auto Tail = static_cast<std::ptrdiff_t>(Address + Length < End ? Address + Length - Range.Address
                                                                         : Range.Before.size());
    if (Head > 0) {
      Kept.push_back({Range.Address, Range.Through, std::vector<uint8_t>(Range.Before.begin(), Range.Before.begin() + Head)});
    }
    if (Address + Length < End) {
      Kept.push_back({Address + Length, Range.Through,
                      std::vector<uint8_t>(Range.Before.begin() + Tail, Range.Before.end())});
    }
  }
  Ranges_ = std::move(Kept);
}

void SmramWriteWatch::Watch(uint64_t Address, uint64_t Length, const std::string &Through) {
  // Only the SMRAM part, byte for byte: the arena and each SMM image.
  std::vector<std::pair<uint64_t, uint64_t>> Regions = Firmware_.SmramImageRanges();
  Regions.emplace_back(SmramArena::Instance().Base(), SmramArena::Instance().Size());
  const uint64_t End = Address + std::min(Length, MaxWatched);
  for (const auto &[Base, Size] : Regions) {
    const uint64_t From = std::max(Address, Base);
    const uint64_t To = std::min<uint64_t>(End < Address ? ~0ull : End, Base + Size);
    if (From < To) {
      Watched Range{From, Through, std::vector<uint8_t>(To - From)};
      ReadRaw(Range.Before.data(), From, To - From);
      Ranges_.push_back(std::move(Range));
    }
  }
}

void SmramWriteWatch::Check(ImageNumber Writer, const std::string &What) {
  for (const auto &Range : Ranges_) {
    std::vector<uint8_t> After(Range.Before.size());
    ReadRaw(After.data(), Range.Address, After.size());
    auto Changed = std::mismatch(Range.Before.begin(), Range.Before.end(), After.begin());
    if (Changed.first == Range.Before.end()) {
      continue;
    }
    const uint64_t At = Range.Address + static_cast<uint64_t>(Changed.first - Range.Before.begin());
    Firmware_.RecordDefect(Writer, What + " wrote into SMRAM at " + Hex(At) + " through " + Range.Through +
                                       ", which code outside SMM sets");
  }
}

}  // namespace emu
