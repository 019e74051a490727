#include "fv/EfiCompression.h"

#include "fv/VolumeReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>

namespace fv {
namespace {

constexpr unsigned CharLenSymbols = 510;  // 256 characters, lengths 3 to 256
constexpr unsigned PositionSymbols = 14;  // bit lengths 0 to 13
constexpr unsigned ExtraSymbols = 19;     // 3 zero-run symbols, lengths 1 to 16
constexpr unsigned MaxCodeLength = 16;
constexpr unsigned MinMatch = 3;
constexpr unsigned MaxMatch = 256;
constexpr unsigned MaxPosition = 8190;    // a distance back of at most 8191

// The bit widths of the counts and of a set's only symbol.
constexpr unsigned ExtraCountBits = 5;
constexpr unsigned CharLenCountBits = 9;
constexpr unsigned PositionCountBits = 4;

// The Extra Set's symbols for the Char&Len code lengths.
constexpr unsigned OneZero = 0;
constexpr unsigned ShortZeroRun = 1;  // and 4 bits: 3 to 18 zeros
constexpr unsigned LongZeroRun = 2;   // and 9 bits: 20 to 531 zeros
constexpr unsigned ShortRunBits = 4;
constexpr unsigned LongRunBits = 9;
constexpr unsigned ShortRunMin = 3;
constexpr unsigned LongRunMin = 20;

uint32_t LittleEndian32(std::span<const uint8_t> Bytes) {
  return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

[[noreturn]] void Refuse(const std::string &What) { throw FormatError("malformed EFI-compressed data: " + What); }

// The bits of the data after the header, most significant bit of each byte
// first. Reading past the compressed size refuses the data.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> Bytes) : Bytes_(Bytes) {}

  uint32_t Read(unsigned Count) {
    if (Count > Bytes_.size() * 8 - Position_) {
      Refuse("it ends inside a block: " + std::to_string(Count) + " more bits wanted at bit " +
             std::to_string(Position_) + " of the " + std::to_string(Bytes_.size() * 8) + " the compressed size gives");
    }
    uint32_t Value = 0;
    for (unsigned Bit = 0; Bit < Count; Bit++, Position_++) {
      Value = (Value << 1) | ((Bytes_[Position_ / 8] >> (7 - Position_ % 8)) & 1);
    }
    return Value;
  }
  uint64_t Position() const { return Position_; }

 private:
  std::span<const uint8_t> Bytes_;
  uint64_t Position_ = 0;
};

// A canonical Huffman code read from its code lengths, or a set's only
// symbol, which takes no bits.
class Decoder {
 public:
  static Decoder Only(unsigned Symbol) {
    Decoder Code;
    Code.Only_ = Symbol;
    return Code;
  }

  // Lengths (0: unused) must make a complete code: every bit string ends
  // in exactly one symbol, so decoding never runs off the table.
  static Decoder FromLengths(std::span<const uint8_t> Lengths, const char *Set) {
    Decoder Code;
    for (uint8_t Length : Lengths) {
      Code.Count_[Length]++;
    }
    uint32_t Room = 1;  // codes of the current length still free
    for (unsigned Length = 1; Length <= MaxCodeLength; Length++) {
      Room <<= 1;
      if (Code.Count_[Length] > Room) {
        Refuse(std::string("the ") + Set + " code lengths ask for more codes of " + std::to_string(Length) +
               " bits than there are");
      }
      Room -= Code.Count_[Length];
    }
    if (Room != 0) {
      Refuse(std::string("the ") + Set + " code lengths leave bit strings that are no code (an incomplete tree)");
    }
    std::array<uint16_t, MaxCodeLength + 2> Next{};
    for (unsigned Length = 1; Length <= MaxCodeLength; Length++) {
      Next[Length + 1] = static_cast<uint16_t>(Next[Length] + Code.Count_[Length]);
    }
    Code.Sorted_.resize(Lengths.size() - Code.Count_[0]);
    for (unsigned Symbol = 0; Symbol < Lengths.size(); Symbol++) {
      if (Lengths[Symbol] != 0) {
        Code.Sorted_[Next[Lengths[Symbol]]++] = static_cast<uint16_t>(Symbol);
      }
    }
    return Code;
  }

