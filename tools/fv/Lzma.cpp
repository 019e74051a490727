#include "fv/Lzma.h"

#include "fv/VolumeReader.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace fv {
namespace {

constexpr uint64_t UnknownSize = ~uint64_t{0};

uint64_t LittleEndian(std::span<const uint8_t> Bytes) {
  uint64_t Value = 0;
  for (size_t Index = Bytes.size(); Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

[[noreturn]] void Refuse(const std::string &What) { throw FormatError("malformed LZMA stream: " + What); }

struct StreamEnd {
  void operator()(lzma_stream *Stream) const { lzma_end(Stream); }
};

// The decoder's memory: its state and a dictionary no larger than the
// output, whatever a stream's header asks for.
constexpr uint64_t DecoderStateBytes = 16 << 20;

void *BoundedAlloc(void *Limit, size_t Count, size_t Size) {
  const uint64_t Bytes = static_cast<uint64_t>(Count) * Size;
  return Bytes > *static_cast<const uint64_t *>(Limit) ? nullptr : std::malloc(Bytes);
}

void BoundedFree(void *, void *Block) { std::free(Block); }

}  // namespace

std::vector<uint8_t> LzmaDecode(std::span<const uint8_t> Stream, uint64_t Limit) {
  if (Stream.size() < LzmaHeaderSize) {
    Refuse("its " + std::to_string(Stream.size()) + " bytes are too few for the 13-byte header");
  }
  const uint8_t Properties = Stream[0];
  if (Properties >= 9 * 5 * 5) {
    Refuse("properties byte " + std::to_string(Properties) + " is above 224");
  }
  lzma_options_lzma Options{};
  Options.lc = Properties % 9;
  Options.lp = (Properties / 9) % 5;
  Options.pb = Properties / 45;
  if (Options.lc + Options.lp > LZMA_LCLP_MAX) {
    Refuse("lc " + std::to_string(Options.lc) + " and lp " + std::to_string(Options.lp) +
           " together are above 4, which liblzma does not decode");
  }
  const uint64_t Size = LittleEndian(Stream.subspan(5, 8));
  if (Size != UnknownSize && Size > Limit) {
    Refuse("it expands to " + std::to_string(Size) + " bytes, more than the " + std::to_string(Limit) +
           " allowed");
  }
  const uint64_t Cap = Size == UnknownSize ? Limit : Size;
  // No match reaches further back than the output's start, so a dictionary
  // as large as the output serves any header's; a larger one only costs memory.
  Options.dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(
      std::min<uint64_t>(LittleEndian(Stream.subspan(1, 4)), Cap), LZMA_DICT_SIZE_MIN, UINT32_MAX));
  Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Options.ext_size_low = static_cast<uint32_t>(Size);
  Options.ext_size_high = static_cast<uint32_t>(Size >> 32);
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};

  uint64_t MemoryLimit = Cap + DecoderStateBytes;
  const lzma_allocator Allocator = {BoundedAlloc, BoundedFree, &MemoryLimit};
  lzma_stream Decoder = LZMA_STREAM_INIT;
  Decoder.allocator = &Allocator;
  if (const lzma_ret Result = lzma_raw_decoder(&Decoder, Filters); Result != LZMA_OK) {
    Refuse("the decoder cannot start (liblzma status " + std::to_string(Result) + ")");
  }
  const std::unique_ptr<lzma_stream, StreamEnd> Owner(&Decoder);
  const auto Input = Stream.subspan(LzmaHeaderSize);
  Decoder.next_in = Input.data();
  Decoder.avail_in = Input.size();

  std::vector<uint8_t> Output;
  constexpr size_t Chunk = 1 << 20;
  for (;;) {
    const size_t Done = Output.size();
    const size_t Room = static_cast<size_t>(std::min<uint64_t>(Chunk, Cap - Done + 1));
    Output.resize(Done + Room);
    Decoder.next_out = Output.data() + Done;
    Decoder.avail_out = Room;
    const lzma_ret Result = lzma_code(&Decoder, LZMA_FINISH);
    Output.resize(Done + Room - Decoder.avail_out);
    if (Output.size() > Cap) {
      Refuse(Size == UnknownSize ? "it expands to more than the " + std::to_string(Limit) + " bytes allowed"
                                 : "it holds more than the " + std::to_string(Size) + " bytes its header gives");
    }
    if (Result == LZMA_STREAM_END) {
      break;
    }
    if (Result == LZMA_OK) {
      continue;  // liblzma answers LZMA_BUF_ERROR once it can make no progress
    }
    if (Result == LZMA_BUF_ERROR) {
      Refuse("it ends after " + std::to_string(Output.size()) + " of its " +
             (Size == UnknownSize ? std::string("unknown number of") : std::to_string(Size)) + " bytes");
    }
    Refuse(Result == LZMA_DATA_ERROR ? "its data is corrupt after " + std::to_string(Output.size()) + " bytes"
                                     : "liblzma status " + std::to_string(Result));
  }
  if (Size != UnknownSize && Output.size() != Size) {
    Refuse("it ends after " + std::to_string(Output.size()) + " of its " + std::to_string(Size) + " bytes");
  }
  return Output;
}

std::vector<uint8_t> LzmaEncode(std::span<const uint8_t> Data, uint32_t Preset) {
  lzma_options_lzma Options{};
  if (lzma_lzma_preset(&Options, Preset) != 0) {
    throw std::invalid_argument("LZMA preset " + std::to_string(Preset) + " is not 0 to 9");
  }
  // lc 3, lp 0, pb 2 (properties byte 0x5D), which every decoder accepts.
  Options.lc = 3;
  Options.lp = 0;
  Options.pb = 2;
  Options.ext_flags = 0;  // no end marker: the header carries the size
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Encoder = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&Encoder, Filters) != LZMA_OK) {
    throw std::runtime_error("the LZMA encoder cannot start");
  }
  const std::unique_ptr<lzma_stream, StreamEnd> Owner(&Encoder);

  std::vector<uint8_t> Stream(LzmaHeaderSize);
  Stream[0] = static_cast<uint8_t>((Options.pb * 5 + Options.lp) * 9 + Options.lc);
  for (size_t Index = 0; Index < 4; Index++) {
    Stream[1 + Index] = static_cast<uint8_t>(Options.dict_size >> (8 * Index));
  }
  const uint64_t Size = Data.size();
  for (size_t Index = 0; Index < 8; Index++) {
    Stream[5 + Index] = static_cast<uint8_t>(Size >> (8 * Index));
  }
  Encoder.next_in = Data.data();
  Encoder.avail_in = Data.size();
  for (;;) {
    const size_t Done = Stream.size();
    const size_t Room = std::max<size_t>(1 << 16, Data.size() / 4);
    Stream.resize(Done + Room);
    Encoder.next_out = Stream.data() + Done;
    Encoder.avail_out = Room;
    const lzma_ret Result = lzma_code(&Encoder, LZMA_FINISH);
    Stream.resize(Done + Room - Encoder.avail_out);
    if (Result == LZMA_STREAM_END) {
      return Stream;
    }
    if (Result != LZMA_OK) {
      throw std::runtime_error("the LZMA encoder failed (liblzma status " + std::to_string(Result) + ")");
    }
  }
}

}  // namespace fv
