#include "traps/CodeScan.h"

#include <algorithm>
#include <map>

namespace emu::traps {
namespace {

const ZydisDecoder &Decoder() {
  static const ZydisDecoder Instance = [] {
    ZydisDecoder D;
    ZydisDecoderInit(&D, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return D;
  }();
  return Instance;
}

std::optional<TrapKind> KindOf(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands) {
  switch (Instruction.mnemonic) {
    case ZYDIS_MNEMONIC_IN:
      return TrapKind::PortIn;
    case ZYDIS_MNEMONIC_OUT:
      return TrapKind::PortOut;
    case ZYDIS_MNEMONIC_CLI:
      return TrapKind::DisableInterrupts;
    case ZYDIS_MNEMONIC_STI:
      return TrapKind::EnableInterrupts;
    case ZYDIS_MNEMONIC_PUSHFQ:
      return TrapKind::PushFlags;
    case ZYDIS_MNEMONIC_PAUSE:
      return TrapKind::Pause;
    case ZYDIS_MNEMONIC_RDTSC:
      return TrapKind::ReadTsc;
    case ZYDIS_MNEMONIC_JMP:
      if (Operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER || Operands[0].type == ZYDIS_OPERAND_TYPE_MEMORY) {
        return TrapKind::IndirectJump;
      }
      return std::nullopt;
    // Privileged or machine-revealing instructions that run without a fault
    // in user mode, or whose fault the layer would not tell from a bug.
    case ZYDIS_MNEMONIC_POPFQ:
    case ZYDIS_MNEMONIC_CPUID:
    case ZYDIS_MNEMONIC_RDTSCP:
    case ZYDIS_MNEMONIC_RDPMC:
    case ZYDIS_MNEMONIC_RDRAND:
    case ZYDIS_MNEMONIC_RDSEED:
    case ZYDIS_MNEMONIC_SYSCALL:
    case ZYDIS_MNEMONIC_INSB:
    case ZYDIS_MNEMONIC_INSW:
    case ZYDIS_MNEMONIC_INSD:
    case ZYDIS_MNEMONIC_OUTSB:
    case ZYDIS_MNEMONIC_OUTSW:
    case ZYDIS_MNEMONIC_OUTSD:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_RDMSR:
    case ZYDIS_MNEMONIC_WRMSR:
    case ZYDIS_MNEMONIC_INVD:
    case ZYDIS_MNEMONIC_WBINVD:
    case ZYDIS_MNEMONIC_SGDT:
    case ZYDIS_MNEMONIC_SIDT:
    case ZYDIS_MNEMONIC_SMSW:
    case ZYDIS_MNEMONIC_STR:
    case ZYDIS_MNEMONIC_SLDT:
      return TrapKind::NotCarriedOut;
    default:
      return std::nullopt;
  }
}

// Carried out without a fault by the processor: the copy must trap instead.
bool NeedsRewrite(TrapKind Kind, const ZydisDecodedInstruction &Instruction) {
  switch (Kind) {
    case TrapKind::PushFlags:
    case TrapKind::Pause:
    case TrapKind::ReadTsc:
    case TrapKind::IndirectJump:
      return true;
    case TrapKind::NotCarriedOut:
      switch (Instruction.mnemonic) {
        case ZYDIS_MNEMONIC_POPFQ:
        case ZYDIS_MNEMONIC_CPUID:
        case ZYDIS_MNEMONIC_RDTSCP:
        case ZYDIS_MNEMONIC_RDPMC:
        case ZYDIS_MNEMONIC_RDRAND:
        case ZYDIS_MNEMONIC_RDSEED:
        case ZYDIS_MNEMONIC_SYSCALL:
        case ZYDIS_MNEMONIC_SGDT:
        case ZYDIS_MNEMONIC_SIDT:
        case ZYDIS_MNEMONIC_SMSW:
        case ZYDIS_MNEMONIC_STR:
        case ZYDIS_MNEMONIC_SLDT:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

bool IsFastKind(TrapKind Kind) {
  return Kind != TrapKind::IndirectJump && Kind != TrapKind::NotCarriedOut;
}

bool UsesRipRelative(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands) {
  for (uint8_t Index = 0; Index < Instruction.operand_count; Index++) {
    if (Operands[Index].type == ZYDIS_OPERAND_TYPE_MEMORY && Operands[Index].mem.base == ZYDIS_REGISTER_RIP) {
      return true;
    }
  }
  return false;
}

enum : uint8_t { Unknown = 0, Start = 1, Inside = 2 };

struct Walker {
  std::span<const uint8_t> Image;
  const std::vector<ExecutableRange> &Executable;
  // Bytes the code reads as data, and addresses it takes: an instruction of
  // a candidate may not cover the first, nor the second but at its start.
  std::vector<uint8_t> *Data = nullptr;

  bool InCode(uint64_t Rva, uint64_t Length) const {
    for (const auto &Range : Executable) {
      if (Rva >= Range.Start && Rva + Length <= Range.End) {
        return true;
      }
    }
    return false;
  }

  // Decodes everything reachable from Entry into State; false (State then
  // unusable) when a path runs into bytes that do not decode, out of the code,
  // or into the middle of an instruction already decoded.
  bool Walk(uint32_t Entry, std::vector<uint8_t> &State, std::vector<uint32_t> &Taken,
            std::vector<std::pair<uint32_t, uint32_t>> &Branches) const {
    std::vector<std::pair<uint64_t, uint64_t>> Reads;
    if (!WalkFrom(Entry, State, Taken, Branches, Reads)) {
      return false;
    }
    if (Data != nullptr) {
      for (const auto &[Start, End] : Reads) {
        for (uint64_t Byte = Start; Byte < End && Byte < Data->size(); Byte++) {
          (*Data)[Byte] = 1;
        }
      }
    }
    return true;
  }

  bool WalkFrom(uint32_t Entry, std::vector<uint8_t> &State, std::vector<uint32_t> &Taken,
                std::vector<std::pair<uint32_t, uint32_t>> &Branches,
                std::vector<std::pair<uint64_t, uint64_t>> &Reads) const {
    std::vector<uint32_t> Work{Entry};
    while (!Work.empty()) {
      uint32_t At = Work.back();
      Work.pop_back();
      while (true) {
        if (!InCode(At, 1)) {
          return false;
        }
        if (State[At] == Start) {
          break;
        }
        if (State[At] == Inside) {
          return false;
        }
        ZydisDecodedInstruction Instruction;
        ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!DecodeAt(Image.data() + At, Image.size() - At, Instruction, Operands) ||
            !InCode(At, Instruction.length)) {
          return false;
        }
        for (uint32_t Byte = At + 1; Byte < At + Instruction.length; Byte++) {
          if (State[Byte] != Unknown || (Data != nullptr && (*Data)[Byte] != 0)) {
            return false;
          }
        }
        if (Data != nullptr && (*Data)[At] == 1) {
          return false;
        }
        State[At] = Start;
        for (uint32_t Byte = At + 1; Byte < At + Instruction.length; Byte++) {
          State[Byte] = Inside;
        }
        for (uint8_t Index = 0; Index < Instruction.operand_count_visible; Index++) {
          const ZydisDecodedOperand &Operand = Operands[Index];
          uint64_t Target = 0;
          if (Operand.type != ZYDIS_OPERAND_TYPE_MEMORY || Operand.mem.base != ZYDIS_REGISTER_RIP) {
            continue;
          }
          // The image imports nothing: its code never reaches outside itself.
          if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&Instruction, &Operand, At, &Target)) || Target >= Image.size()) {
            return false;
          }
          if (!InCode(Target, 1)) {
            continue;
          }
          if (Instruction.mnemonic == ZYDIS_MNEMONIC_LEA) {
            Taken.push_back(static_cast<uint32_t>(Target));
          } else {
            Reads.emplace_back(Target, Target + std::max<uint16_t>(Operand.size / 8, 1));
          }
        }
        const auto Category = Instruction.meta.category;
        const bool Relative = (Instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 &&
                              Operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
        uint64_t Target = 0;
        if ((Category == ZYDIS_CATEGORY_CALL || Category == ZYDIS_CATEGORY_COND_BR ||
             Category == ZYDIS_CATEGORY_UNCOND_BR) &&
            Relative && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&Instruction, &Operands[0], At, &Target))) {
          if (!InCode(Target, 1)) {
            return false;
          }
          Work.push_back(static_cast<uint32_t>(Target));
          Branches.emplace_back(At, static_cast<uint32_t>(Target));
        }
        const uint32_t Next = At + Instruction.length;
        if (Category == ZYDIS_CATEGORY_RET || Category == ZYDIS_CATEGORY_UNCOND_BR ||
            Instruction.mnemonic == ZYDIS_MNEMONIC_INT3 || Instruction.mnemonic == ZYDIS_MNEMONIC_UD2 ||
            Instruction.mnemonic == ZYDIS_MNEMONIC_HLT) {
          break;
        }
        // No routine runs on into another one.
        if (Data != nullptr && Next < Data->size() && (*Data)[Next] == 2) {
          return false;
        }
        At = Next;
      }
    }
    return true;
  }
};

}  // namespace

