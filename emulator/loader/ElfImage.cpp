#include "loader/ElfImage.h"

#include "loader/DriverImage.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace emu {
namespace {

[[noreturn]] void Refuse(const std::string &Image, const std::string &Why) {
  throw std::runtime_error("image " + Image + ": " + Why);
}

constexpr uint64_t PageSize = 4096;

uint64_t PageAlignUp(uint64_t Value) { return (Value + PageSize - 1) & ~(PageSize - 1); }

// Writable sections whose contents are not module state: the loader writes
// them once when it binds a copy, or the sanitizer runtimes own them.
bool IsLoaderManaged(std::string_view Name) {
  static constexpr std::string_view Exact[] = {".got",        ".got.plt",   ".dynamic",
                                               ".init_array", ".fini_array", ".data.rel.ro",
                                               "asan_globals"};
  if (std::find(std::begin(Exact), std::end(Exact), Name) != std::end(Exact)) {
    return true;
  }
  // Coverage counters and PC tables belong to the fuzzer, which keeps them
  // across loads.
  return Name.starts_with("__sancov_");
}

}  // namespace

template <typename T>
T ElfImage::Read(uint64_t Offset) const {
  if (Offset > Bytes_.size() || Bytes_.size() - Offset < sizeof(T)) {
    Refuse(Name_, "truncated at offset " + std::to_string(Offset));
  }
  T Value;
  std::memcpy(&Value, Bytes_.data() + Offset, sizeof(T));
  return Value;
}

ElfImage ElfImage::FromFile(const std::string &Path) { return ElfImage(ReadImageFile(Path), Path); }

ElfImage::ElfImage(std::vector<uint8_t> Bytes, std::string Name)
    : Bytes_(std::move(Bytes)), Name_(std::move(Name)) {
  auto Header = Read<Elf64_Ehdr>(0);
  if (std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 || Header.e_ident[EI_CLASS] != ELFCLASS64 ||
      Header.e_ident[EI_DATA] != ELFDATA2LSB) {
    Refuse(Name_, "not a little-endian ELF64 file");
  }
  if (Header.e_type != ET_DYN || Header.e_machine != EM_X86_64) {
    Refuse(Name_, "not an x86-64 shared object");
  }
  Entry_ = Header.e_entry;
  ParseProgramHeaders();
  ParseSections();
  if (Entry_ == 0 || Entry_ >= Span_) {
    Refuse(Name_, "has no entry point");
  }
}

uint64_t ElfImage::FileOffsetOf(uint64_t VirtualAddress) const {
  for (const auto &Segment : Segments_) {
    if (VirtualAddress >= Segment.VirtualAddress &&
        VirtualAddress < Segment.VirtualAddress + Segment.FileSize) {
      return Segment.FileOffset + (VirtualAddress - Segment.VirtualAddress);
    }
  }
  Refuse(Name_, "address " + std::to_string(VirtualAddress) + " is not backed by the file");
}

std::string ElfImage::StringAt(uint64_t TableOffset, uint64_t TableSize, uint64_t Index) const {
  if (Index >= TableSize || TableOffset + TableSize > Bytes_.size()) {
    Refuse(Name_, "string index out of its table");
  }
  const char *Start = reinterpret_cast<const char *>(Bytes_.data() + TableOffset + Index);
  return std::string(Start, strnlen(Start, TableSize - Index));
}

void ElfImage::ParseProgramHeaders() {
  auto Header = Read<Elf64_Ehdr>(0);
  std::optional<Elf64_Phdr> Dynamic;
  for (unsigned Index = 0; Index < Header.e_phnum; Index++) {
    auto Program = Read<Elf64_Phdr>(Header.e_phoff + uint64_t{Index} * Header.e_phentsize);
    switch (Program.p_type) {
      case PT_LOAD: {
        if (Program.p_offset + Program.p_filesz > Bytes_.size() || Program.p_filesz > Program.p_memsz) {
          Refuse(Name_, "a loadable segment runs past the file");
        }
        ElfSegment Segment{Program.p_vaddr, Program.p_offset, Program.p_filesz, Program.p_memsz,
                           (Program.p_flags & PF_R) != 0, (Program.p_flags & PF_W) != 0,
                           (Program.p_flags & PF_X) != 0};
        Segments_.push_back(Segment);
        Span_ = std::max(Span_, PageAlignUp(Program.p_vaddr + Program.p_memsz));
        break;
      }
      case PT_DYNAMIC:
        Dynamic = Program;
        break;
      case PT_TLS:
        Refuse(Name_, "has thread-local data; firmware has no threads");
      case PT_INTERP:
        Refuse(Name_, "asks for a program interpreter");
      default:
        break;
    }
  }
  if (Segments_.empty()) {
    Refuse(Name_, "has no loadable segment");
  }
  if (!Dynamic) {
    Refuse(Name_, "has no dynamic section");
  }
  // Each copy protects its read-only segments page by page, so no page may
  // hold both read-only and writable bytes.
  for (const auto &Fixed : Segments_) {
    for (const auto &Written : Segments_) {
      if (Fixed.Writable || !Written.Writable) {
        continue;
      }
      const uint64_t FixedStart = Fixed.VirtualAddress / PageSize;
      const uint64_t FixedEnd = (Fixed.VirtualAddress + Fixed.MemorySize + PageSize - 1) / PageSize;
      const uint64_t WrittenStart = Written.VirtualAddress / PageSize;
      const uint64_t WrittenEnd = (Written.VirtualAddress + Written.MemorySize + PageSize - 1) / PageSize;
      if (FixedStart < WrittenEnd && WrittenStart < FixedEnd) {
        Refuse(Name_, "has a read-only and a writable segment on one page");
      }
    }
  }
  ParseDynamic(Dynamic->p_offset, Dynamic->p_filesz);
}

