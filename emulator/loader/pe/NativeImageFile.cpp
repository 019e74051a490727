#include "loader/pe/NativeImageFile.h"

#include "traps/Containment.h"

#include "fv/Numbers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

constexpr uint64_t PageSize = 4096;
constexpr uint8_t Int3 = 0xCC;
// In a rewritten routine, for each instruction the layer carries out:
//   lea rsp, [rsp-8]        (PUSHFQ only: its slot, without touching the flags)
//   push imm32              (the site's number)
//   call [rip+disp32]       (the thunk, through the word at the start of the area)
constexpr uint8_t MakeSlot[] = {0x48, 0x8D, 0x64, 0x24, 0xF8};
constexpr uint64_t PushLength = 5;
constexpr uint64_t CallLength = 6;

uint64_t PagesFor(uint64_t Bytes) { return (Bytes + PageSize - 1) & ~(PageSize - 1); }

uint64_t RewrittenLength(const traps::CodeScan &Scan, uint32_t Rva) {
  const auto Found = std::lower_bound(Scan.Instructions.begin(), Scan.Instructions.end(), std::make_pair(Rva, uint8_t{0}));
  const traps::TrapSite *Site = Scan.SiteAt(Rva);
  if (Site == nullptr) {
    return Found->second;
  }
  return (Site->Kind == traps::TrapKind::PushFlags ? sizeof(MakeSlot) : 0) + PushLength + CallLength;
}

}  // namespace

NativeImageFile::NativeImageFile(PeFile File, LinkMap Map) : Pe_(std::move(File)), Map_(std::move(Map)) {
  Layout_ = LayOutImage(Pe_);
  Code_.Name = Pe_.Name();
  Code_.ImageSize = Pe_.SizeOfImage();
  Code_.Scan = DecodeImage(Pe_, Layout_, Map_);
  if (!Code_.Scan.Refusal.empty()) {
    throw ImageFileError(Pe_.Name() + ": its code cannot be run soundly: " + Code_.Scan.Refusal);
  }
  Code_.Where = [this](uint32_t Rva) -> std::string {
    auto Symbol = Map_.At(Rva);
    if (!Symbol) {
      return {};
    }
    return Symbol->Name + (Rva != Symbol->Value ? "+" + fv::Hex(Rva - Symbol->Value) : "");
  };
  Code_.Rewrite = [this](const std::vector<uint32_t> &Rvas) {
    std::lock_guard Guard(Lock_);
    for (NativeCopy *Each : Live_) {
      Each->Rewrite(Rvas);
    }
  };
  // Where each instruction of the fast copies comes from, for failures.
  uint64_t Offset = Pe_.SizeOfImage() + 8;
  for (const auto &Routine : Code_.Scan.Routines) {
    for (uint32_t Rva : Routine.Instructions) {
      Code_.FastOrigins.emplace_back(static_cast<uint32_t>(Offset), Rva);
      Offset += RewrittenLength(Code_.Scan, Rva);
    }
  }
  traps::Register(Code_);
}

std::unique_ptr<NativeImageFile> NativeImageFile::Open(const std::string &Path) {
  PeFile File = PeFile::FromFile(Path);
  std::string MapPath = Path;
  const size_t Dot = MapPath.find_last_of('.');
  const size_t Slash = MapPath.find_last_of('/');
  if (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash)) {
    MapPath.resize(Dot);
  }
  MapPath += ".map";
  LinkMap Map = LinkMap::Read(MapPath, File);
  return std::make_unique<NativeImageFile>(std::move(File), std::move(Map));
}

uint64_t NativeImageFile::FastRoutineBytes() const {
  uint64_t Bytes = 8;  // the thunk's address
  for (const auto &Routine : Code_.Scan.Routines) {
    for (uint32_t Rva : Routine.Instructions) {
      Bytes += RewrittenLength(Code_.Scan, Rva);
    }
  }
  return PagesFor(Bytes);
}

