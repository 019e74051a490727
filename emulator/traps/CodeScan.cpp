#include "traps/CodeScan.h"

#include "fv/Numbers.h"

#include <algorithm>
#include <cstdio>

namespace emu::traps {
namespace {

using fv::Hex;

const ZydisDecoder &Decoder() {
  static const ZydisDecoder Instance = [] {
    ZydisDecoder D;
    ZydisDecoderInit(&D, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return D;
  }();
  return Instance;
}

// The fast path makes PUSHFQ's eight-byte slot and moves RSP no further.
bool IsFast(const TrapSite &Site) {
  switch (Site.Kind) {
    case TrapKind::IndirectJump:
    case TrapKind::NotCarriedOut:
    case TrapKind::PopFlags:
      return false;
    case TrapKind::PushFlags:
      return Site.Instruction.operand_width == 64;
    default:
      return true;
  }
}

bool UsesRipRelative(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands) {
  for (uint8_t Index = 0; Index < Instruction.operand_count; Index++) {
    if (Operands[Index].type == ZYDIS_OPERAND_TYPE_MEMORY && Operands[Index].mem.base == ZYDIS_REGISTER_RIP) {
      return true;
    }
  }
  return false;
}

ZydisRegister Widest(ZydisRegister Register) {
  return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, Register);
}

enum : uint8_t { Unknown = 0, Start = 1, Inside = 2 };

// What the code does with an address it takes with LEA, as the instructions
// after it in the same straight line show: reads through it (a table, a
// constant), calls or jumps through it, or hands it on (to a service, into a
// record), which says nothing.
enum class Use : uint8_t { HandedOn, Data, Code };

struct Taken {
  uint32_t Rva = 0;
  Use How = Use::HandedOn;
  uint64_t ReadFrom = 0, ReadTo = 0;  // for Data: the bytes read through it
};

// One walk's results, kept only if the walk's code is.
struct Path {
  std::vector<Taken> Addresses;
  std::vector<std::pair<uint64_t, uint64_t>> Reads;
  std::vector<std::pair<uint32_t, uint32_t>> Branches;
};

uint32_t StartOf(const std::vector<uint8_t> &State, uint32_t Rva) {
  while (Rva > 0 && State[Rva] != Start) {
    Rva--;
  }
  return Rva;
}

class Explorer {
 public:
  Explorer(CodeScan &Scan, const std::vector<ExecutableRange> &Ranges)
      : Scan_(Scan), Ranges_(Ranges), Marked_(Scan.Taken) {}

  // Code known to run, from Entry. A path that meets bytes that do not
  // decode or leave the code ends there (the processor would fault there);
  // one that lands inside another instruction, or whose bytes the code also
  // reads, is a conflict.
  bool Proven(uint32_t Entry, std::string &Conflict) {
    Path Found;
    if (!Walk(Entry, true, Scan_.State, Found, Conflict)) {
      return false;
    }
    Keep(Found);
    return true;
  }

  // The addresses the code takes and the words that point into the code, each
  // kept as code only if everything reachable from it decodes, agrees with
  // the code already found, covers no byte the code reads as data, reads no
  // byte of code, and runs into no other such address but at its start.
  void Candidates(std::vector<uint32_t> Queue) {
    for (uint32_t Rva : Queue) {
      Mark(Rva);
    }
    for (size_t Next = 0; Next < Queue.size(); Next++) {
      const uint32_t Candidate = Queue[Next];
      if (Candidate >= Scan_.State.size() || Scan_.State[Candidate] != Unknown || Scan_.Data[Candidate] != 0) {
        continue;
      }
      std::vector<uint8_t> Trial = Scan_.State;
      Path Found;
      std::string Unused;
      Marked_[Candidate] = 0;
      const bool IsCode = Walk(Candidate, false, Trial, Found, Unused) && ReadsNoCode(Found, Trial);
      Marked_[Candidate] = 1;
      if (!IsCode) {
        continue;
      }
      Scan_.State.swap(Trial);
      for (uint32_t More : Keep(Found)) {
        Mark(More);
        Queue.push_back(More);
      }
    }
  }

