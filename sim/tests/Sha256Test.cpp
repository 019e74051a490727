// The digest the report gives a video table must be the one sha256sum gives
// the file: the FIPS 180-4 examples and messages on each side of the
// padding's block boundaries (55/56 and 119/120 bytes need one more block).
#include "Sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Message(size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Index * 31 + 7);
  }
  return Bytes;
}

TEST(Sha256, MatchesTheStandardExamples) {
  const std::string Abc = "abc";
  EXPECT_EQ(emu::Sha256Hex(std::vector<uint8_t>(Abc.begin(), Abc.end())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(emu::Sha256Hex(std::vector<uint8_t>(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PadsEveryLengthAroundTheBlockBoundaries) {
  struct Case {
    size_t Size;
    const char *Digest;
  };
  const Case Cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879"},
      {55, "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
      {56, "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
      {63, "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
      {64, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
      {65, "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
      {119, "3d610547d68216dedf7435a4fb6260353911f6b3fd3f18805ddb8be285d726fe"},
      {120, "1f80156a804cb7862ad113e8200e9d74499723e7c7854d5f48776d3148e09656"},
      {1000, "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(emu::Sha256Hex(Message(Case.Size)), Case.Digest) << Case.Size << " bytes";
  }
}

}  // namespace
