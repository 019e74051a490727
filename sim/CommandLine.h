// What the tools' command lines share beyond CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <charconv>
#include <string>

namespace dpdsim {

// A whole number from Low to High, or the message that it is not one
// (CLI11's range check alone says "not in range" of a word).
inline CLI::Validator WholeNumber(unsigned Low, unsigned High) {
  return CLI::Validator(
      [Low, High](std::string &Input) -> std::string {
        unsigned Value = 0;
        const auto [End, Error] = std::from_chars(Input.data(), Input.data() + Input.size(), Value);
        const std::string Range = std::to_string(Low) + " to " + std::to_string(High);
        if (Error == std::errc::result_out_of_range) {
          return Input + " is more than " + std::to_string(High) + " (" + Range + ")";
        }
        if (Input.empty() || Error != std::errc() || End != Input.data() + Input.size()) {
          return "\"" + Input + "\" is not a whole number (" + Range + ")";
        }
        if (Value < Low || Value > High) {
          return Input + " is not from " + Range;
        }
        return {};
      },
      "[" + std::to_string(Low) + " - " + std::to_string(High) + "]");
}

}  // namespace dpdsim