  // The code found so far, against the data: a byte both is a conflict, and
  // so is an address the code takes inside an instruction.
  bool Consistent(std::string &Conflict) const {
    const auto &State = Scan_.State;
    for (uint32_t At = 0; At < State.size(); At++) {
      if (State[At] != Unknown && Scan_.Data[At] != 0) {
        const uint32_t Owner = StartOf(State, At);
        Conflict = "RVA " + Hex(At) + " is both code (the instruction at RVA " + Hex(Owner) +
                   ") and data the code reads";
        return false;
      }
    }
    for (uint32_t At : Inner_) {
      if (State[At] == Inside) {
        Conflict = "RVA " + Hex(At) + ", an address the code takes, lies inside the instruction at RVA " +
                   Hex(StartOf(State, At));
        return false;
      }
    }
    return true;
  }

  std::vector<uint32_t> Pending;  // addresses taken by code kept since the last Candidates
  std::vector<std::pair<uint32_t, uint32_t>> Branches;

 private:
  bool InCode(uint64_t Rva, uint64_t Length) const {
    for (const auto &Range : Ranges_) {
      if (Rva >= Range.Start && Rva + Length <= Range.End) {
        return true;
      }
    }
    return false;
  }

  void Mark(uint32_t Rva) {
    if (Rva < Marked_.size()) {
      Marked_[Rva] = 1;
    }
  }

  bool ReadsNoCode(const Path &Found, const std::vector<uint8_t> &State) const {
    auto Clear = [&](uint64_t From, uint64_t To) {
      for (uint64_t Byte = From; Byte < To && Byte < State.size(); Byte++) {
        if (State[Byte] != Unknown) {
          return false;
        }
      }
      return true;
    };
    for (const auto &[From, To] : Found.Reads) {
      if (!Clear(From, To)) {
        return false;
      }
    }
    for (const auto &Address : Found.Addresses) {
      if (Address.How == Use::Data && !Clear(Address.ReadFrom, Address.ReadTo)) {
        return false;
      }
    }
    return true;
  }

  // What a walk found becomes the scan's; gives the addresses to try next.
  std::vector<uint32_t> Keep(const Path &Found) {
    auto MarkData = [&](uint64_t From, uint64_t To) {
      for (uint64_t Byte = From; Byte < To && Byte < Scan_.Data.size(); Byte++) {
        Scan_.Data[Byte] = 1;
      }
    };
    for (const auto &[From, To] : Found.Reads) {
      MarkData(From, To);
    }
    std::vector<uint32_t> Next;
    for (const auto &Address : Found.Addresses) {
      Inner_.push_back(Address.Rva);
      if (Address.How == Use::Data) {
        MarkData(Address.ReadFrom, Address.ReadTo);
      } else {
        Next.push_back(Address.Rva);
        Pending.push_back(Address.Rva);
      }
    }
    Branches.insert(Branches.end(), Found.Branches.begin(), Found.Branches.end());
    return Next;
  }