std::optional<EFI_MEMORY_TYPE> NativeImageFile::CodeType() const {
  return Pe_.Subsystem() == PeSubsystemRuntimeDriver ? EfiRuntimeServicesCode : EfiBootServicesCode;
}

std::optional<EFI_MEMORY_TYPE> NativeImageFile::DataType() const {
  return Pe_.Subsystem() == PeSubsystemRuntimeDriver ? EfiRuntimeServicesData : EfiBootServicesData;
}

std::unique_ptr<ImageCopy> NativeImageFile::Acquire() {
  std::unique_ptr<ImageCopy> Copy;
  {
    std::lock_guard Guard(Lock_);
    if (!Free_.empty()) {
      Copy = std::move(Free_.back());
      Free_.pop_back();
    }
  }
  if (!Copy) {
    Copy = std::make_unique<NativeCopy>(*this);
  }
  Copy->ResetModuleState();
  return Copy;
}

void NativeImageFile::Release(std::unique_ptr<ImageCopy> Copy) {
  std::lock_guard Guard(Lock_);
  Free_.push_back(std::move(Copy));
}

NativeCopy::NativeCopy(NativeImageFile &File) : File_(File) {
  const PeFile &Pe = File.Pe();
  const uint64_t ImageSize = Pe.SizeOfImage();
  Mapped_ = ImageSize + File.FastRoutineBytes();
  uint8_t *Mapping = nullptr;
  if (Pe.RelocationsStripped()) {
    // Its absolute addresses hold only where the link put it.
    Mapping = Pe.PreferredBase() % 4096 == 0 ? traps::MapCopySpaceAt(Pe.PreferredBase(), Mapped_) : nullptr;
    if (Mapping == nullptr) {
      throw ImageFileError(Pe.Name() + ": its relocations are stripped, so it runs only at its base " +
                           fv::Hex(Pe.PreferredBase()) +
                           ", which is not free for it (another copy, or other memory, lies there)");
    }
  } else {
    Mapping = traps::MapCopySpace(Mapped_);
  }
  SetMapping(Mapping, ImageSize);
  std::memcpy(Base(), File.Layout().data(), Size());
  const uint64_t Displacement = reinterpret_cast<uint64_t>(Base()) - Pe.PreferredBase();
  for (uint32_t Rva : Pe.Relocations()) {
    uint64_t Word;
    std::memcpy(&Word, Base() + Rva, 8);
    Word += Displacement;
    std::memcpy(Base() + Rva, &Word, 8);
  }
  for (const auto &Site : File.Code().Scan.Sites) {
    if (Site.Rewritten) {
      Base()[Site.Rva] = Int3;
    }
  }
  WriteFastRoutines(Base() + Size());
  for (const auto &Section : Pe.Sections()) {
    if (Section.Writable) {
      const uint64_t Span = SectionSpan(Section);
      InitialState_.emplace_back(Section.VirtualAddress,
                                 std::vector<uint8_t>(Base() + Section.VirtualAddress, Base() + Section.VirtualAddress + Span));
    }
  }
  Protect();
  for (const auto &[Rva, Site] : File.Code().Scan.Discovered) {
    if (Site.Rewritten) {
      Rewrite({Rva});
    }
  }
  traps::AddCopy(reinterpret_cast<uint64_t>(Base()), Mapped_, File.CodeForCopies());
  std::lock_guard Guard(File.Lock_);
  File.Live_.push_back(this);
}