bool DecodeAt(const uint8_t *Bytes, size_t Available, ZydisDecodedInstruction &Instruction,
              ZydisDecodedOperand *Operands) {
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder(), Bytes, Available, &Instruction, Operands));
}

std::string InstructionText(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands,
                            uint64_t Address) {
  static const ZydisFormatter Formatter = [] {
    ZydisFormatter F;
    ZydisFormatterInit(&F, ZYDIS_FORMATTER_STYLE_INTEL);
    return F;
  }();
  char Text[96];
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&Formatter, &Instruction, Operands, Instruction.operand_count_visible,
                                                    Text, sizeof(Text), Address, nullptr))) {
    return ZydisMnemonicGetString(Instruction.mnemonic);
  }
  return Text;
}

const TrapSite *CodeScan::SiteAt(uint32_t Rva) const {
  auto Found = std::lower_bound(Sites.begin(), Sites.end(), Rva,
                                [](const TrapSite &Site, uint32_t Value) { return Site.Rva < Value; });
  return Found != Sites.end() && Found->Rva == Rva ? &*Found : nullptr;
}

CodeScan ScanCode(std::span<const uint8_t> Image, const std::vector<ExecutableRange> &Executable, uint32_t Entry,
                  const std::vector<ExecutableRange> &Code) {
  std::vector<uint8_t> Data(Image.size(), 0);
  Walker W{Image, Code.empty() ? Executable : Code, &Data};
  std::vector<uint8_t> State(Image.size(), Unknown);
  std::vector<uint32_t> Taken;
  std::vector<std::pair<uint32_t, uint32_t>> Branches;
  // Each range of code from its start: the instructions follow one another,
  // with INT3 between routines.
  for (const auto &Range : Code) {
    for (uint32_t At = Range.Start; At < Range.End && State[At] == Unknown;) {
      std::vector<uint32_t> Unused;
      if (!W.Walk(At, State, Unused, Branches)) {
        break;
      }
      while (At < Range.End && State[At] != Unknown) {
        At++;
      }
    }
  }
  if (!Code.empty()) {
    Taken.clear();
  } else if (!W.Walk(Entry, State, Taken, Branches)) {
    // What decoded before the bad path stays; the rest is left to fault.
  }
  // Addresses the code takes: a routine, or data merged into the section. Each
  // is kept only if everything reachable from it decodes, agrees with the
  // code already found, covers no byte the code reads as data, and runs over
  // no other address the code takes but at an instruction's start.
  for (uint32_t Address : Taken) {
    if (Data[Address] == 0) {
      Data[Address] = 2;
    }
  }
  for (size_t Next = 0; Next < Taken.size(); Next++) {
    const uint32_t Candidate = Taken[Next];
    if (State[Candidate] != Unknown) {
      continue;
    }
    std::vector<uint8_t> Trial = State;
    std::vector<uint32_t> MoreTaken;
    std::vector<std::pair<uint32_t, uint32_t>> MoreBranches;
    if (Data[Candidate] == 1) {
      continue;
    }
    Data[Candidate] = 0;
    const bool IsCode = W.Walk(Candidate, Trial, MoreTaken, MoreBranches);
    if (Data[Candidate] == 0) {
      Data[Candidate] = 2;
    }
    for (uint32_t Address : MoreTaken) {
      if (IsCode && Data[Address] == 0) {
        Data[Address] = 2;
      }
    }
    if (IsCode) {
      State.swap(Trial);
      Taken.insert(Taken.end(), MoreTaken.begin(), MoreTaken.end());
      Branches.insert(Branches.end(), MoreBranches.begin(), MoreBranches.end());
    }
  }

  CodeScan Scan;
  for (uint32_t At = 0; At < State.size(); At++) {
    if (State[At] != Start) {
      continue;
    }
    TrapSite Site;
    DecodeAt(Image.data() + At, Image.size() - At, Site.Instruction, Site.Operands);
    Scan.Instructions.emplace_back(At, Site.Instruction.length);
    if (auto Kind = KindOf(Site.Instruction, Site.Operands)) {
      Site.Rva = At;
      Site.Length = Site.Instruction.length;
      Site.Kind = *Kind;
      Site.Rewritten = NeedsRewrite(*Kind, Site.Instruction);
      Scan.Sites.push_back(Site);
    }
  }

  // Straight-line routines reached by CALL rel32 or JMP rel32.
  std::map<uint32_t, std::vector<uint32_t>> CallersOf;
  for (const auto &[From, To] : Branches) {
    if (Image[From] == 0xE8 || Image[From] == 0xE9) {
      CallersOf[To].push_back(From);
    }
  }
  for (auto &[Target, Callers] : CallersOf) {
    FastRoutine Routine{Target, {}, {}};
    bool HasSite = false;
    bool Eligible = false;
    for (uint32_t At = Target; Routine.Instructions.size() < 16;) {
      ZydisDecodedInstruction Instruction;
      ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
      if (At >= State.size() || State[At] != Start ||
          !DecodeAt(Image.data() + At, Image.size() - At, Instruction, Operands)) {
        Eligible = false;
        break;
      }
      Routine.Instructions.push_back(At);
      if (Instruction.meta.category == ZYDIS_CATEGORY_RET) {
        Eligible = HasSite;
        break;
      }
      const TrapSite *Site = Scan.SiteAt(At);
      const auto Category = Instruction.meta.category;
      if (Category == ZYDIS_CATEGORY_CALL || Category == ZYDIS_CATEGORY_COND_BR ||
          Category == ZYDIS_CATEGORY_UNCOND_BR || Category == ZYDIS_CATEGORY_INTERRUPT ||
          Instruction.mnemonic == ZYDIS_MNEMONIC_UD2 || UsesRipRelative(Instruction, Operands) ||
          (Site != nullptr && !IsFastKind(Site->Kind))) {
        Eligible = false;
        break;
      }
      HasSite = HasSite || Site != nullptr;
      At += Instruction.length;
    }
    if (Eligible) {
      Routine.Callers = Callers;
      Scan.Routines.push_back(std::move(Routine));
    }
  }
  return Scan;
}

}  // namespace emu::traps
