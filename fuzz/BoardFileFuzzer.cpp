// Board files as text chosen by the fuzzer, starting from the example boards:
// whatever the text, the reader refuses it with an InputError naming the
// file or reads a board; nothing else may escape it.
#include "BoardFile.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char *>(Data), Size);
  try {
    const dpdsim::BoardFile Board = dpdsim::ParseBoardText(Text, "/fuzz/board.toml");
    if (Board.Images.empty() || Board.Name.empty()) {
      __builtin_trap();  // a board that read without an image or a name
    }
  } catch (const dpdsim::InputError &Error) {
    if (std::string_view(Error.what()).substr(0, 16) != "/fuzz/board.toml") {
      __builtin_trap();  // a refusal that does not name the file
    }
  }
  return 0;
}