// Sites found while the image runs, rewritten in a copy already protected:
// each page is made writable (and not executable) only for the write.
void NativeCopy::Rewrite(const std::vector<uint32_t> &Rvas) {
  for (uint32_t Rva : Rvas) {
    const traps::TrapSite *Site = File_.Code().Scan.SiteAt(Rva);
    if (Site == nullptr || !Site->Rewritten) {
      continue;
    }
    uint8_t *Page = Base() + (Rva & ~uint32_t{4095});
    int Protection = PROT_READ | PROT_EXEC;
    for (const auto &Section : File_.Pe().Sections()) {
      if (Rva >= Section.VirtualAddress && Rva < Section.VirtualAddress + SectionSpan(Section)) {
        Protection = (Section.Readable ? PROT_READ : 0) | (Section.Executable ? PROT_EXEC : 0);
      }
    }
    if (mprotect(Page, 4096, PROT_READ | PROT_WRITE) != 0) {
      throw std::runtime_error(File_.Pe().Name() + ": cannot rewrite the code found at RVA " + std::to_string(Rva));
    }
    Page[Rva & 4095] = Int3;
    mprotect(Page, 4096, Protection);
  }
}

void NativeCopy::WriteFastRoutines(uint8_t *Stubs) {
  const traps::CodeScan &Scan = File_.Code().Scan;
  const uint64_t Thunk = traps::FastThunk();
  std::memcpy(Stubs, &Thunk, 8);
  uint8_t *Out = Stubs + 8;
  for (const auto &Routine : Scan.Routines) {
    uint8_t *Start = Out;
    for (uint32_t Rva : Routine.Instructions) {
      const traps::TrapSite *Site = Scan.SiteAt(Rva);
      if (Site == nullptr) {
        const uint64_t Length = RewrittenLength(Scan, Rva);
        std::memcpy(Out, Base() + Rva, Length);  // relocated, and no site of its own
        Out += Length;
        continue;
      }
      if (Site->Kind == traps::TrapKind::PushFlags) {
        std::memcpy(Out, MakeSlot, sizeof(MakeSlot));
        Out += sizeof(MakeSlot);
      }
      const uint32_t Number = traps::FastSiteNumber(File_.Code(), *Site);
      Out[0] = 0x68;
      std::memcpy(Out + 1, &Number, 4);
      Out += PushLength;
      const auto Displacement = static_cast<int32_t>(Stubs - (Out + CallLength));
      Out[0] = 0xFF;
      Out[1] = 0x15;
      std::memcpy(Out + 2, &Displacement, 4);
      Out += CallLength;
    }
    // Each direct caller now reaches the copy; the routine itself stays, and
    // anything that reaches it otherwise takes the signal path.
    for (uint32_t Caller : Routine.Callers) {
      const int64_t Relative = (Start - Base()) - (int64_t{Caller} + 5);
      const auto Rel32 = static_cast<int32_t>(Relative);
      if (Rel32 == Relative) {
        std::memcpy(Base() + Caller + 1, &Rel32, 4);
      }
    }
  }
}

void NativeCopy::Protect() {
  const PeFile &Pe = File_.Pe();
  const auto Fail = [&] { throw std::runtime_error(Pe.Name() + ": cannot set the protections of its sections"); };
  if (mprotect(Base(), PagesFor(Pe.SizeOfHeaders()), PROT_READ) != 0) {
    Fail();
  }
  for (const auto &Section : Pe.Sections()) {
    const int Protection = (Section.Readable ? PROT_READ : 0) | (Section.Writable ? PROT_WRITE : 0) |
                           (Section.Executable ? PROT_EXEC : 0);
    if (mprotect(Base() + Section.VirtualAddress, SectionSpan(Section), Protection) != 0) {
      Fail();
    }
  }
  if (mprotect(Base() + Size(), Mapped_ - Size(), PROT_READ | PROT_EXEC) != 0) {
    Fail();
  }
}

NativeCopy::~NativeCopy() {
  {
    std::lock_guard Guard(File_.Lock_);
    File_.Live_.erase(std::remove(File_.Live_.begin(), File_.Live_.end(), this), File_.Live_.end());
  }
  traps::RemoveCopy(reinterpret_cast<uint64_t>(Base()));
  traps::UnmapCopySpace(Base(), Mapped_);
}

void NativeCopy::ResetModuleState() {
  for (const auto &[Rva, Bytes] : InitialState_) {
    std::memcpy(Base() + Rva, Bytes.data(), Bytes.size());
  }
}

}  // namespace emu
