#include "Mutation.h"

#include "traps/CodeScan.h"
#include "fv/Numbers.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace dpdmutants {
namespace {

using fv::Hex;

// The instruction at Rva of these laid-out bytes, as text; empty when the
// bytes there do not decode.
std::string Disassemble(const std::vector<uint8_t> &Layout, uint32_t Rva, uint64_t Address, uint8_t &Length) {
  ZydisDecodedInstruction Instruction;
  ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
  if (Rva >= Layout.size() ||
      !emu::traps::DecodeAt(Layout.data() + Rva, Layout.size() - Rva, Instruction, Operands)) {
    Length = 0;
    return {};
  }
  Length = Instruction.length;
  return emu::traps::InstructionText(Instruction, Operands, Address);
}

}  // namespace

std::string Mutation::Name() const {
  if (Kind == MutationKind::Bit) {
    return "bit " + std::to_string(Bit) + " of " + Hex(Rva);
  }
  return "byte " + Hex(Rva) + " = " + Hex(Value, 2);
}

std::optional<Mutation> ParseMutation(const std::string &Text) {
  static const std::regex BitForm(R"(bit ([0-7]) of (0x[0-9A-Fa-f]{1,8}))");
  static const std::regex ByteForm(R"(byte (0x[0-9A-Fa-f]{1,8}) = (0x[0-9A-Fa-f]{1,2}))");
  std::smatch Found;
  Mutation Change;
  if (std::regex_match(Text, Found, BitForm)) {
    Change.Kind = MutationKind::Bit;
    Change.Bit = static_cast<uint8_t>(std::stoul(Found[1]));
    Change.Rva = static_cast<uint32_t>(std::stoul(Found[2], nullptr, 16));
    return Change;
  }
  if (std::regex_match(Text, Found, ByteForm)) {
    Change.Kind = MutationKind::Byte;
    Change.Rva = static_cast<uint32_t>(std::stoul(Found[1], nullptr, 16));
    Change.Value = static_cast<uint8_t>(std::stoul(Found[2], nullptr, 16));
    return Change;
  }
  return std::nullopt;
}

uint64_t Random::Next() {
  uint64_t Z = (State_ += 0x9E3779B97F4A7C15ULL);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
  return Z ^ (Z >> 31);
}

uint64_t Random::Below(uint64_t Bound) {
  // Rejection keeps every value equally likely.
  const uint64_t Limit = UINT64_MAX - UINT64_MAX % Bound;
  uint64_t Value;
  do {
    Value = Next();
  } while (Value >= Limit);
  return Value % Bound;
}

std::vector<CodeByte> CodeBytes(const emu::NativeImageFile &Image) {
  std::vector<CodeByte> Code;
  uint32_t Covered = 0;
  for (const auto &[Rva, Length] : Image.Code().Scan.Instructions) {
    // Recursive descent may reach overlapping instructions: each byte once.
    for (uint32_t Each = std::max(Rva, Covered); Each < Rva + Length; Each++) {
      Code.push_back({Each, Rva, Length, Image.Layout()[Each]});
    }
    Covered = std::max(Covered, Rva + Length);
  }
  return Code;
}

std::vector<Mutation> AllMutations(const std::vector<CodeByte> &Code, uint64_t Seed) {
  std::vector<Mutation> All;
  All.reserve(Code.size() * 9);
  for (const auto &Byte : Code) {
    for (uint8_t Bit = 0; Bit < 8; Bit++) {
      All.push_back({MutationKind::Bit, Byte.Rva, Bit, 0});
    }
  }
  Random Values(Seed ^ 0x6279746573ULL);
  for (const auto &Byte : Code) {
    // Any of the 255 other values.
    All.push_back({MutationKind::Byte, Byte.Rva, 0, static_cast<uint8_t>(Byte.Original + 1 + Values.Below(255))});
  }
  return All;
}

std::vector<Mutation> Sample(const std::vector<Mutation> &All, size_t Count, uint64_t Seed) {
  if (Count >= All.size()) {
    return All;
  }
  // The first Count steps of a Fisher-Yates shuffle.
  std::vector<size_t> Order(All.size());
  for (size_t Each = 0; Each < Order.size(); Each++) {
    Order[Each] = Each;
  }
  Random Draw(Seed);
  std::vector<Mutation> Drawn;
  for (size_t Each = 0; Each < Count; Each++) {
    std::swap(Order[Each], Order[Each + Draw.Below(Order.size() - Each)]);
    Drawn.push_back(All[Order[Each]]);
  }
  return Drawn;
}

std::vector<uint8_t> Apply(const emu::PeFile &File, const Mutation &Change) {
  std::vector<uint8_t> Bytes(File.Bytes().begin(), File.Bytes().end());
  for (const auto &Section : File.Sections()) {
    if (Change.Rva >= Section.VirtualAddress && Change.Rva - Section.VirtualAddress < Section.RawSize) {
      const uint64_t Offset = uint64_t{Section.RawOffset} + (Change.Rva - Section.VirtualAddress);
      if (Offset < Bytes.size()) {
        uint8_t &Byte = Bytes[Offset];
        Byte = Change.Kind == MutationKind::Bit ? static_cast<uint8_t>(Byte ^ (1u << Change.Bit))
                                                : Change.Value;
        return Bytes;
      }
    }
  }
  throw std::invalid_argument(Change.Name() + ": no section of " + File.Name() + " holds this RVA in the file");
}

std::string DescribeChange(const emu::NativeImageFile &Image, const std::vector<CodeByte> &Code,
                           const Mutation &Change) {
  const auto Byte = std::lower_bound(Code.begin(), Code.end(), Change.Rva,
                                     [](const CodeByte &Each, uint32_t Rva) { return Each.Rva < Rva; });
  const uint32_t Start = Byte != Code.end() && Byte->Rva == Change.Rva ? Byte->Instruction : Change.Rva;
  // Addresses from the routine's start, so that the text stays the same
  // when code elsewhere in the image moves.
  std::string Where = Hex(Start);
  uint64_t Address = Start;
  if (const auto Symbol = Image.Map().At(Start); Symbol && Start - Symbol->Value < Symbol->Size) {
    Address = Start - Symbol->Value;
    Where = Symbol->Name + "+" + Hex(Address);
  }
  std::vector<uint8_t> Mutated = Image.Layout();
  if (Change.Rva < Mutated.size()) {
    uint8_t &Target = Mutated[Change.Rva];
    Target = Change.Kind == MutationKind::Bit ? static_cast<uint8_t>(Target ^ (1u << Change.Bit))
                                              : Change.Value;
  }
  uint8_t Before = 0, After = 0;
  const std::string Was = Disassemble(Image.Layout(), Start, Address, Before);
  const std::string Now = Disassemble(Mutated, Start, Address, After);
  std::string Text = Where + ": " + (Was.empty() ? "(no instruction)" : Was) + " -> " +
                     (Now.empty() ? "(no instruction)" : Now);
  if (!Now.empty() && After != Before) {
    Text += " (" + std::to_string(Before) + " bytes -> " + std::to_string(After) + ": what follows decodes anew)";
  }
  return Text;
}

}  // namespace dpdmutants