  unsigned Decode(BitReader &Bits) const {
    if (Only_) {
      return *Only_;
    }
    // The codes of each length are consecutive numbers, after the longer
    // prefixes of the shorter lengths.
    uint32_t Code = 0;
    uint32_t First = 0;
    uint32_t Index = 0;
    for (unsigned Length = 1; Length <= MaxCodeLength; Length++) {
      Code |= Bits.Read(1);
      if (Code - First < Count_[Length]) {
        return Sorted_[Index + Code - First];
      }
      Index += Count_[Length];
      First = (First + Count_[Length]) << 1;
      Code <<= 1;
    }
    // A complete code ends within 16 bits.
    throw std::logic_error("EFI decompression: a complete code ran past 16 bits");
  }

 private:
  std::optional<unsigned> Only_;
  std::array<uint16_t, MaxCodeLength + 1> Count_{};
  std::vector<uint16_t> Sorted_;
};

// The Extra or Position Set: 3-bit lengths, longer ones in unary.
Decoder ReadShortCode(BitReader &Bits, unsigned Symbols, unsigned CountBits, bool ZeroRunAfterThird,
                      const char *Set) {
  const unsigned Count = Bits.Read(CountBits);
  if (Count == 0) {
    const unsigned Symbol = Bits.Read(CountBits);
    if (Symbol >= Symbols) {
      Refuse(std::string("the ") + Set + " has one symbol, " + std::to_string(Symbol) + ", and only " +
             std::to_string(Symbols) + " exist");
    }
    return Decoder::Only(Symbol);
  }
  if (Count > Symbols) {
    Refuse(std::string("the ") + Set + " gives " + std::to_string(Count) + " code lengths for its " +
           std::to_string(Symbols) + " symbols");
  }
  std::vector<uint8_t> Lengths(Symbols, 0);
  unsigned Index = 0;
  while (Index < Count) {
    unsigned Length = Bits.Read(3);
    if (Length == 7) {
      while (Bits.Read(1) == 1) {
        if (++Length > MaxCodeLength) {
          Refuse(std::string("a code length of the ") + Set + " is longer than 16 bits");
        }
      }
    }
    Lengths[Index++] = static_cast<uint8_t>(Length);
    if (ZeroRunAfterThird && Index == 3) {
      const unsigned Zeros = Bits.Read(2);
      if (Index + Zeros > Count) {
        Refuse(std::string("the ") + Set + "'s zero lengths after its third run past its " + std::to_string(Count) +
               " lengths");
      }
      Index += Zeros;
    }
  }
  return Decoder::FromLengths(Lengths, Set);
}

Decoder ReadCharLenCode(BitReader &Bits, const Decoder &Extra) {
  const unsigned Count = Bits.Read(CharLenCountBits);
  if (Count == 0) {
    const unsigned Symbol = Bits.Read(CharLenCountBits);
    if (Symbol >= CharLenSymbols) {
      Refuse("the Char&Len Set has one symbol, " + std::to_string(Symbol) + ", and only 510 exist");
    }
    return Decoder::Only(Symbol);
  }
  if (Count > CharLenSymbols) {
    Refuse("the Char&Len Set gives " + std::to_string(Count) + " code lengths for its 510 symbols");
  }
  std::vector<uint8_t> Lengths(CharLenSymbols, 0);
  unsigned Index = 0;
  while (Index < Count) {
    const unsigned Symbol = Extra.Decode(Bits);
    if (Symbol > LongZeroRun) {
      Lengths[Index++] = static_cast<uint8_t>(Symbol - 2);
      continue;
    }
    const unsigned Zeros = Symbol == OneZero        ? 1
                           : Symbol == ShortZeroRun ? Bits.Read(ShortRunBits) + ShortRunMin
                                                    : Bits.Read(LongRunBits) + LongRunMin;
    if (Index + Zeros > Count) {
      Refuse("a run of " + std::to_string(Zeros) + " zero Char&Len code lengths at " + std::to_string(Index) +
             " runs past its " + std::to_string(Count) + " lengths");
    }
    Index += Zeros;
  }
  return Decoder::FromLengths(Lengths, "Char&Len Set");
}

}  // namespace

std::vector<uint8_t> EfiDecompress(std::span<const uint8_t> Stream, uint64_t Limit) {
  if (Stream.size() < EfiCompressionHeaderSize) {
    Refuse("its " + std::to_string(Stream.size()) + " bytes are too few for the 8-byte header");
  }
  const uint32_t CompressedSize = LittleEndian32(Stream);
  const uint32_t OriginalSize = LittleEndian32(Stream.subspan(4));
  if (CompressedSize > Stream.size() - EfiCompressionHeaderSize) {
    Refuse("its header gives " + std::to_string(CompressedSize) + " compressed bytes, and " +
           std::to_string(Stream.size() - EfiCompressionHeaderSize) + " follow it");
  }
  if (OriginalSize > Limit) {
    Refuse("it would expand to " + std::to_string(OriginalSize) + " bytes, more than the " + std::to_string(Limit) +
           " allowed");
  }
  BitReader Bits(Stream.subspan(EfiCompressionHeaderSize, CompressedSize));
  std::vector<uint8_t> Out;
  // As the data proves it expands: a few bits can claim megabytes.
  Out.reserve(std::min<size_t>(OriginalSize, size_t{1} << 24));
  unsigned Left = 0;  // characters and pointers left in the block
  Decoder Extra = Decoder::Only(0);
  Decoder CharLen = Decoder::Only(0);
  Decoder Position = Decoder::Only(0);
  while (Out.size() < OriginalSize) {
    if (Left == 0) {
      Left = Bits.Read(16);
      Extra = ReadShortCode(Bits, ExtraSymbols, ExtraCountBits, true, "Extra Set");
      CharLen = ReadCharLenCode(Bits, Extra);
      Position = ReadShortCode(Bits, PositionSymbols, PositionCountBits, false, "Position Set");
      continue;
    }
    Left--;
    const unsigned Symbol = CharLen.Decode(Bits);
    if (Symbol < 256) {
      Out.push_back(static_cast<uint8_t>(Symbol));
      continue;
    }
    const unsigned Length = Symbol - 256 + MinMatch;
    const unsigned Width = Position.Decode(Bits);
    const uint32_t Back = Width <= 1 ? Width : (uint32_t{1} << (Width - 1)) | Bits.Read(Width - 1);
    if (Back >= Out.size()) {
      Refuse("a pointer at output byte " + std::to_string(Out.size()) + " reaches " + std::to_string(Back + 1) +
             " bytes back, before the start");
    }
    if (Length > OriginalSize - Out.size()) {
      Refuse("a string of " + std::to_string(Length) + " bytes at output byte " + std::to_string(Out.size()) +
             " runs past the original size of " + std::to_string(OriginalSize));
    }
    const size_t From = Out.size() - Back - 1;
    for (size_t Index = 0; Index < Length; Index++) {
      Out.push_back(Out[From + Index]);
    }
  }
  return Out;
}

namespace {

class BitWriter {
 public:
  void Put(uint32_t Value, unsigned Count) {
    for (unsigned Bit = Count; Bit > 0; Bit--) {
      Current_ = static_cast<uint8_t>((Current_ << 1) | ((Value >> (Bit - 1)) & 1));
      if (++Filled_ == 8) {
        Bytes_.push_back(Current_);
        Current_ = 0;
        Filled_ = 0;
      }
    }
  }
  // Zero bits to the byte's end.
  std::vector<uint8_t> Finish() {
    if (Filled_ != 0) {
      Put(0, 8 - Filled_);
    }
    return std::move(Bytes_);
  }

