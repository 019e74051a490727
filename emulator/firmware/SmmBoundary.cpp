#include "firmware/SmmBoundary.h"

#include "Guids.h"
#include "firmware/Firmware.h"
#include "firmware/SmramArena.h"

#include <algorithm>

namespace emu {
namespace {

constinit thread_local SmmBoundary *ActiveBoundary = nullptr;

// Below the stack pointer a push, a call or the instruction being stepped
// may still write its own slots.
constexpr uint64_t StackSlack = 256;
// How far past a value handed over from outside, into no block and no image,
// an access may lie and still be taken to have come through it.
constexpr uint64_t Reach = 4096;

// Memory is read as the code in SMM reads it: in the sanitizer build an
// image's redzones and the gaps between pool blocks are poisoned.
__attribute__((no_sanitize("address"))) uint64_t ReadWord(uint64_t Address) {
  return *reinterpret_cast<const volatile uint64_t *>(Address);
}

}  // namespace

SmmBoundary *SmmBoundary::Active() { return ActiveBoundary; }

void SmmBoundary::Enter(const void *Frame) {
  if (Entries_.empty()) {
    StackTop_ = reinterpret_cast<uint64_t>(Frame);
    Outer_ = ActiveBoundary;
    ActiveBoundary = this;
  }
  Entries_.emplace_back();
}

void SmmBoundary::Leave() {
  Entries_.pop_back();
  if (Entries_.empty()) {
    ActiveBoundary = Outer_;
    Outer_ = nullptr;
    if (Listener_ != nullptr) {
      Listener_->OutermostEntryPointEnds();
    }
  }
}

void SmmBoundary::NoteGenuineCopy(uint64_t Block) {
  if (!IsGenuineCopy(Block)) {
    GenuineCopies_.push_back(Block);
  }
}

bool SmmBoundary::IsGenuineCopy(uint64_t Block) const {
  return std::find(GenuineCopies_.begin(), GenuineCopies_.end(), Block) != GenuineCopies_.end();
}

void SmmBoundary::NoteServiceOutput(uint64_t Value, size_t Call) {
  if (Firmware_.Smram().Overlaps(Value, 1)) {
    NoteOrigin({Value, Call, 0});
  }
}

void SmmBoundary::NoteOrigin(const Origin &Found) {
  // The latest ones: a boot hands SMM only a few.
  constexpr size_t Kept = 64;
  if (Origins_.size() == Kept) {
    Origins_.erase(Origins_.begin());
  }
  Origins_.push_back(Found);
}

void SmmBoundary::Access(uint64_t Address, uint32_t Size, bool Write, uint64_t Place, uint64_t StackPointer) {
  if (Entries_.empty() || (Address + Size > StackPointer - StackSlack && Address < StackTop_)) {
    return;
  }
  const ImageNumber Image = Firmware_.Images().At(Place);
  if (Image == OutsideImages) {
    return;
  }
  EntryPoint &Entry = Entries_.back();
  if (Firmware_.Smram().Overlaps(Address, Size)) {
    SmramAccess(Entry, Address, Size, Write, Place, Image);
  } else {
    OutsideAccess(Entry, Address, Size, Write, Place, Image);
  }
}

void SmmBoundary::SmramAccess(EntryPoint &Entry, uint64_t Address, uint32_t Size, bool Write, uint64_t Place,
                              ImageNumber Image) {
  if (Firmware_.Images().At(Address) == Image && Firmware_.Images().At(Address + Size - 1) == Image) {
    return;  // its own code and module state
  }
  const Allocation *Block = Firmware_.Memory().Containing(Address);
  const bool Within = Block != nullptr && Block->Kind == AllocationKind::SmramPool &&
                      Address + Size <= Block->Address + Block->Size;
  if (Within && (Block->Owner == Image || IsGenuineCopy(Block->Address))) {
    return;
  }
  std::string Origin = OriginOf(Address);
  // Reading the SMM core's records, or another image's protocol, is what SMM
  // code does; reading them where code outside SMM pointed is not.
  if (!Write && Origin.empty()) {
    return;
  }
  if (!FirstTime(Entry, Place, Block != nullptr ? Block->Address : Address)) {
    return;
  }
  if (Origin.empty()) {
    Origin = "no value code outside SMM handed it leads there";
  }
  Firmware_.Log().Record(Image, std::string(Write ? "wrote " : "read ") + std::to_string(Size) +
                                    " byte(s) of SMRAM not its own at " + Hex(Address) + " (" + OwnerOf(Address, Block) +
                                    ") at " + Firmware_.Images().DescribeCode(Place) + " in " + What() +
                                    "; the pointer: " + Origin);
}

void SmmBoundary::OutsideAccess(EntryPoint &Entry, uint64_t Address, uint32_t Size, bool Write, uint64_t Place,
                                ImageNumber Image) {
  const Allocation *Block = Firmware_.Memory().Containing(Address);
  if (Write) {
    // Memory it allocated itself is the only memory outside SMRAM an SMM
    // load fills.
    if (Block != nullptr && Block->Owner == Image && Block->Kind != AllocationKind::SmramPool) {
      return;
    }
    if (FirstTime(Entry, Place, Block != nullptr ? Block->Address : Address)) {
      Firmware_.Log().Record(Image, "wrote " + std::to_string(Size) + " byte(s) outside SMRAM at " + Hex(Address) +
                                        " (" + OwnerOf(Address, Block) + ") at " + Firmware_.Images().DescribeCode(Place) +
                                        " in " + What() +
                                        ", which is no memory it allocated: no field the driver writes outside SMRAM");
    }
    return;
  }
  if (Block == nullptr) {
    return;  // the firmware's own tables and interfaces
  }
  if (Size == sizeof(uint64_t) && Firmware_.Smram().Overlaps(ReadWord(Address), 1)) {
    NoteOrigin({ReadWord(Address), Address, Place});
  }
  for (const Read &Earlier : Entry.Reads) {
    if (Address < Earlier.Address + Earlier.Size && Earlier.Address < Address + Size) {
      if (FirstTime(Entry, Earlier.Place, Place)) {
        const uint64_t Byte = std::max(Address, Earlier.Address);
        Firmware_.Log().Record(Image, "read the same byte outside SMRAM twice in " + What() + ": " + Hex(Byte) + " (" +
                                          OwnerOf(Byte, Block) + "), at " + Firmware_.Images().DescribeCode(Earlier.Place) +
                                          " and again at " + Firmware_.Images().DescribeCode(Place) +
                                          "; code outside SMM may change it between the two");
      }
      break;
    }
  }
  Entry.Reads.push_back({Address, Size, Place});
  if (Listener_ != nullptr) {
    Listener_->OutsideRead(Address, Size);
  }
}

bool SmmBoundary::FirstTime(EntryPoint &Entry, uint64_t First, uint64_t Second) {
  const std::pair<uint64_t, uint64_t> Key{First, Second};
  if (std::find(Entry.Reported.begin(), Entry.Reported.end(), Key) != Entry.Reported.end()) {
    return false;
  }
  Entry.Reported.push_back(Key);
  return true;
}

std::string SmmBoundary::OwnerOf(uint64_t Address, const Allocation *Block) const {
  if (Block != nullptr) {
    const std::string Offset = Address == Block->Address ? "" : "+" + Hex(Address - Block->Address);
    const std::string Owner = Block->Owner == OutsideImages ? (Block->Kind == AllocationKind::SmramPool
                                                                   ? std::string("the SMM core's own")
                                                                   : std::string("the platform's"))
                                                            : Firmware_.Images().Name(Block->Owner) + "'s";
    const char *Kind = Block->Kind == AllocationKind::SmramPool ? " SMM pool"
                       : Block->Kind == AllocationKind::Pages  ? " pages"
                                                               : " pool";
    return Owner + Kind + " block at " + Hex(Block->Address) + Offset;
  }
  if (const ImageNumber Image = Firmware_.Images().At(Address); Image != OutsideImages) {
    return "the image " + Firmware_.Images().Name(Image);
  }
  if (SmramArena::Instance().Contains(Address)) {
    return "SMRAM no live block holds";
  }
  return Firmware_.Smram().Contains(Address) ? "SMRAM" : "memory the firmware keeps, no allocation";
}

std::string SmmBoundary::OriginOf(uint64_t Address) const {
  // A pointer leads into what it points at: the same block, the same image,
  // or, in neither, the bytes just past it.
  const Allocation *Target = Firmware_.Memory().Containing(Address);
  const ImageNumber TargetImage = Firmware_.Images().At(Address);
  auto Leads = [&](uint64_t Value) {
    if (Value > Address) {
      return false;
    }
    if (Target != nullptr) {
      return Firmware_.Memory().Containing(Value) == Target;
    }
    if (TargetImage != OutsideImages) {
      return Firmware_.Images().At(Value) == TargetImage;
    }
    return Address - Value < Reach;
  };
  const Origin *Nearest = nullptr;
  for (const Origin &Each : Origins_) {
    if (Leads(Each.Value) && (Nearest == nullptr || Each.Value >= Nearest->Value)) {
      Nearest = &Each;
    }
  }
  if (Nearest == nullptr) {
    return {};
  }
  const std::string Offset = Address == Nearest->Value ? "" : " + " + Hex(Address - Nearest->Value);
  if (Nearest->Place == 0) {
    return Hex(Nearest->Value) + Offset + ", the answer of " +
           Firmware_.Trace().Format(Firmware_.Trace().At(Nearest->Where));
  }
  const Allocation *Block = Firmware_.Memory().Containing(Nearest->Where);
  return Hex(Nearest->Value) + Offset + ", read outside SMRAM at " + Hex(Nearest->Where) + " (" +
         OwnerOf(Nearest->Where, Block) + ") at " + Firmware_.Images().DescribeCode(Nearest->Place);
}

std::string SmmBoundary::What() const {
  const CallsUnderWay::HandOver *Entered = Firmware_.Calls().InnermostImageCall();
  return Entered == nullptr ? std::string("its code in SMM") : Entered->What();
}

}  // namespace emu

