// The mutants of the shipped image: which bytes they touch, how they are
// drawn, and what one does to the file.
#include "Mutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace dpdmutants {
namespace {

const emu::NativeImageFile &Shipped() {
  return dynamic_cast<const emu::NativeImageFile &>(emu::OpenDriverImage(DPD_FIRMWARE_IMAGE_PATH));
}

uint32_t FileOffset(const emu::PeFile &File, uint32_t Rva) {
  for (const auto &Section : File.Sections()) {
    if (Rva >= Section.VirtualAddress && Rva - Section.VirtualAddress < Section.RawSize) {
      return Section.RawOffset + (Rva - Section.VirtualAddress);
    }
  }
  ADD_FAILURE() << "no file data at RVA " << Rva;
  return 0;
}

TEST(MutantCode, EveryByteOfTheCodeContributionsAndNoOtherByte) {
  const auto Code = CodeBytes(Shipped());
  const auto &Ranges = Shipped().Map().CodeRanges();
  ASSERT_FALSE(Ranges.empty());
  std::set<uint32_t> Expected;
  for (const auto &[Start, End] : Ranges) {
    for (uint64_t Rva = Start; Rva < End; Rva++) {
      Expected.insert(static_cast<uint32_t>(Rva));
    }
  }
  std::set<uint32_t> Got;
  for (const auto &Byte : Code) {
    EXPECT_TRUE(Got.insert(Byte.Rva).second) << "RVA " << Byte.Rva << " twice";
    EXPECT_LE(Byte.Instruction, Byte.Rva);
    EXPECT_LT(Byte.Rva, Byte.Instruction + Byte.Length);
    EXPECT_EQ(Byte.Original, Shipped().Layout()[Byte.Rva]);
  }
  // The read-only data merged into .text lies outside the contributions.
  EXPECT_EQ(Got, Expected);
}

TEST(MutantCode, EachCodeByteGetsEightBitFlipsAndOneReplacementByAnotherValue) {
  const auto Code = CodeBytes(Shipped());
  const auto All = AllMutations(Code, 7);
  ASSERT_EQ(All.size(), Code.size() * 9);
  std::map<uint32_t, std::set<uint8_t>> Bits;
  std::map<uint32_t, int> Replacements;
  std::map<uint32_t, uint8_t> Original;
  for (const auto &Byte : Code) {
    Original[Byte.Rva] = Byte.Original;
  }
  for (const auto &Each : All) {
    if (Each.Kind == MutationKind::Bit) {
      EXPECT_LT(Each.Bit, 8);
      Bits[Each.Rva].insert(Each.Bit);
    } else {
      EXPECT_NE(Each.Value, Original[Each.Rva]) << Each.Name();
      Replacements[Each.Rva]++;
    }
  }
  for (const auto &Byte : Code) {
    EXPECT_EQ(Bits[Byte.Rva].size(), 8u);
    EXPECT_EQ(Replacements[Byte.Rva], 1);
  }
  // The replacement values come from the seed, and only from it.
  const auto Again = AllMutations(Code, 7);
  const auto Other = AllMutations(Code, 8);
  size_t SameAsOther = 0;
  for (size_t Each = Code.size() * 8; Each < All.size(); Each++) {
    EXPECT_EQ(All[Each].Value, Again[Each].Value);
    SameAsOther += All[Each].Value == Other[Each].Value ? 1 : 0;
  }
  EXPECT_LT(SameAsOther, Code.size() / 10);
}

TEST(MutantSample, DrawnWithoutRepetitionTheSameForASeed) {
  std::vector<Mutation> All;
  for (uint32_t Rva = 0; Rva < 1000; Rva++) {
    All.push_back({MutationKind::Bit, Rva, 0, 0});
  }
  const auto First = Sample(All, 100, 1);
  const auto Again = Sample(All, 100, 1);
  const auto Other = Sample(All, 100, 2);
  ASSERT_EQ(First.size(), 100u);
  std::set<uint32_t> Seen, InOther;
  for (size_t Each = 0; Each < First.size(); Each++) {
    EXPECT_EQ(First[Each].Rva, Again[Each].Rva);
    EXPECT_TRUE(Seen.insert(First[Each].Rva).second);
    InOther.insert(Other[Each].Rva);
  }
  EXPECT_NE(Seen, InOther);
  // Drawn from the whole list, not from its start.
  EXPECT_GT(*Seen.rbegin(), 500u);
  const auto Whole = Sample(All, 5000, 1);
  ASSERT_EQ(Whole.size(), All.size());
  EXPECT_EQ(Whole.back().Rva, 999u);
}

TEST(MutantSample, TheGeneratorGivesTheSameNumbersEverywhere) {
  // SplitMix64's published first outputs for the seed 0.
  Random Numbers(0);
  EXPECT_EQ(Numbers.Next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(Numbers.Next(), 0x6E789E6AA1B965F4ull);
  Random Small(3);
  for (int Each = 0; Each < 1000; Each++) {
    EXPECT_LT(Small.Below(3), 3u);
  }
}

TEST(MutantApply, ChangesExactlyTheByteTheRvaHasInTheFile) {
  const emu::PeFile &File = Shipped().Pe();
  const auto Code = CodeBytes(Shipped());
  for (const auto &Byte : {Code.front(), Code[Code.size() / 2], Code.back()}) {
    for (const Mutation &Change : {Mutation{MutationKind::Bit, Byte.Rva, 5, 0},
                                   Mutation{MutationKind::Byte, Byte.Rva, 0, static_cast<uint8_t>(Byte.Original ^ 0x5A)}}) {
      const auto Mutated = Apply(File, Change);
      ASSERT_EQ(Mutated.size(), File.Bytes().size());
      const uint32_t Offset = FileOffset(File, Byte.Rva);
      for (size_t Each = 0; Each < Mutated.size(); Each++) {
        if (Each != Offset) {
          ASSERT_EQ(Mutated[Each], File.Bytes()[Each]) << Change.Name() << " changed offset " << Each;
        }
      }
      EXPECT_EQ(Mutated[Offset], Change.Kind == MutationKind::Bit ? Byte.Original ^ 0x20 : Byte.Original ^ 0x5A)
          << Change.Name();
    }
  }
  // The image's last page of .data has no file data past its raw size.
  EXPECT_THROW(Apply(File, {MutationKind::Bit, File.SizeOfImage() - 1, 0, 0}), std::invalid_argument);
}

TEST(MutantName, ReadsBackAsTheSameMutant) {
  for (const Mutation &Each : {Mutation{MutationKind::Bit, 0x1456, 3, 0}, Mutation{MutationKind::Byte, 0x10, 0, 0x9C},
                               Mutation{MutationKind::Byte, 0xFFFFFFFF, 0, 0}}) {
    const auto Read = ParseMutation(Each.Name());
    ASSERT_TRUE(Read) << Each.Name();
    EXPECT_EQ(Read->Name(), Each.Name());
    EXPECT_EQ(Read->Rva, Each.Rva);
  }
  for (const char *Bad : {"bit 8 of 0x10", "bit 1 of 16", "byte 0x10 = 0x100", "byte 0x10", "bit 1 of 0x123456789",
                          " bit 1 of 0x10", ""}) {
    EXPECT_FALSE(ParseMutation(Bad)) << Bad;
  }
}

TEST(MutantName, TheChangeNamesTheRoutineAndBothInstructions) {
  const auto Code = CodeBytes(Shipped());
  const auto Entry = Shipped().Map().Find("ImageEntryPoint");
  ASSERT_TRUE(Entry);
  const auto Byte = std::find_if(Code.begin(), Code.end(), [&](const CodeByte &Each) { return Each.Rva == Entry->Value; });
  ASSERT_NE(Byte, Code.end());
  // RET at the entry's first byte.
  const std::string Text = DescribeChange(Shipped(), Code, {MutationKind::Byte, Byte->Rva, 0, 0xC3});
  EXPECT_TRUE(Text.starts_with("ImageEntryPoint+0x0: ")) << Text;
  EXPECT_NE(Text.find(" -> ret"), std::string::npos) << Text;
  if (Byte->Length != 1) {
    EXPECT_NE(Text.find("what follows decodes anew"), std::string::npos) << Text;
  }
}

}  // namespace
}  // namespace dpdmutants
