// The mutants of a firmware image: each one the shipped file with one bit of
// its code flipped, or one byte of its code replaced. The code is what the
// native loader decodes as instructions (the link map's code contributions,
// or what recursive descent reaches), never the read-only data merged into
// .text, the headers or .data.
#pragma once

#include "loader/pe/NativeImageFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dpdmutants {

enum class MutationKind : uint8_t {
  Bit,   // one bit of a byte flipped
  Byte,  // a byte replaced by another value
};

struct Mutation {
  MutationKind Kind = MutationKind::Bit;
  uint32_t Rva = 0;
  uint8_t Bit = 0;    // Bit: which one, 0 the least significant
  uint8_t Value = 0;  // Byte: what it becomes (never what it was)
  // "bit 3 of 0x1456", "byte 0x1456 = 0x9C": the same text names the same
  // mutant on the command line (--mutant).
  std::string Name() const;
};

// The code bytes of an image, by RVA, each with the start of the instruction
// that holds it.
struct CodeByte {
  uint32_t Rva = 0;
  uint32_t Instruction = 0;
  uint8_t Length = 0;  // of that instruction
  uint8_t Original = 0;
};
std::vector<CodeByte> CodeBytes(const emu::NativeImageFile &Image);

// Every mutant of the image: each bit of each code byte flipped, in order of
// RVA, then each code byte replaced by a value drawn from Seed.
std::vector<Mutation> AllMutations(const std::vector<CodeByte> &Code, uint64_t Seed);

// Count of them drawn without repetition from Seed, in the order drawn; all
// of them, in their order, when Count is at least their number.
std::vector<Mutation> Sample(const std::vector<Mutation> &All, size_t Count, uint64_t Seed);

// "bit 3 of 0x1456" or "byte 0x1456 = 0x9C"; nothing when the text is not one.
std::optional<Mutation> ParseMutation(const std::string &Text);

// The file's bytes with the mutation made at the file offset its RVA has.
// Throws std::invalid_argument when no section's file data holds the RVA.
std::vector<uint8_t> Apply(const emu::PeFile &File, const Mutation &Change);

// What the mutation does to the instruction that holds it:
// "GetVideoTable+0x23: mov eax, 0x0 -> mov eax, 0x8", addresses (branch
// targets too) counted from the routine's start.
std::string DescribeChange(const emu::NativeImageFile &Image, const std::vector<CodeByte> &Code,
                           const Mutation &Change);

// A deterministic generator on every platform (the standard distributions
// differ between standard libraries): SplitMix64.
class Random {
 public:
  explicit Random(uint64_t Seed) : State_(Seed) {}
  uint64_t Next();
  uint64_t Below(uint64_t Bound);  // uniform in [0, Bound), Bound > 0

 private:
  uint64_t State_;
};

}  // namespace dpdmutants