 private:
  std::vector<uint8_t> Bytes_;
  uint8_t Current_ = 0;
  unsigned Filled_ = 0;
};

// Code lengths of at most 16 bits for the given frequencies: a Huffman
// tree, the frequencies halved until no code is longer. Unused symbols get
// 0; with fewer than two used symbols the set is written as its only symbol.
std::vector<uint8_t> CodeLengths(std::vector<uint32_t> Frequencies) {
  const size_t Symbols = Frequencies.size();
  std::vector<uint8_t> Lengths(Symbols, 0);
  for (;;) {
    struct Node {
      uint64_t Weight;
      unsigned Index;  // below Symbols: a leaf
    };
    auto Heavier = [](const Node &First, const Node &Second) {
      return First.Weight != Second.Weight ? First.Weight > Second.Weight : First.Index > Second.Index;
    };
    std::priority_queue<Node, std::vector<Node>, decltype(Heavier)> Queue(Heavier);
    std::vector<unsigned> Parent(2 * Symbols, 0);
    for (unsigned Symbol = 0; Symbol < Symbols; Symbol++) {
      if (Frequencies[Symbol] != 0) {
        Queue.push({Frequencies[Symbol], Symbol});
      }
    }
    if (Queue.size() < 2) {
      return Lengths;
    }
    unsigned Next = static_cast<unsigned>(Symbols);
    while (Queue.size() > 1) {
      const Node First = Queue.top();
      Queue.pop();
      const Node Second = Queue.top();
      Queue.pop();
      Parent[First.Index] = Next;
      Parent[Second.Index] = Next;
      Queue.push({First.Weight + Second.Weight, Next++});
    }
    const unsigned Root = Queue.top().Index;
    bool Fits = true;
    for (unsigned Symbol = 0; Symbol < Symbols; Symbol++) {
      if (Frequencies[Symbol] == 0) {
        continue;
      }
      unsigned Depth = 0;
      for (unsigned Node = Symbol; Node != Root; Node = Parent[Node]) {
        Depth++;
      }
      Lengths[Symbol] = static_cast<uint8_t>(std::min<unsigned>(Depth, 255));
      Fits = Fits && Depth <= MaxCodeLength;
    }
    if (Fits) {
      return Lengths;
    }
    for (auto &Frequency : Frequencies) {
      Frequency = Frequency == 0 ? 0 : (Frequency + 1) / 2;
    }
  }
}

struct Code {
  std::vector<uint8_t> Lengths;  // empty: the set's only symbol, Only
  std::vector<uint16_t> Codes;
  unsigned Only = 0;

