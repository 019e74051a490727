#include "fv/Guid.h"

#include "fv/Numbers.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace fv {

std::optional<EFI_GUID> ParseGuid(std::string_view Text) {
  static constexpr std::array<size_t, 5> Lengths = {8, 4, 4, 4, 12};
  std::array<uint64_t, 5> Groups{};
  size_t Position = 0;
  for (size_t Group = 0; Group < Lengths.size(); Group++) {
    if (Group != 0) {
      if (Position >= Text.size() || Text[Position] != '-') {
        return std::nullopt;
      }
      Position++;
    }
    if (Text.size() - Position < Lengths[Group]) {
      return std::nullopt;
    }
    auto Value = ParseHexDigits(Text.substr(Position, Lengths[Group]));
    if (!Value) {
      return std::nullopt;
    }
    Groups[Group] = *Value;
    Position += Lengths[Group];
  }
  if (Position != Text.size()) {
    return std::nullopt;
  }
  EFI_GUID Guid{};
  Guid.Data1 = static_cast<UINT32>(Groups[0]);
  Guid.Data2 = static_cast<UINT16>(Groups[1]);
  Guid.Data3 = static_cast<UINT16>(Groups[2]);
  Guid.Data4[0] = static_cast<UINT8>(Groups[3] >> 8);
  Guid.Data4[1] = static_cast<UINT8>(Groups[3]);
  for (int Index = 0; Index < 6; Index++) {
    Guid.Data4[2 + Index] = static_cast<UINT8>(Groups[4] >> (8 * (5 - Index)));
  }
  return Guid;
}

std::string FormatGuid(const EFI_GUID &Guid) {
  char Text[37];
  (void)std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second) {
  // Two 8-byte halves: loads the compiler keeps inline, where a memcmp call
  // would go through the sanitizer's interceptor on every lookup.
  uint64_t A[2];
  uint64_t B[2];
  std::memcpy(A, &First, sizeof(A));
  std::memcpy(B, &Second, sizeof(B));
  return A[0] == B[0] && A[1] == B[1];
}

}  // namespace fv