void ElfImage::ParseDynamic(uint64_t Offset, uint64_t Size) {
  uint64_t Rela = 0, RelaSize = 0, JumpRel = 0, JumpRelSize = 0, SymbolTable = 0, StringTable = 0,
           StringSize = 0, Hash = 0, InitArraySize = 0;
  for (uint64_t At = Offset; At + sizeof(Elf64_Dyn) <= Offset + Size; At += sizeof(Elf64_Dyn)) {
    auto Entry = Read<Elf64_Dyn>(At);
    if (Entry.d_tag == DT_NULL) {
      break;
    }
    switch (Entry.d_tag) {
      case DT_NEEDED:
        Refuse(Name_, "depends on another shared object; the driver links nothing");
      case DT_TEXTREL:
        Refuse(Name_, "has text relocations");
      case DT_INIT:
      case DT_FINI:
        Refuse(Name_, "has an init or fini routine");
      case DT_RELA: Rela = Entry.d_un.d_ptr; break;
      case DT_RELASZ: RelaSize = Entry.d_un.d_val; break;
      case DT_JMPREL: JumpRel = Entry.d_un.d_ptr; break;
      case DT_PLTRELSZ: JumpRelSize = Entry.d_un.d_val; break;
      case DT_PLTREL:
        if (Entry.d_un.d_val != DT_RELA) {
          Refuse(Name_, "uses REL relocations");
        }
        break;
      case DT_SYMTAB: SymbolTable = Entry.d_un.d_ptr; break;
      case DT_STRTAB: StringTable = Entry.d_un.d_ptr; break;
      case DT_STRSZ: StringSize = Entry.d_un.d_val; break;
      case DT_HASH: Hash = Entry.d_un.d_ptr; break;
      case DT_INIT_ARRAY: InitArrayAddress_ = Entry.d_un.d_ptr; break;
      case DT_INIT_ARRAYSZ: InitArraySize = Entry.d_un.d_val; break;
      default: break;
    }
  }
  InitArrayCount_ = InitArraySize / sizeof(uint64_t);
  if (SymbolTable == 0 || StringTable == 0 || Hash == 0) {
    Refuse(Name_, "has no dynamic symbol table with a SysV hash (link with --hash-style=sysv)");
  }
  const uint64_t SymbolOffset = FileOffsetOf(SymbolTable);
  const uint64_t StringOffset = FileOffsetOf(StringTable);
  const uint32_t SymbolCount = Read<uint32_t>(FileOffsetOf(Hash) + 4);  // nchain
  for (uint32_t Index = 0; Index < SymbolCount; Index++) {
    auto Symbol = Read<Elf64_Sym>(SymbolOffset + uint64_t{Index} * sizeof(Elf64_Sym));
    ElfImport Import;
    if (Symbol.st_shndx == SHN_UNDEF && Index != 0) {
      Import.Name = StringAt(StringOffset, StringSize, Symbol.st_name);
      Import.Weak = ELF64_ST_BIND(Symbol.st_info) == STB_WEAK;
    }
    Imports_.push_back(std::move(Import));
  }
  auto AddRelocations = [&](uint64_t Address, uint64_t Bytes) {
    if (Address == 0) {
      return;
    }
    const uint64_t Start = FileOffsetOf(Address);
    for (uint64_t At = 0; At + sizeof(Elf64_Rela) <= Bytes; At += sizeof(Elf64_Rela)) {
      auto Entry = Read<Elf64_Rela>(Start + At);
      ElfRelocation Relocation{Entry.r_offset, static_cast<uint32_t>(ELF64_R_TYPE(Entry.r_info)),
                               static_cast<uint32_t>(ELF64_R_SYM(Entry.r_info)), Entry.r_addend};
      switch (Relocation.Type) {
        case R_X86_64_NONE:
          continue;
        case R_X86_64_RELATIVE:
        case R_X86_64_64:
        case R_X86_64_GLOB_DAT:
        case R_X86_64_JUMP_SLOT:
        case R_X86_64_TPOFF64:
          break;
        default:
          Refuse(Name_, "has relocation type " + std::to_string(Relocation.Type) +
                            ", which the loader does not apply");
      }
      if (Relocation.Symbol >= Imports_.size() || Relocation.Offset + 8 > Span_) {
        Refuse(Name_, "has a relocation outside the image");
      }
      Relocations_.push_back(Relocation);
    }
  };
  AddRelocations(Rela, RelaSize);
  AddRelocations(JumpRel, JumpRelSize);
}

