#include "Crc32.h"

#include <array>

namespace emu {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Index = 0; Index < 256; Index++) {
    uint32_t Value = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
    }
    Table[Index] = Value;
  }
  return Table;
}

constexpr auto Table = MakeTable();

}  // namespace

uint32_t Crc32(const void *Data, size_t Size) {
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  uint32_t Value = 0xFFFFFFFFU;
  for (size_t Index = 0; Index < Size; Index++) {
    Value = Table[(Value ^ Bytes[Index]) & 0xFF] ^ (Value >> 8);
  }
  return Value ^ 0xFFFFFFFFU;
}

}  // namespace emu
