#include "loader/ImageSlot.h"

#include "loader/ImageImports.h"

#include <elf.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The host image a program carries inside it, if it carries one
// (fuzz/EmbeddedHostImage.S).
extern "C" {
extern const uint8_t DpdEmbeddedHostImage[] __attribute__((weak));
extern const uint8_t DpdEmbeddedHostImageEnd[] __attribute__((weak));
}

namespace emu {
namespace {

constexpr uint64_t PageSize = 4096;

// The sanitizer poisons the red zones between instrumented globals. A load
// rewrites whole sections, red zones included, so the copy must bypass the
// checks (and must not become a call to the intercepted memcpy).
__attribute__((no_sanitize("address"), no_builtin)) void RawCopy(uint8_t *To, const uint8_t *From,
                                                                 uint64_t Size) {
  uint64_t Index = 0;
  // Word by word where both ends allow it: a load copies the module state.
  if (reinterpret_cast<uintptr_t>(To) % 8 == reinterpret_cast<uintptr_t>(From) % 8) {
    for (; Index < Size && reinterpret_cast<uintptr_t>(To + Index) % 8 != 0; Index++) {
      To[Index] = From[Index];
    }
    for (; Index + 8 <= Size; Index += 8) {
      *reinterpret_cast<uint64_t *>(To + Index) = *reinterpret_cast<const uint64_t *>(From + Index);
    }
  }
  for (; Index < Size; Index++) {
    To[Index] = From[Index];
  }
}

uint64_t ThreadPointer() {
  uint64_t Pointer;
  __asm__("movq %%fs:0, %0" : "=r"(Pointer));
  return Pointer;
}

}  // namespace

ImageSlot::ImageSlot(const ElfImage &Image) : Image_(Image) {
  const uint64_t ImageSize = Image.ImageSpan();
  void *Mapping = mmap(nullptr, ImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error("image " + Image.Name() + ": cannot map " + std::to_string(ImageSize) + " bytes");
  }
  SetMapping(static_cast<uint8_t *>(Mapping), ImageSize);
  const uint64_t BaseAddress = reinterpret_cast<uint64_t>(Base());
  for (const auto &Segment : Image.Segments()) {
    std::memcpy(Base() + Segment.VirtualAddress, Image.Bytes().data() + Segment.FileOffset, Segment.FileSize);
  }
  for (const auto &Relocation : Image.Relocations()) {
    uint64_t Value = 0;
    if (Relocation.Type == R_X86_64_RELATIVE) {
      Value = BaseAddress + Relocation.Addend;
    } else {
      const auto &Import = Image.Imports()[Relocation.Symbol];
      if (Import.Name.empty()) {
        throw std::runtime_error("image " + Image.Name() + ": relocation against a symbol the image defines; "
                                 "link the host image with -Bsymbolic and hidden visibility");
      }
      auto Resolved = ResolveImport(Import.Name);
      if (!Resolved && !Import.Weak) {
        throw std::runtime_error("image " + Image.Name() + " imports " + Import.Name +
                                 ", which neither the emulated machine nor a sanitizer runtime provides");
      }
      if (Relocation.Type == R_X86_64_TPOFF64) {
        // Initial-exec thread-local data of the executable: the offset of this
        // thread's copy from the thread pointer is the same for every thread.
        if (!Resolved) {
          throw std::runtime_error("image " + Image.Name() + ": thread-local " + Import.Name + " is not provided");
        }
        Value = *Resolved - ThreadPointer() + Relocation.Addend;
      } else {
        Value = Resolved ? *Resolved + Relocation.Addend : 0;
      }
    }
    std::memcpy(Base() + Relocation.Offset, &Value, sizeof(Value));
  }
  for (const auto &Segment : Image.Segments()) {
    const uint64_t Start = Segment.VirtualAddress & ~(PageSize - 1);
    const uint64_t End = (Segment.VirtualAddress + Segment.MemorySize + PageSize - 1) & ~(PageSize - 1);
    if (Segment.Writable) {
      continue;
    }
    const int Protection = PROT_READ | (Segment.Executable ? PROT_EXEC : 0);
    if (mprotect(Base() + Start, End - Start, Protection) != 0) {
      throw std::runtime_error("image " + Image.Name() + ": cannot protect a segment");
    }
  }
  // Only the sanitizer and coverage runtimes put constructors in the image
  // (the driver itself is built with global constructors as errors); they
  // register this copy's globals and counters once, for its lifetime.
  for (uint64_t Index = 0; Index < Image.InitArrayCount(); Index++) {
    uint64_t Constructor;
    std::memcpy(&Constructor, Base() + Image.InitArrayAddress() + Index * 8, 8);
    if (Constructor != 0 && Constructor != ~uint64_t{0}) {
      reinterpret_cast<void (*)()>(Constructor)();
    }
  }
  // The bytes of a fresh load, after the runtimes have recorded this copy.
  for (const auto &Range : Image.StateRanges()) {
    InitialState_.emplace_back(Range.Size);
    RawCopy(InitialState_.back().data(), Base() + Range.VirtualAddress, Range.Size);
  }
}

ImageSlot::~ImageSlot() {
  if (Base() != nullptr) {
    munmap(Base(), Size());
  }
}

void ImageSlot::ResetModuleState() {
  const auto &Ranges = Image_.StateRanges();
  for (size_t Index = 0; Index < Ranges.size(); Index++) {
    RawCopy(Base() + Ranges[Index].VirtualAddress, InitialState_[Index].data(), Ranges[Index].Size);
  }
}

std::unique_ptr<ImageCopy> HostImageFile::Acquire() {
  std::unique_ptr<ImageCopy> Slot;
  {
    std::lock_guard Guard(Lock_);
    if (!Free_.empty()) {
      Slot = std::move(Free_.back());
      Free_.pop_back();
    }
  }
  if (!Slot) {
    Slot = std::make_unique<ImageSlot>(Image_);
  }
  Slot->ResetModuleState();
  return Slot;
}

void HostImageFile::Release(std::unique_ptr<ImageCopy> Slot) {
  std::lock_guard Guard(Lock_);
  Free_.push_back(std::move(Slot));
}

namespace {

ImageSymbol AsImageSymbol(const ElfSymbol &Symbol) { return {Symbol.Name, Symbol.Value, Symbol.Size, Symbol.Function}; }

}  // namespace

std::optional<ImageSymbol> HostImageFile::FindSymbol(std::string_view Name) const {
  auto Found = Image_.FindSymbol(Name);
  return Found ? std::optional(AsImageSymbol(*Found)) : std::nullopt;
}

std::optional<ImageSymbol> HostImageFile::SymbolAt(uint64_t Offset) const {
  auto Found = Image_.SymbolAt(Offset);
  return Found ? std::optional(AsImageSymbol(*Found)) : std::nullopt;
}

HostImageFile &DriverHostImage() {
  // Never destroyed: bound copies stay registered with the sanitizer and
  // coverage runtimes until the process ends.
  static HostImageFile *File = [] {
    if (const char *Override = std::getenv("DPD_HOST_IMAGE")) {
      return new HostImageFile(ElfImage::FromFile(Override));
    }
    if (DpdEmbeddedHostImage != nullptr) {
      return new HostImageFile(
          ElfImage(std::vector<uint8_t>(DpdEmbeddedHostImage, DpdEmbeddedHostImageEnd), "DisplayPolicyDxe.host.so"));
    }
    return new HostImageFile(ElfImage::FromFile(DPD_HOST_IMAGE_PATH));
  }();
  return *File;
}

}  // namespace emu
