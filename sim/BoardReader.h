// What the board file reader's parts share: the reader of one file, whose
// every error names the file, the line and the key, and the readers of the
// lists a board holds (BoardLists.cpp).
#pragma once

#include "BoardFile.h"
#include "Names.h"
#include "VideoTable.h"
#include "fv/Guid.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace dpdsim {

// Names a node's type for the "expected ..., got ..." messages. The default case takes what is
// left of TOML's value types: date, time and date-time.
inline std::string TypeName(const toml::node &Node) {
  switch (Node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

// The comma is added once Text holds something, so a single word stands alone and no words give an
// empty string.
inline std::string Join(std::span<const std::string_view> Words) {
  std::string Text;
  for (std::string_view Word : Words) {
    Text += (Text.empty() ? "" : ", ") + std::string(Word);
  }
  return Text;
}

// Reads one board file; every error names the file, the line and the key.
class Reader {
 public:
  explicit Reader(std::string Path) : Path_(std::move(Path)) {}

  // Throws InputError with a message such as "my.toml:14: volumes.image: the path is empty". A
  // line of 0 means the node has no known position and is left out, as is an empty Key. Being
  // noreturn, it lets callers use a pointer or optional right after testing it, without an else.
  [[noreturn]] void Fail(const toml::source_region &Where, const std::string &Key, const std::string &What) const {
    std::string Place = Path_;
    if (Where.begin.line != 0) {
      Place += ":" + std::to_string(Where.begin.line);
    }
    throw InputError(Place + ": " + (Key.empty() ? "" : Key + ": ") + What);
  }

  // Refuses every key of Table that Allowed does not name.
  void OnlyKeys(const toml::table &Table, const std::string &Section,
                std::initializer_list<std::string_view> Allowed) const {
    // Lets callers write the keys in braces. The span refers to the list's own storage, which
    // lives until the call is over.
    OnlyKeys(Table, Section, std::span(Allowed.begin(), Allowed.end()));
  }

  void OnlyKeys(const toml::table &Table, const std::string &Section, std::span<const std::string_view> Allowed) const {
    // Stops at the first unknown key. toml++ keeps a table sorted by key, so with several unknown
    // keys the first by name is reported, not the first in the file.
    for (auto &&[Key, Node] : Table) {
      if (std::find(Allowed.begin(), Allowed.end(), Key.str()) != Allowed.end()) {
        continue;
      }
      // An empty Section stands for the top level: the key is shown bare and the message says what
      // a board file takes, instead of a bracketed section.
      const std::string Dotted = Section.empty() ? std::string(Key.str()) : Section + "." + std::string(Key.str());
      Fail(Key.source(), "",
           "unknown key '" + Dotted + "'; " + (Section.empty() ? "a board file" : "[" + Section + "]") +
               " takes " + Join(Allowed));
    }
  }

  // Both bounds are inclusive. TOML integers are signed 64-bit, so a Max above INT64_MAX has no
  // further effect.
  uint64_t Unsigned(const toml::node &Node, const std::string &Key, uint64_t Min, uint64_t Max,
                    const std::string &Expect) const {
    // as_integer does not convert: 24.0 or "24" yields null and is refused by type.
    const auto *Value = Node.as_integer();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected " + Expect + ", got " + TypeName(Node));
    }
    const int64_t Number = Value->get();
    // The sign is tested before the casts, because -1 cast to uint64_t becomes the largest value
    // and would pass any Min.
    if (Number < 0 || static_cast<uint64_t>(Number) < Min || static_cast<uint64_t>(Number) > Max) {
      Fail(Node.source(), Key, std::to_string(Number) + " is out of range: expected " + Expect);
    }
    return static_cast<uint64_t>(Number);
  }

  bool Boolean(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_boolean();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected true or false, got " + TypeName(Node));
    }
    return Value->get();
  }

  std::string String(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_string();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected a string, got " + TypeName(Node));
    }
    return Value->get();
  }

  const toml::table &Table(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_table();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected a table, got " + TypeName(Node));
    }
    return *Value;
  }

  const toml::array &Array(const toml::node &Node, const std::string &Key) const {
    const auto *Value = Node.as_array();
    if (Value == nullptr) {
      Fail(Node.source(), Key, "expected an array, got " + TypeName(Node));
    }
    return *Value;
  }

  // Stores the parsed length in Out and returns the text as the file wrote it. Out is left
  // untouched when the text is refused, since Fail throws first.
  std::string Duration(const toml::node &Node, const std::string &Key, emu::Femtoseconds Max, emu::Femtoseconds &Out) const {
    std::string Text = String(Node, Key);
    std::string Why;
    const auto Value = ParseDuration(Text, &Why, Max);
    if (!Value) {
      Fail(Node.source(), Key,
           "\"" + Text + "\" is not a duration here: " + Why +
               " (a duration is a number, a space and fs, ps, ns, us, ms or s, such as \"700 ns\")");
    }
    Out = *Value;
    return Text;
  }

  EFI_STATUS Status(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    const auto Value = ParseStatus(Text);
    if (!Value) {
      Fail(Node.source(), Key, "\"" + Text + "\" is not an EFI_STATUS name (such as EFI_OUT_OF_RESOURCES)");
    }
    return *Value;
  }

  EFI_MEMORY_TYPE MemoryType(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    const auto Value = ParseMemoryType(Text);
    if (!Value) {
      Fail(Node.source(), Key, "\"" + Text + "\" is not an EFI_MEMORY_TYPE name (such as EfiBootServicesCode)");
    }
    return *Value;
  }

  EFI_GUID Guid(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    // The two symbolic names are tried before the parser, which is meant for the digit form.
    if (Text == "VIDEO_TABLE_FILE_A_GUID") {
      return VIDEO_TABLE_FILE_A_GUID;
    }
    if (Text == "VIDEO_TABLE_FILE_B_GUID") {
      return VIDEO_TABLE_FILE_B_GUID;
    }
    const auto Value = fv::ParseGuid(Text);
    if (!Value) {
      Fail(Node.source(), Key,
           "\"" + Text + "\" is not a GUID (8-4-4-4-12 hexadecimal digits, or VIDEO_TABLE_FILE_A_GUID or "
                         "VIDEO_TABLE_FILE_B_GUID)");
    }
    return *Value;
  }

  // A path in the board file, taken from the board file's folder.
  std::string PathValue(const toml::node &Node, const std::string &Key) const {
    const std::string Text = String(Node, Key);
    // An empty path joined to the board file's folder would name the folder itself, so it is
    // caught before the join.
    if (Text.empty()) {
      Fail(Node.source(), Key, "the path is empty");
    }
    const std::filesystem::path Given(Text);
    // For boards/x.toml, "../fw/a.fv" becomes "fw/a.fv". The work is done on the text alone: no
    // link is followed and no file has to exist. An absolute path is returned as written.
    return Given.is_absolute() ? Text : (std::filesystem::path(Path_).parent_path() / Given).lexically_normal().string();
  }

  // Has the same form as the place in Fail's messages, so a later message about a volume can point
  // at its table in the same way.
  std::string Origin(const toml::node &Node) const {
    return Path_ + (Node.source().begin.line != 0 ? ":" + std::to_string(Node.source().begin.line) : "");
  }

  // The reference lives as long as the reader.
  const std::string &Path() const { return Path_; }

 private:
  std::string Path_;
};

// The lists: the volumes, the images, the fault plan, the attacks on SMM and
// the phases, each
// checked against what the board has read before it.
void ReadVolumes(const Reader &R, const toml::array &Array, BoardFile &Board);
void ReadImages(const Reader &R, const toml::array &Array, BoardFile &Board);
void ReadFaults(const Reader &R, const toml::array &Array, BoardFile &Board);
void ReadAttacks(const Reader &R, const toml::array &Array, BoardFile &Board);
void ReadPhases(const Reader &R, const toml::array &Array, BoardFile &Board);

}  // namespace dpdsim
