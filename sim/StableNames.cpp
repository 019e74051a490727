#include "StableNames.h"

#include <cctype>
#include <set>

namespace dpdsim {
namespace {

// The fields that hold a host address as a number.
const std::set<std::string> &AddressFields() {
  static const std::set<std::string> Fields = {"address", "handle", "script_base", "buffer", "token"};
  return Fields;
}

void Walk(Json &Value, const emu::AddressNames &Names) {
  if (Value.is_string()) {
    Value = StableText(Value.get<std::string>(), Names);
    return;
  }
  if (Value.is_array()) {
    for (auto &Each : Value) {
      Walk(Each, Names);
    }
    return;
  }
  if (!Value.is_object()) {
    return;
  }
  for (auto &[Key, Each] : Value.items()) {
    if (Each.is_number_unsigned() && AddressFields().count(Key) != 0) {
      if (const auto Name = Names.Address(Each.get<uint64_t>())) {
        Each = *Name;
      }
    } else {
      Walk(Each, Names);
    }
  }
}

}  // namespace

std::string StableText(const std::string &Text, const emu::AddressNames &Names) {
  std::string Result;
  size_t At = 0;
  while (At < Text.size()) {
    const size_t Start = Text.find("0x", At);
    if (Start == std::string::npos) {
      break;
    }
    size_t End = Start + 2;
    while (End < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[End])) != 0) {
      End++;
    }
    // A number that could be no 64-bit address is left as it is.
    const size_t Digits = End - Start - 2;
    std::optional<std::string> Name;
    if (Digits >= 1 && Digits <= 16) {
      Name = Names.Address(std::stoull(Text.substr(Start + 2, Digits), nullptr, 16));
    }
    Result.append(Text, At, Start - At);
    Result += Name ? *Name : Text.substr(Start, End - Start);
    At = End;
  }
  Result.append(Text, At, std::string::npos);
  return Result;
}

void MakeStable(Json &Report, const emu::AddressNames &Names) { Walk(Report, Names); }

}  // namespace dpdsim
