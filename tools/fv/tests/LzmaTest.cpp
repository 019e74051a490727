// LZMA sections' streams: what the encoder writes is a ".lzma" stream with
// the size in its header, which liblzma's own decoder of that format reads
// back; the decoder reads such streams (with or without an end marker) and
// refuses every damaged or oversized one with the reason.
#include "FvTestSupport.h"
#include "fv/Lzma.h"
#include "fv/VolumeReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lzma.h>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

// The .lzma ("LZMA alone") format as liblzma reads it, independently of the
// code under test.
std::vector<uint8_t> DecodeAsLzmaAlone(const std::vector<uint8_t> &Stream, size_t Expected) {
  lzma_stream Decoder = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_decoder(&Decoder, UINT64_MAX), LZMA_OK);
  std::vector<uint8_t> Out(Expected + 16);
  Decoder.next_in = Stream.data();
  Decoder.avail_in = Stream.size();
  Decoder.next_out = Out.data();
  Decoder.avail_out = Out.size();
  EXPECT_EQ(lzma_code(&Decoder, LZMA_FINISH), LZMA_STREAM_END);
  Out.resize(Out.size() - Decoder.avail_out);
  lzma_end(&Decoder);
  return Out;
}

// A stream of unknown size, ended by its end marker, as the .lzma encoder writes.
std::vector<uint8_t> EncodeWithEndMarker(const std::vector<uint8_t> &Data) {
  lzma_options_lzma Options{};
  lzma_lzma_preset(&Options, 1);
  lzma_stream Encoder = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&Encoder, &Options), LZMA_OK);
  std::vector<uint8_t> Out(Data.size() + 1024);
  Encoder.next_in = Data.data();
  Encoder.avail_in = Data.size();
  Encoder.next_out = Out.data();
  Encoder.avail_out = Out.size();
  EXPECT_EQ(lzma_code(&Encoder, LZMA_FINISH), LZMA_STREAM_END);
  Out.resize(Out.size() - Encoder.avail_out);
  lzma_end(&Encoder);
  return Out;
}

uint64_t HeaderSize(const std::vector<uint8_t> &Stream) {
  uint64_t Size = 0;
  for (int Index = 7; Index >= 0; Index--) {
    Size = (Size << 8) | Stream[5 + Index];
  }
  return Size;
}

class LzmaRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(LzmaRoundTrip, TheHeaderGivesTheSizeAndBothDecodersReadTheData) {
  std::vector<uint8_t> Data = Pattern(GetParam());
  // Runs of one byte, as erased flash in a volume gives them.
  Data.insert(Data.end(), GetParam(), 0xFF);
  const auto Stream = fv::LzmaEncode(Data, 1);
  ASSERT_GE(Stream.size(), fv::LzmaHeaderSize);
  EXPECT_EQ(Stream[0], 0x5D);  // lc 3, lp 0, pb 2
  EXPECT_EQ(HeaderSize(Stream), Data.size());
  EXPECT_EQ(DecodeAsLzmaAlone(Stream, Data.size()), Data);
  EXPECT_EQ(fv::LzmaDecode(Stream, Data.size()), Data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LzmaRoundTrip, ::testing::Values(0, 1, 4096, 300000));

TEST(Lzma, ReadsAStreamOfUnknownSizeUpToItsEndMarker) {
  const auto Data = Pattern(5000);
  const auto Stream = EncodeWithEndMarker(Data);
  ASSERT_EQ(HeaderSize(Stream), ~uint64_t{0});
  EXPECT_EQ(fv::LzmaDecode(Stream, 1 << 20), Data);
  EXPECT_THROW(fv::LzmaDecode(Stream, 4999), fv::FormatError);
}

// No match reaches back past the output's start, so a header's dictionary
// larger than the output is served with one the output's size.
TEST(Lzma, ReadsAStreamWhoseDictionaryIsLargerThanMemoryAllows) {
  const auto Data = Pattern(3000);
  auto Stream = fv::LzmaEncode(Data, 1);
  for (size_t Index = 1; Index < 5; Index++) {
    Stream[Index] = 0xFF;
  }
  EXPECT_EQ(fv::LzmaDecode(Stream, 1 << 20), Data);
}

struct DamageCase {
  const char *Name;
  void (*Damage)(std::vector<uint8_t> &Stream);
  uint64_t Limit;
  const char *Reason;
};

void PrintTo(const DamageCase &Case, std::ostream *Out) { *Out << Case.Name; }

class LzmaRefuses : public ::testing::TestWithParam<DamageCase> {};

TEST_P(LzmaRefuses, ADamagedStreamWithTheReason) {
  const auto Data = Pattern(20000);
  auto Stream = fv::LzmaEncode(Data, 1);
  GetParam().Damage(Stream);
  try {
    fv::LzmaDecode(Stream, GetParam().Limit);
    FAIL() << "the stream was read";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LzmaRefuses,
    ::testing::Values(
        DamageCase{"NoHeader", [](auto &Stream) { Stream.resize(12); }, 1 << 20, "too few for the 13-byte header"},
        DamageCase{"PropertiesOutOfRange", [](auto &Stream) { Stream[0] = 225; }, 1 << 20, "properties byte 225"},
        DamageCase{"LiteralBitsTooMany", [](auto &Stream) { Stream[0] = 8; }, 1 << 20, "together are above 4"},
        DamageCase{"SizeAboveTheLimit", [](auto &) {}, 19999, "more than the 19999 allowed"},
        DamageCase{"Truncated", [](auto &Stream) { Stream.resize(Stream.size() / 2); }, 1 << 20, "it ends after"},
        DamageCase{"SizeLargerThanTheData",
                   [](auto &Stream) { Stream[5] = static_cast<uint8_t>(Stream[5] + 1); }, 1 << 20, "it ends after"},
        DamageCase{"CorruptData",
                   [](auto &Stream) {
                     for (size_t Index = 20; Index < 60; Index++) {
                       Stream[Index] ^= 0x5A;
                     }
                   },
                   1 << 20, "corrupt"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace fvtest
