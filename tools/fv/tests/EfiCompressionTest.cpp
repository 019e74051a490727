// The UEFI standard compression: the decoder on streams built here bit by
// bit from the published layout, so that each part of the format is met on
// its own (a set's only symbol, every form of code length, zero runs of
// each kind, several blocks, the longest string and the farthest position),
// every malformed stream refused with the reason, and the encoder's streams
// decoded back to the input.
#include "ImageFixtures.h"
#include "fv/EfiCompression.h"
#include "fv/VolumeReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

// Bits most significant first, then the 8-byte header in front.
class StreamBits {
 public:
  StreamBits &Put(uint32_t Value, unsigned Width) {
    for (unsigned Bit = Width; Bit > 0; Bit--) {
      Bits_.push_back(((Value >> (Bit - 1)) & 1) != 0);
    }
    return *this;
  }
  // A code from a canonical table.
  StreamBits &Put(const std::pair<uint32_t, unsigned> &Code) { return Put(Code.first, Code.second); }

  // CompressedSize, when given, in place of the bytes the bits take.
  std::vector<uint8_t> Stream(uint32_t OriginalSize, std::optional<uint32_t> CompressedSize = std::nullopt) const {
    std::vector<uint8_t> Body((Bits_.size() + 7) / 8, 0);
    for (size_t Index = 0; Index < Bits_.size(); Index++) {
      if (Bits_[Index]) {
        Body[Index / 8] |= static_cast<uint8_t>(0x80 >> (Index % 8));
      }
    }
    Body.push_back(0);  // the terminator
    const uint32_t Sizes[2] = {CompressedSize.value_or(static_cast<uint32_t>(Body.size())), OriginalSize};
    std::vector<uint8_t> Out;
    AppendRecord(Out, Sizes);
    AppendBytes(Out, Body);
    return Out;
  }

 private:
  std::vector<bool> Bits_;
};

// Canonical codes of code lengths: shorter codes first, then by symbol.
std::vector<std::pair<uint32_t, unsigned>> Canonical(const std::vector<unsigned> &Lengths) {
  std::vector<std::pair<uint32_t, unsigned>> Codes(Lengths.size());
  uint32_t Next = 0;
  for (unsigned Length = 1; Length <= 16; Length++) {
    for (size_t Symbol = 0; Symbol < Lengths.size(); Symbol++) {
      if (Lengths[Symbol] == Length) {
        Codes[Symbol] = {Next++, Length};
      }
    }
    Next <<= 1;
  }
  return Codes;
}