// The host image's load and store hooks (-fsanitize-coverage=trace-loads,
// trace-stores), bound by the image loader: outside SMM they return at once.
namespace {

__attribute__((noinline)) void Accessed(const void *Address, uint32_t Size, bool Write, const void *Place) {
  emu::SmmBoundary::Active()->Access(reinterpret_cast<uint64_t>(Address), Size, Write,
                                     reinterpret_cast<uint64_t>(Place),
                                     reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
}

}  // namespace

#define DPD_SMM_ACCESS_HOOK(Name, Size, Write)                              \
  extern "C" void Name(const void *Address) {                              \
    if (emu::SmmBoundary::Active() != nullptr) [[unlikely]] {               \
      Accessed(Address, Size, Write, __builtin_return_address(0));          \
    }                                                                       \
  }
DPD_SMM_ACCESS_HOOK(DpdSmmLoad1, 1, false)
DPD_SMM_ACCESS_HOOK(DpdSmmLoad2, 2, false)
DPD_SMM_ACCESS_HOOK(DpdSmmLoad4, 4, false)
DPD_SMM_ACCESS_HOOK(DpdSmmLoad8, 8, false)
DPD_SMM_ACCESS_HOOK(DpdSmmLoad16, 16, false)
DPD_SMM_ACCESS_HOOK(DpdSmmStore1, 1, true)
DPD_SMM_ACCESS_HOOK(DpdSmmStore2, 2, true)
DPD_SMM_ACCESS_HOOK(DpdSmmStore4, 4, true)
DPD_SMM_ACCESS_HOOK(DpdSmmStore8, 8, true)
DPD_SMM_ACCESS_HOOK(DpdSmmStore16, 16, true)
#undef DPD_SMM_ACCESS_HOOK
