#include "Sha256.h"

#include <bit>
#include <cstdio>

namespace emu {
namespace {

constexpr uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void Compress(std::array<uint32_t, 8> &State, const uint8_t *Block) {
  uint32_t W[64];
  for (size_t Index = 0; Index < 16; Index++) {
    W[Index] = uint32_t{Block[Index * 4]} << 24 | uint32_t{Block[Index * 4 + 1]} << 16 |
               uint32_t{Block[Index * 4 + 2]} << 8 | uint32_t{Block[Index * 4 + 3]};
  }
  for (int Index = 16; Index < 64; Index++) {
    const uint32_t S0 = std::rotr(W[Index - 15], 7) ^ std::rotr(W[Index - 15], 18) ^ (W[Index - 15] >> 3);
    const uint32_t S1 = std::rotr(W[Index - 2], 17) ^ std::rotr(W[Index - 2], 19) ^ (W[Index - 2] >> 10);
    W[Index] = W[Index - 16] + S0 + W[Index - 7] + S1;
  }
  auto [A, B, C, D, E, F, G, H] = State;
  for (int Index = 0; Index < 64; Index++) {
    const uint32_t S1 = std::rotr(E, 6) ^ std::rotr(E, 11) ^ std::rotr(E, 25);
    const uint32_t Choose = (E & F) ^ (~E & G);
    const uint32_t T1 = H + S1 + Choose + RoundConstants[Index] + W[Index];
    const uint32_t S0 = std::rotr(A, 2) ^ std::rotr(A, 13) ^ std::rotr(A, 22);
    const uint32_t Majority = (A & B) ^ (A & C) ^ (B & C);
    const uint32_t T2 = S0 + Majority;
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  const uint32_t Worked[8] = {A, B, C, D, E, F, G, H};
  for (int Index = 0; Index < 8; Index++) {
    State[Index] += Worked[Index];
  }
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> Data) {
  std::array<uint32_t, 8> State = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t Whole = Data.size() / 64;
  for (size_t Index = 0; Index < Whole; Index++) {
    Compress(State, Data.data() + Index * 64);
  }
  // The tail, the 0x80 marker and the length in bits, in one or two blocks.
  uint8_t Tail[128] = {};
  const size_t Rest = Data.size() % 64;
  for (size_t Index = 0; Index < Rest; Index++) {
    Tail[Index] = Data[Whole * 64 + Index];
  }
  Tail[Rest] = 0x80;
  const size_t TailBlocks = Rest < 56 ? 1 : 2;
  const uint64_t Bits = static_cast<uint64_t>(Data.size()) * 8;
  for (int Index = 0; Index < 8; Index++) {
    Tail[TailBlocks * 64 - 1 - Index] = static_cast<uint8_t>(Bits >> (Index * 8));
  }
  for (size_t Index = 0; Index < TailBlocks; Index++) {
    Compress(State, Tail + Index * 64);
  }
  std::array<uint8_t, 32> Digest{};
  for (int Index = 0; Index < 32; Index++) {
    Digest[Index] = static_cast<uint8_t>(State[Index / 4] >> (24 - (Index % 4) * 8));
  }
  return Digest;
}

std::string Sha256Hex(std::span<const uint8_t> Data) {
  std::string Text;
  for (uint8_t Byte : Sha256(Data)) {
    char Digits[3];
    (void)std::snprintf(Digits, sizeof(Digits), "%02x", Byte);
    Text += Digits;
  }
  return Text;
}

}  // namespace emu