// A block whose three sets are each their one symbol: its body takes no bits.
void OnlySymbolBlock(StreamBits &Bits, uint16_t Count, unsigned CharLenSymbol) {
  Bits.Put(Count, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put(CharLenSymbol, 9).Put(0, 4).Put(0, 4);
}

std::vector<uint8_t> Decode(const std::vector<uint8_t> &Stream, uint64_t Limit = 1 << 20) {
  return fv::EfiDecompress(Stream, Limit);
}

TEST(EfiDecompress, ABlockOfOnlySymbolsTakesNoBitsForItsBody) {
  StreamBits Bits;
  OnlySymbolBlock(Bits, 5, 'Q');
  EXPECT_EQ(Decode(Bits.Stream(5)), std::vector<uint8_t>(5, 'Q'));
  // The original size ends the data, not the block's count.
  EXPECT_EQ(Decode(Bits.Stream(3)), std::vector<uint8_t>(3, 'Q'));
  EXPECT_EQ(Decode(StreamBits().Stream(0)), std::vector<uint8_t>{});
}

// Char&Len symbols with their code lengths, each zero run a form of its
// own: 1 (symbol 0), 2 (0, 0), 8 (1 and 4 bits), 19 (0, then 1 and 4 bits),
// and 222 and 252 (2 and 9 bits).
constexpr unsigned ZeroByte = 0x00;
constexpr unsigned FourByte = 0x04;
constexpr unsigned ThirteenByte = 0x0D;
constexpr unsigned Bang = 0x21;
constexpr unsigned LengthThree = 256;
constexpr unsigned LengthMax = 509;  // a string of 256 bytes

struct Token {
  unsigned Symbol;           // Char&Len
  unsigned Back = 0;  // for a string: the position, the distance back less one
};

// The second block of the stream: Extra Set lengths with the zero count
// after the third, the Char&Len lengths above, and Position Set lengths of
// 1 to 13 bits (from 7 on in the unary form) for all 14 symbols.
void FullBlock(StreamBits &Bits, const std::vector<Token> &Tokens) {
  // Extra Set: symbols 0, 1, 2 (zero runs) of 2 bits, 4 and 5 (lengths 2 and 3) of 3.
  const std::vector<unsigned> ExtraLengths = {2, 2, 2, 0, 3, 3};
  const auto Extra = Canonical(ExtraLengths);
  std::vector<unsigned> CharLenLengths(510, 0);
  CharLenLengths[ZeroByte] = 2;
  CharLenLengths[FourByte] = 2;
  CharLenLengths[ThirteenByte] = 3;
  CharLenLengths[Bang] = 3;
  CharLenLengths[LengthThree] = 3;
  CharLenLengths[LengthMax] = 3;
  const auto CharLen = Canonical(CharLenLengths);
  std::vector<unsigned> PositionLengths;
  for (unsigned Length = 1; Length <= 13; Length++) {
    PositionLengths.push_back(Length);
  }
  PositionLengths.push_back(13);
  const auto Position = Canonical(PositionLengths);

  Bits.Put(static_cast<uint32_t>(Tokens.size()), 16);
  Bits.Put(6, 5).Put(2, 3).Put(2, 3).Put(2, 3).Put(1, 2).Put(3, 3).Put(3, 3);
  Bits.Put(510, 9);
  Bits.Put(Extra[4]);                                   // 0x00: length 2
  Bits.Put(Extra[0]);                                   // one zero
  Bits.Put(Extra[0]).Put(Extra[0]);                     // two zeros
  Bits.Put(Extra[4]);                                   // 0x04: length 2
  Bits.Put(Extra[1]).Put(8 - 3, 4);                     // eight zeros
  Bits.Put(Extra[5]);                                   // 0x0D: length 3
  Bits.Put(Extra[0]).Put(Extra[1]).Put(15, 4);          // nineteen zeros
  Bits.Put(Extra[5]);                                   // 0x21: length 3
  Bits.Put(Extra[2]).Put(222 - 20, 9);                  // up to 255
  Bits.Put(Extra[5]);                                   // 256: length 3
  Bits.Put(Extra[2]).Put(252 - 20, 9);                  // up to 508
  Bits.Put(Extra[5]);                                   // 509: length 3
  Bits.Put(14, 4);
  for (unsigned Length : PositionLengths) {
    if (Length < 7) {
      Bits.Put(Length, 3);
    } else {
      Bits.Put(7, 3).Put((1U << (Length - 7)) - 1, Length - 7).Put(0, 1);
    }
  }
  for (const Token &Each : Tokens) {
    Bits.Put(CharLen[Each.Symbol]);
    if (Each.Symbol >= 256) {
      unsigned Width = 0;
      while ((Each.Back >> Width) != 0) {
        Width++;
      }
      Bits.Put(Position[Width]);
      if (Width > 1) {
        Bits.Put(Each.Back & ((1U << (Width - 1)) - 1), Width - 1);
      }
    }
  }
}

// Out with what the tokens add.
std::vector<uint8_t> Apply(std::vector<uint8_t> Out, const std::vector<Token> &Tokens) {
  for (const Token &Each : Tokens) {
    if (Each.Symbol < 256) {
      Out.push_back(static_cast<uint8_t>(Each.Symbol));
      continue;
    }
    const size_t Length = Each.Symbol - 256 + 3;
    const size_t From = Out.size() - Each.Back - 1;
    for (size_t Index = 0; Index < Length; Index++) {
      Out.push_back(Out[From + Index]);
    }
  }
  return Out;
}

TEST(EfiDecompress, ReadsEveryFormOfCodeLengthAcrossBlocksToTheFarthestPosition) {
  // Block 1: "ZZZ" from its only symbol. Block 2 reaches back into it, then
  // grows 8,448 bytes with the longest strings, and copies from the farthest
  // position, 8,191 bytes back, and from positions of 13 and 11 bits.
  std::vector<Token> Tokens = {{LengthThree, 2}, {ZeroByte}, {LengthThree, 0}, {FourByte}, {LengthThree, 1}};
  for (int Run = 0; Run < 33; Run++) {
    Tokens.push_back({LengthMax, 0});
  }
  Tokens.push_back({Bang});
  Tokens.push_back({ThirteenByte});
  Tokens.push_back({LengthMax, 8190});
  Tokens.push_back({LengthThree, 4096});
  Tokens.push_back({LengthThree, 2047});
  StreamBits Bits;
  OnlySymbolBlock(Bits, 3, 'Z');
  FullBlock(Bits, Tokens);
  const auto Expected = Apply({'Z', 'Z', 'Z'}, Tokens);
  ASSERT_GT(Expected.size(), 8191u + 256u);
  EXPECT_EQ(Decode(Bits.Stream(static_cast<uint32_t>(Expected.size()))), Expected);
  // The first string copies "ZZZ"; the one from 8,191 bytes back starts in the first zeros.
  EXPECT_EQ(std::vector<uint8_t>(Expected.begin() + 3, Expected.begin() + 6), std::vector<uint8_t>(3, 'Z'));
}

struct MalformedCase {
  const char *Name;
  std::function<std::vector<uint8_t>()> Build;
  const char *Reason;
  uint64_t Limit = 1 << 20;
};

void PrintTo(const MalformedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class EfiDecompressRefuses : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(EfiDecompressRefuses, AStreamThatIsNotInTheFormat) {
  try {
    const auto Out = fv::EfiDecompress(GetParam().Build(), GetParam().Limit);
    FAIL() << "decoded " << Out.size() << " bytes";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("malformed EFI-compressed data: "));
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

// A block header up to its Extra Set, which the case writes.
StreamBits Started(uint16_t Count = 1) { return std::move(StreamBits().Put(Count, 16)); }

// The rest of a header after a valid Extra Set of its only symbol 3 (length 1).
StreamBits &CharLenAndPositionOnly(StreamBits &Bits, unsigned Symbol) {
  return Bits.Put(0, 9).Put(Symbol, 9).Put(0, 4).Put(0, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EfiDecompressRefuses,
    ::testing::Values(
        MalformedCase{"HeaderCutShort", [] { return std::vector<uint8_t>{1, 0, 0, 0, 5, 0, 0}; },
                      "its 7 bytes are too few for the 8-byte header"},
        MalformedCase{"CompressedSizePastTheData",
                      [] {
                        StreamBits Bits;
                        OnlySymbolBlock(Bits, 1, 'A');
                        return Bits.Stream(1, 100);
                      },
                      "gives 100 compressed bytes, and 8 follow it"},
        MalformedCase{"TruncatedInsideTheHeader",
                      [] {
                        StreamBits Bits;
                        OnlySymbolBlock(Bits, 1, 'A');
                        return Bits.Stream(1, 4);
                      },
                      "it ends inside a block"},
        MalformedCase{"TruncatedInsideTheBody",
                      [] {
                        StreamBits Bits;
                        OnlySymbolBlock(Bits, 1, 'A');
                        return Bits.Stream(2);  // a second block is wanted
                      },
                      "it ends inside a block"},
        MalformedCase{"OriginalSizeBeyondTheLimit",
                      [] {
                        StreamBits Bits;
                        OnlySymbolBlock(Bits, 1, 'A');
                        return Bits.Stream(1001);
                      },
                      "would expand to 1001 bytes, more than the 1000 allowed", 1000},
        MalformedCase{"ExtraOnlySymbolOutside",
                      [] { return CharLenAndPositionOnly(Started().Put(0, 5).Put(19, 5), 'A').Stream(1); },
                      "the Extra Set has one symbol, 19, and only 19 exist"},
        MalformedCase{"ExtraCountTooLarge", [] { return Started().Put(20, 5).Stream(1); },
                      "the Extra Set gives 20 code lengths for its 19 symbols"},
        MalformedCase{"IncompleteTree", [] { return Started().Put(1, 5).Put(1, 3).Stream(1); },
                      "the Extra Set code lengths leave bit strings that are no code"},
        MalformedCase{"OversubscribedTree",
                      [] { return Started().Put(3, 5).Put(1, 3).Put(1, 3).Put(1, 3).Put(0, 2).Stream(1); },
                      "the Extra Set code lengths ask for more codes of 1 bits than there are"},
        MalformedCase{"CodeLongerThan16Bits",
                      [] { return Started().Put(1, 5).Put(7, 3).Put(0x3FF, 10).Put(0, 1).Stream(1); },
                      "a code length of the Extra Set is longer than 16 bits"},
        MalformedCase{"ZerosAfterTheThirdPastTheCount",
                      [] { return Started().Put(3, 5).Put(1, 3).Put(2, 3).Put(2, 3).Put(1, 2).Stream(1); },
                      "zero lengths after its third run past its 3 lengths"},
        MalformedCase{"CharLenOnlySymbolOutside",
                      [] { return CharLenAndPositionOnly(Started().Put(0, 5).Put(3, 5), 510).Stream(1); },
                      "the Char&Len Set has one symbol, 510, and only 510 exist"},
        MalformedCase{"CharLenCountTooLarge", [] { return Started().Put(0, 5).Put(3, 5).Put(511, 9).Stream(1); },
                      "the Char&Len Set gives 511 code lengths for its 510 symbols"},
        MalformedCase{"CharLenZeroRunPastTheCount",
                      // The Extra Set's only symbol is 2: a run of 20 or more zeros, in 10 lengths.
                      [] { return Started().Put(0, 5).Put(2, 5).Put(10, 9).Put(0, 9).Stream(1); },
                      "a run of 20 zero Char&Len code lengths at 0 runs past its 10 lengths"},
        MalformedCase{"CharLenOversubscribed",
                      // Only symbol 3 of the Extra Set: every length 1, three of them.
                      [] { return Started().Put(0, 5).Put(3, 5).Put(3, 9).Stream(1); },
                      "the Char&Len Set code lengths ask for more codes of 1 bits than there are"},
        MalformedCase{"PositionOnlySymbolOutside",
                      [] { return Started().Put(0, 5).Put(0, 5).Put(0, 9).Put('A', 9).Put(0, 4).Put(14, 4).Stream(1); },
                      "the Position Set has one symbol, 14, and only 14 exist"},
        MalformedCase{"PositionCountTooLarge",
                      [] { return Started().Put(0, 5).Put(0, 5).Put(0, 9).Put('A', 9).Put(15, 4).Stream(1); },
                      "the Position Set gives 15 code lengths for its 14 symbols"},
        MalformedCase{"PointerBeforeTheStart",
                      [] {
                        StreamBits Bits;
                        OnlySymbolBlock(Bits, 1, 256);
                        return Bits.Stream(3);
                      },
                      "a pointer at output byte 0 reaches 1 bytes back, before the start"},
        MalformedCase{"StringPastTheOriginalSize",
                      [] {
                        StreamBits Bits;
                        OnlySymbolBlock(Bits, 1, 'A');
                        OnlySymbolBlock(Bits, 1, 256 + 5);
                        return Bits.Stream(4);
                      },
                      "a string of 8 bytes at output byte 1 runs past the original size of 4"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct RoundTripCase {
  const char *Name;
  std::vector<uint8_t> (*Data)();
};

void PrintTo(const RoundTripCase &Case, std::ostream *Out) { *Out << Case.Name; }

class EfiCompressRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(EfiCompressRoundTrip, DecodesBackToTheInput) {
  const auto Data = GetParam().Data();
  const auto Stream = fv::EfiCompress(Data);
  ASSERT_GE(Stream.size(), fv::EfiCompressionHeaderSize + 1);
  // The header: the bytes after it, then the original size.
  EXPECT_EQ(At<uint32_t>(Stream, 0), Stream.size() - fv::EfiCompressionHeaderSize);
  EXPECT_EQ(At<uint32_t>(Stream, 4), Data.size());
  EXPECT_EQ(Stream.back(), 0) << "the terminator";
  EXPECT_EQ(fv::EfiDecompress(Stream, Data.size()), Data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EfiCompressRoundTrip,
    ::testing::Values(RoundTripCase{"Empty", [] { return std::vector<uint8_t>{}; }},
                      RoundTripCase{"OneByte", [] { return std::vector<uint8_t>{0x5A}; }},
                      RoundTripCase{"OneByteRepeated", [] { return std::vector<uint8_t>(100000, 0xFF); }},
                      RoundTripCase{"Noise", [] { return Noise(70000); }},  // literals only, in several blocks
                      RoundTripCase{"RepeatsAtTheWindowsEdge",
                                    [] {
                                      auto Data = Noise(8191, 3);
                                      const auto Copy = Data;
                                      AppendBytes(Data, Copy);
                                      AppendBytes(Data, Noise(8192, 4));
                                      AppendBytes(Data, Copy);  // 8,192 back: just out of reach
                                      return Data;
                                    }},
                      RoundTripCase{"MixedVolume", [] { return SampleFlash(); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(EfiCompress, ShortensRepetitiveData) {
  EXPECT_LT(fv::EfiCompress(std::vector<uint8_t>(100000, 0xFF)).size(), 1000u);
  const auto Flash = SampleFlash();
  EXPECT_LT(fv::EfiCompress(Flash).size(), Flash.size() / 4);
}

}  // namespace
}  // namespace fvtest