  Use UseOf(uint32_t After, ZydisRegister Holder, uint64_t Address, Taken &Into) const {
    Holder = Widest(Holder);
    uint32_t At = After;
    for (int Count = 0; Count < 12 && InCode(At, 1); Count++) {
      ZydisDecodedInstruction Instruction;
      ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
      if (!DecodeAt(Scan_.Image.data() + At, Scan_.Image.size() - At, Instruction, Operands)) {
        return Use::HandedOn;
      }
      const auto Category = Instruction.meta.category;
      for (uint8_t Index = 0; Index < Instruction.operand_count; Index++) {
        const ZydisDecodedOperand &Operand = Operands[Index];
        if (Operand.type == ZYDIS_OPERAND_TYPE_MEMORY && Instruction.mnemonic != ZYDIS_MNEMONIC_LEA &&
            (Widest(Operand.mem.base) == Holder || Widest(Operand.mem.index) == Holder)) {
          const bool Plain = Widest(Operand.mem.base) == Holder && Operand.mem.index == ZYDIS_REGISTER_NONE;
          const int64_t Offset = Plain && Operand.mem.disp.has_displacement ? Operand.mem.disp.value : 0;
          Into.ReadFrom = Address + static_cast<uint64_t>(Offset);
          Into.ReadTo = Into.ReadFrom + (Plain ? std::max<uint16_t>(Operand.size / 8, 1) : 1);
          return Use::Data;
        }
      }
      if ((Category == ZYDIS_CATEGORY_CALL || Category == ZYDIS_CATEGORY_UNCOND_BR) &&
          Operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER && Widest(Operands[0].reg.value) == Holder) {
        return Use::Code;
      }
      if (Category == ZYDIS_CATEGORY_CALL || Category == ZYDIS_CATEGORY_COND_BR ||
          Category == ZYDIS_CATEGORY_UNCOND_BR || Category == ZYDIS_CATEGORY_RET ||
          Category == ZYDIS_CATEGORY_INTERRUPT) {
        return Use::HandedOn;
      }
      for (uint8_t Index = 0; Index < Instruction.operand_count; Index++) {
        const ZydisDecodedOperand &Operand = Operands[Index];
        if (Operand.type == ZYDIS_OPERAND_TYPE_REGISTER && (Operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
            Widest(Operand.reg.value) == Holder) {
          return Use::HandedOn;
        }
      }
      At += Instruction.length;
    }
    return Use::HandedOn;
  }

  bool Walk(uint32_t Entry, bool Known, std::vector<uint8_t> &State, Path &Found, std::string &Conflict) {
    std::vector<uint32_t> Work{Entry};
    while (!Work.empty()) {
      uint32_t At = Work.back();
      Work.pop_back();
      while (true) {
        if (!InCode(At, 1)) {
          if (Known) {
            break;
          }
          return false;
        }
        if (State[At] == Start) {
          break;
        }
        if (State[At] == Inside) {
          if (Known) {
            Conflict = "RVA " + Hex(At) + ", which the code reaches, lies inside the instruction at RVA " +
                       Hex(StartOf(State, At));
          }
          return false;
        }
        ZydisDecodedInstruction Instruction;
        ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!DecodeAt(Scan_.Image.data() + At, Scan_.Image.size() - At, Instruction, Operands) ||
            !InCode(At, Instruction.length)) {
          if (Known) {
            break;
          }
          return false;
        }
        for (uint32_t Byte = At + 1; Byte < At + Instruction.length; Byte++) {
          if (State[Byte] != Unknown) {
            if (Known) {
              Conflict = "the instruction at RVA " + Hex(At) + " overlaps the one at RVA " + Hex(StartOf(State, Byte));
            }
            return false;
          }
        }
        if (!Known) {
          for (uint32_t Byte = At; Byte < At + Instruction.length; Byte++) {
            if (Scan_.Data[Byte] != 0 || (Byte > At && Marked_[Byte] != 0)) {
              return false;
            }
          }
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
          // The image imports nothing: code never reaches outside it.
          if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&Instruction, &Operand, At, &Target)) ||
              Target >= Scan_.Image.size()) {
            if (Known) {
              continue;
            }
            return false;
          }
          if (!InCode(Target, 1)) {
            continue;
          }
          if (Instruction.mnemonic == ZYDIS_MNEMONIC_LEA) {
            Taken Address{static_cast<uint32_t>(Target)};
            Address.How = UseOf(At + Instruction.length, Operands[0].reg.value, Target, Address);
            Found.Addresses.push_back(Address);
          } else {
            Found.Reads.emplace_back(Target, Target + std::max<uint16_t>(Operand.size / 8, 1));
          }
        }
        const auto Category = Instruction.meta.category;
        const bool Relative = (Instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 &&
                              Operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
        uint64_t Target = 0;
        if ((Category == ZYDIS_CATEGORY_CALL || Category == ZYDIS_CATEGORY_COND_BR ||
             Category == ZYDIS_CATEGORY_UNCOND_BR) &&
            Relative && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&Instruction, &Operands[0], At, &Target))) {
          if (InCode(Target, 1)) {
            Work.push_back(static_cast<uint32_t>(Target));
            Found.Branches.emplace_back(At, static_cast<uint32_t>(Target));
          } else if (!Known) {
            return false;
          }
        }
        const uint32_t Next = At + Instruction.length;
        if (Category == ZYDIS_CATEGORY_RET || Category == ZYDIS_CATEGORY_UNCOND_BR ||
            Instruction.mnemonic == ZYDIS_MNEMONIC_INT3 || Instruction.mnemonic == ZYDIS_MNEMONIC_UD2 ||
            Instruction.mnemonic == ZYDIS_MNEMONIC_HLT) {
          break;
        }
        // No routine runs on into another one.
        if (!Known && Next < Marked_.size() && Marked_[Next] != 0) {
          return false;
        }
        At = Next;
      }
    }
    return true;
  }

  CodeScan &Scan_;
  const std::vector<ExecutableRange> &Ranges_;
  std::vector<uint8_t> &Marked_;
  std::vector<uint32_t> Inner_;  // addresses the kept code takes, each an instruction's start or no code
};

