#include "fv/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace fv {
namespace {

std::string Escape(const char *Form, unsigned Value) {
  char Text[8];
  (void)std::snprintf(Text, sizeof(Text), Form, Value);
  return Text;
}

// The length of the valid UTF-8 sequence at Text[At] of two bytes or more,
// or 0.
size_t SequenceLength(std::string_view Text, size_t At) {
  const auto Byte = [&](size_t Index) { return static_cast<uint8_t>(Text[Index]); };
  const uint8_t Lead = Byte(At);
  size_t Length = 0;
  uint8_t Low = 0x80;  // the second byte's range, which rules out overlong forms and surrogates
  uint8_t High = 0xBF;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    Low = Lead == 0xE0 ? 0xA0 : 0x80;
    High = Lead == 0xED ? 0x9F : 0xBF;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    Low = Lead == 0xF0 ? 0x90 : 0x80;
    High = Lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (Text.size() - At < Length || Byte(At + 1) < Low || Byte(At + 1) > High) {
    return 0;
  }
  for (size_t Index = 2; Index < Length; Index++) {
    if ((Byte(At + Index) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return Length;
}

std::string Shown(std::string_view Text, bool KeepLines) {
  std::string Out;
  Out.reserve(Text.size());
  size_t At = 0;
  while (At < Text.size()) {
    const auto Byte = static_cast<uint8_t>(Text[At]);
    if (Byte >= 0x20 && Byte < 0x7F) {
      Out += static_cast<char>(Byte);
      At++;
      continue;
    }
    if (Byte < 0x80) {
      if (Byte == '\n' && KeepLines) {
        Out += '\n';
      } else {
        Out += Byte == '\t' ? std::string("\\t")
               : Byte == '\n' ? std::string("\\n")
               : Byte == '\r' ? std::string("\\r")
                              : Escape("\\x%02X", Byte);
      }
      At++;
      continue;
    }
    const size_t Length = SequenceLength(Text, At);
    if (Length == 0) {
      Out += Escape("\\x%02X", Byte);
      At++;
    } else if (Length == 2 && Byte == 0xC2 && static_cast<uint8_t>(Text[At + 1]) < 0xA0) {
      Out += Escape("\\u%04X", static_cast<uint8_t>(Text[At + 1]));
      At += 2;
    } else {
      Out.append(Text.substr(At, Length));
      At += Length;
    }
  }
  return Out;
}

}  // namespace

std::string Printable(std::string_view Text) { return Shown(Text, false); }

std::string PrintableLines(std::string_view Text) { return Shown(Text, true); }

}  // namespace fv