void ElfImage::ParseSections() {
  auto Header = Read<Elf64_Ehdr>(0);
  if (Header.e_shoff == 0 || Header.e_shstrndx == SHN_UNDEF) {
    Refuse(Name_, "has no section headers (do not strip the host image)");
  }
  std::vector<Elf64_Shdr> Sections;
  for (unsigned Index = 0; Index < Header.e_shnum; Index++) {
    Sections.push_back(Read<Elf64_Shdr>(Header.e_shoff + uint64_t{Index} * Header.e_shentsize));
  }
  if (Header.e_shstrndx >= Sections.size()) {
    Refuse(Name_, "section name table index out of range");
  }
  const auto &Names = Sections[Header.e_shstrndx];
  for (const auto &Section : Sections) {
    const std::string SectionName = StringAt(Names.sh_offset, Names.sh_size, Section.sh_name);
    if ((Section.sh_flags & SHF_ALLOC) != 0 && (Section.sh_flags & SHF_WRITE) != 0 && Section.sh_size != 0) {
      if (Section.sh_addr + Section.sh_size > Span_) {
        Refuse(Name_, "section " + SectionName + " lies outside the image");
      }
      if (SectionName == ".data" || SectionName == ".bss") {
        StateRanges_.push_back({SectionName, Section.sh_addr, Section.sh_size});
      } else if (!IsLoaderManaged(SectionName)) {
        // A writable section the loader does not know would keep its bytes
        // from one load to the next.
        Refuse(Name_, "has writable section " + SectionName + " that is neither module state nor loader data");
      }
    }
    if (Section.sh_type == SHT_SYMTAB) {
      if (Section.sh_link >= Sections.size()) {
        Refuse(Name_, "symbol table names no string table");
      }
      const auto &Strings = Sections[Section.sh_link];
      for (uint64_t At = 0; At + sizeof(Elf64_Sym) <= Section.sh_size; At += sizeof(Elf64_Sym)) {
        auto Symbol = Read<Elf64_Sym>(Section.sh_offset + At);
        const auto Type = ELF64_ST_TYPE(Symbol.st_info);
        // Untyped symbols are the linker's section bounds (__start_SECTION).
        if (Symbol.st_shndx == SHN_UNDEF || Symbol.st_name == 0 ||
            (Type != STT_OBJECT && Type != STT_FUNC && Type != STT_NOTYPE)) {
          continue;
        }
        Symbols_.push_back({StringAt(Strings.sh_offset, Strings.sh_size, Symbol.st_name), Symbol.st_value,
                            Symbol.st_size, Type == STT_FUNC});
      }
    }
  }
}

std::optional<ElfSymbol> ElfImage::FindSymbol(std::string_view Name) const {
  std::optional<ElfSymbol> Found;
  for (const auto &Symbol : Symbols_) {
    if (Symbol.Name == Name) {
      if (Found && Found->Value != Symbol.Value) {
        throw std::runtime_error("image " + Name_ + ": more than one symbol is named " + std::string(Name));
      }
      Found = Symbol;
    }
  }
  return Found;
}

std::optional<ElfSymbol> ElfImage::FunctionAt(uint64_t Offset) const {
  for (const auto &Symbol : Symbols_) {
    if (Symbol.Function && Offset >= Symbol.Value && Offset < Symbol.Value + std::max<uint64_t>(Symbol.Size, 1)) {
      return Symbol;
    }
  }
  return std::nullopt;
}

std::optional<ElfSymbol> ElfImage::SymbolAt(uint64_t Offset) const {
  if (auto Function = FunctionAt(Offset)) {
    return Function;
  }
  for (const auto &Symbol : Symbols_) {
    if (!Symbol.Function && Symbol.Size != 0 && Offset >= Symbol.Value && Offset < Symbol.Value + Symbol.Size) {
      return Symbol;
    }
  }
  return std::nullopt;
}

}  // namespace emu