  void Put(BitWriter &Out, unsigned Symbol) const {
    if (!Lengths.empty()) {
      Out.Put(Codes[Symbol], Lengths[Symbol]);
    }
  }
};

Code MakeCode(const std::vector<uint32_t> &Frequencies) {
  Code Made;
  Made.Lengths = CodeLengths(Frequencies);
  if (std::all_of(Made.Lengths.begin(), Made.Lengths.end(), [](uint8_t Length) { return Length == 0; })) {
    const auto Used = std::find_if(Frequencies.begin(), Frequencies.end(), [](uint32_t Count) { return Count != 0; });
    Made.Only = Used == Frequencies.end() ? 0 : static_cast<unsigned>(Used - Frequencies.begin());
    Made.Lengths.clear();
    return Made;
  }
  // Canonical codes: by length, then by symbol, counting up.
  std::array<uint32_t, MaxCodeLength + 2> Next{};
  std::array<uint32_t, MaxCodeLength + 1> Count{};
  for (uint8_t Length : Made.Lengths) {
    Count[Length]++;
  }
  Count[0] = 0;
  for (unsigned Length = 1; Length <= MaxCodeLength; Length++) {
    Next[Length + 1] = (Next[Length] + Count[Length]) << 1;
  }
  Made.Codes.resize(Made.Lengths.size());
  for (size_t Symbol = 0; Symbol < Made.Lengths.size(); Symbol++) {
    if (const uint8_t Length = Made.Lengths[Symbol]; Length != 0) {
      Made.Codes[Symbol] = static_cast<uint16_t>(Next[Length]++);
    }
  }
  return Made;
}

size_t UsedLengths(const std::vector<uint8_t> &Lengths) {
  size_t Used = Lengths.size();
  while (Used > 0 && Lengths[Used - 1] == 0) {
    Used--;
  }
  return Used;
}

void PutShortLength(BitWriter &Out, unsigned Length) {
  if (Length < 7) {
    Out.Put(Length, 3);
    return;
  }
  Out.Put(7, 3);
  for (unsigned Extra = 7; Extra < Length; Extra++) {
    Out.Put(1, 1);
  }
  Out.Put(0, 1);
}

void PutShortCode(BitWriter &Out, const Code &Set, unsigned CountBits, bool ZeroRunAfterThird) {
  if (Set.Lengths.empty()) {
    Out.Put(0, CountBits);
    Out.Put(Set.Only, CountBits);
    return;
  }
  const size_t Count = UsedLengths(Set.Lengths);
  Out.Put(static_cast<uint32_t>(Count), CountBits);
  for (size_t Index = 0; Index < Count;) {
    PutShortLength(Out, Set.Lengths[Index++]);
    if (ZeroRunAfterThird && Index == 3) {
      unsigned Zeros = 0;
      while (Zeros < 3 && Index + Zeros < Count && Set.Lengths[Index + Zeros] == 0) {
        Zeros++;
      }
      Out.Put(Zeros, 2);
      Index += Zeros;
    }
  }
}

// The Char&Len code lengths as Extra Set symbols, each with its extra bits.
struct ExtraItem {
  unsigned Symbol;
  uint32_t Bits = 0;
  unsigned Width = 0;
};

std::vector<ExtraItem> CharLenItems(const std::vector<uint8_t> &Lengths) {
  std::vector<ExtraItem> Items;
  const size_t Count = UsedLengths(Lengths);
  for (size_t Index = 0; Index < Count;) {
    if (Lengths[Index] != 0) {
      Items.push_back({Lengths[Index++] + 2u});
      continue;
    }
    size_t Zeros = 0;
    while (Index + Zeros < Count && Lengths[Index + Zeros] == 0) {
      Zeros++;
    }
    Index += Zeros;
    if (Zeros == ShortRunMin + 15 + 1) {
      // 19: one zero, then the longest short run.
      Items.push_back({OneZero});
      Zeros--;
    }
    if (Zeros < ShortRunMin) {
      Items.insert(Items.end(), Zeros, ExtraItem{OneZero});
    } else if (Zeros < LongRunMin) {
      Items.push_back({ShortZeroRun, static_cast<uint32_t>(Zeros - ShortRunMin), ShortRunBits});
    } else {
      Items.push_back({LongZeroRun, static_cast<uint32_t>(Zeros - LongRunMin), LongRunBits});
    }
  }
  return Items;
}

// One character (Length 0) or pointer.
struct Token {
  uint16_t Length = 0;
  uint16_t Back = 0;  // the position: distance back less one
  uint8_t Character = 0;
};

unsigned BitLength(uint32_t Value) {
  unsigned Width = 0;
  while (Value != 0) {
    Width++;
    Value >>= 1;
  }
  return Width;
}

void PutBlock(BitWriter &Out, std::span<const Token> Tokens) {
  std::vector<uint32_t> CharLenCounts(CharLenSymbols, 0);
  std::vector<uint32_t> PositionCounts(PositionSymbols, 0);
  for (const Token &Each : Tokens) {
    if (Each.Length == 0) {
      CharLenCounts[Each.Character]++;
    } else {
      CharLenCounts[256 + Each.Length - MinMatch]++;
      PositionCounts[BitLength(Each.Back)]++;
    }
  }
  const Code CharLen = MakeCode(CharLenCounts);
  const Code Position = MakeCode(PositionCounts);
  std::vector<ExtraItem> Items;
  std::vector<uint32_t> ExtraCounts(ExtraSymbols, 0);
  if (!CharLen.Lengths.empty()) {
    Items = CharLenItems(CharLen.Lengths);
    for (const auto &Item : Items) {
      ExtraCounts[Item.Symbol]++;
    }
  }
  const Code Extra = MakeCode(ExtraCounts);

  Out.Put(static_cast<uint32_t>(Tokens.size()), 16);
  PutShortCode(Out, Extra, ExtraCountBits, true);
  if (CharLen.Lengths.empty()) {
    Out.Put(0, CharLenCountBits);
    Out.Put(CharLen.Only, CharLenCountBits);
  } else {
    Out.Put(static_cast<uint32_t>(UsedLengths(CharLen.Lengths)), CharLenCountBits);
    for (const auto &Item : Items) {
      Extra.Put(Out, Item.Symbol);
      Out.Put(Item.Bits, Item.Width);
    }
  }
  PutShortCode(Out, Position, PositionCountBits, false);
  for (const Token &Each : Tokens) {
    if (Each.Length == 0) {
      CharLen.Put(Out, Each.Character);
      continue;
    }
    CharLen.Put(Out, 256 + Each.Length - MinMatch);
    const unsigned Width = BitLength(Each.Back);
    Position.Put(Out, Width);
    if (Width > 1) {
      Out.Put(Each.Back & ((1U << (Width - 1)) - 1), Width - 1);
    }
  }
}

// Greedy LZ77 over hash chains of three-byte strings in the 8 KiB window.
std::vector<Token> FindStrings(std::span<const uint8_t> Data) {
  constexpr unsigned HashBits = 15;
  constexpr unsigned ChainLimit = 128;
  constexpr uint32_t None = UINT32_MAX;
  std::vector<uint32_t> Head(size_t{1} << HashBits, None);
  std::vector<uint32_t> Previous(Data.size(), None);
  auto Hash = [&Data](size_t At) {
    return ((Data[At] << 10) ^ (Data[At + 1] << 5) ^ Data[At + 2]) & ((1U << HashBits) - 1);
  };
  auto Insert = [&](size_t At) {
    if (At + MinMatch <= Data.size()) {
      const unsigned Key = Hash(At);
      Previous[At] = Head[Key];
      Head[Key] = static_cast<uint32_t>(At);
    }
  };
  std::vector<Token> Tokens;
  size_t At = 0;
  while (At < Data.size()) {
    size_t BestLength = 0;
    size_t BestBack = 0;
    if (At + MinMatch <= Data.size()) {
      const size_t Longest = std::min<size_t>(MaxMatch, Data.size() - At);
      unsigned Tried = 0;
      for (uint32_t Candidate = Head[Hash(At)]; Candidate != None && Tried < ChainLimit;
           Candidate = Previous[Candidate], Tried++) {
        const size_t Back = At - static_cast<size_t>(Candidate) - 1;
        if (Back > MaxPosition) {
          break;
        }
        size_t Length = 0;
        while (Length < Longest && Data[static_cast<size_t>(Candidate) + Length] == Data[At + Length]) {
          Length++;
        }
        if (Length > BestLength) {
          BestLength = Length;
          BestBack = Back;
          if (Length == Longest) {
            break;
          }
        }
      }
    }
    if (BestLength >= MinMatch) {
      Tokens.push_back({static_cast<uint16_t>(BestLength), static_cast<uint16_t>(BestBack), 0});
      for (size_t Index = 0; Index < BestLength; Index++) {
        Insert(At + Index);
      }
      At += BestLength;
    } else {
      Tokens.push_back({0, 0, Data[At]});
      Insert(At);
      At++;
    }
  }
  return Tokens;
}

}  // namespace

std::vector<uint8_t> EfiCompress(std::span<const uint8_t> Data) {
  if (Data.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("EFI compression holds less than 4 GiB, not " + std::to_string(Data.size()) + " bytes");
  }
  // Blocks of up to 16,384 characters and pointers, each with codes of its own.
  constexpr size_t BlockTokens = 0x4000;
  const std::vector<Token> Tokens = FindStrings(Data);
  BitWriter Bits;
  for (size_t First = 0; First < Tokens.size(); First += BlockTokens) {
    PutBlock(Bits, std::span(Tokens).subspan(First, std::min(BlockTokens, Tokens.size() - First)));
  }
  std::vector<uint8_t> Body = Bits.Finish();
  Body.push_back(0);  // the terminator
  if (Body.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("the EFI-compressed data would take 4 GiB or more");
  }
  std::vector<uint8_t> Out(EfiCompressionHeaderSize);
  const uint32_t Sizes[2] = {static_cast<uint32_t>(Body.size()), static_cast<uint32_t>(Data.size())};
  for (size_t Index = 0; Index < EfiCompressionHeaderSize; Index++) {
    Out[Index] = static_cast<uint8_t>(Sizes[Index / 4] >> (8 * (Index % 4)));
  }
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

}  // namespace fv