TrapSite SiteOf(std::span<const uint8_t> Image, uint32_t At, bool &Any) {
  TrapSite Site;
  DecodeAt(Image.data() + At, Image.size() - At, Site.Instruction, Site.Operands);
  Site.Rva = At;
  Site.Length = Site.Instruction.length;
  Site.Rule = RuleFor(Site.Instruction, Site.Operands);
  Any = Site.Rule != nullptr;
  if (Any) {
    Site.Kind = Site.Rule->Kind;
    Site.Rewritten = !Site.Rule->FaultsByItself;
  }
  return Site;
}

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
  if (Found != Sites.end() && Found->Rva == Rva) {
    return &*Found;
  }
  if (Discovered.empty()) {
    return nullptr;
  }
  auto Late = Discovered.find(Rva);
  return Late != Discovered.end() ? &Late->second : nullptr;
}

bool CodeScan::IsInstructionStart(uint32_t Rva) const { return Rva < State.size() && State[Rva] == Start; }

std::vector<uint32_t> CodeScan::Discover(uint32_t Rva, std::string &Conflict) {
  if (Rva >= State.size() || State[Rva] == Start) {
    return {};
  }
  const std::vector<uint8_t> Before = State;
  const std::vector<uint8_t> DataBefore = Data;
  Explorer Walk(*this, Executable);
  if (!Walk.Proven(Rva, Conflict) || (Walk.Candidates(Walk.Pending), !Walk.Consistent(Conflict))) {
    State = Before;
    Data = DataBefore;
    return {};
  }
  std::vector<uint32_t> Added;
  for (uint32_t At = 0; At < State.size(); At++) {
    if (State[At] != Start || Before[At] == Start) {
      continue;
    }
    bool Any = false;
    TrapSite Site = SiteOf(Image, At, Any);
    if (Any) {
      Discovered.emplace(At, Site);
      Added.push_back(At);
    }
  }
  return Added;
}

CodeScan ScanCode(std::span<const uint8_t> Image, const std::vector<ExecutableRange> &Executable, uint32_t Entry,
                  const std::vector<ExecutableRange> &Code, const std::vector<uint32_t> &Pointers) {
  CodeScan Scan;
  Scan.Image = Image;
  Scan.Executable = Executable;
  Scan.State.assign(Image.size(), Unknown);
  Scan.Data.assign(Image.size(), 0);
  Scan.Taken.assign(Image.size(), 0);
  Explorer Walk(Scan, Code.empty() ? Executable : Code);
  std::string Conflict;
  bool Sound = true;
  if (!Code.empty()) {
    // Each range of code from its start: the instructions follow one
    // another, with padding between routines.
    for (const auto &Range : Code) {
      for (uint32_t At = Range.Start; Sound && At < Range.End;) {
        if (Scan.State[At] == Unknown) {
          Sound = Walk.Proven(At, Conflict);
          if (Scan.State[At] == Unknown) {
            break;  // bytes that do not decode: the rest of the range is left to fault
          }
        }
        while (At < Range.End && Scan.State[At] != Unknown) {
          At++;
        }
      }
    }
  } else {
    Sound = Walk.Proven(Entry, Conflict);
    if (Sound) {
      std::vector<uint32_t> Queue = Walk.Pending;
      Queue.insert(Queue.end(), Pointers.begin(), Pointers.end());
      Walk.Candidates(Queue);
    }
  }
  if (Sound) {
    Sound = Walk.Consistent(Conflict);
  }
  if (!Sound) {
    Scan.Refusal = Conflict;
    return Scan;
  }

  for (uint32_t At = 0; At < Scan.State.size(); At++) {
    if (Scan.State[At] != Start) {
      continue;
    }
    bool Any = false;
    TrapSite Site = SiteOf(Image, At, Any);
    Scan.Instructions.emplace_back(At, Site.Instruction.length);
    if (Any) {
      Scan.Sites.push_back(Site);
    }
  }

  // Straight-line routines reached by CALL rel32 or JMP rel32.
  std::map<uint32_t, std::vector<uint32_t>> CallersOf;
  for (const auto &[From, To] : Walk.Branches) {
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
      if (At >= Scan.State.size() || Scan.State[At] != Start ||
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
          (Site != nullptr && !IsFast(*Site))) {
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
