#include "fv/Depex.h"

#include "Pi/PiFirmwareFile.h"
#include "fv/Guid.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace fv {
namespace {

std::vector<std::string> Tokens(const std::string &Text) {
  std::vector<std::string> Found;
  std::string Current;
  for (char Character : Text) {
    if (std::isspace(static_cast<unsigned char>(Character)) || Character == '(' || Character == ')') {
      if (!Current.empty()) {
        Found.push_back(Current);
        Current.clear();
      }
      if (Character == '(' || Character == ')') {
        Found.emplace_back(1, Character);
      }
    } else {
      Current += static_cast<char>(std::toupper(static_cast<unsigned char>(Character)));
    }
  }
  if (!Current.empty()) {
    Found.push_back(Current);
  }
  return Found;
}

// Parentheses and NOTs inside one another. Real expressions nest a few
// levels; the bound keeps the recursive descent far from the stack's end.
constexpr unsigned MaxNesting = 256;

// The text as messages quote it: a long one by its start.
std::string Quoted(const std::string &Text) {
  constexpr size_t Shown = 80;
  return "\"" + (Text.size() <= Shown ? Text : Text.substr(0, Shown) + "...") + "\"";
}

class Compiler {
 public:
  explicit Compiler(const std::string &Text) : Text_(Text), Tokens_(Tokens(Text)) {}

  std::vector<uint8_t> Run() {
    if (Tokens_.empty()) {
      Fail("it is empty");
    }
    if (Tokens_[0] == "BEFORE" || Tokens_[0] == "AFTER") {
      if (Tokens_.size() != 2) {
        Fail(Tokens_[0] + " takes one file GUID and stands alone");
      }
      Code_.push_back(Tokens_[0] == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
      PushGuid(Tokens_[1]);
    } else {
      if (Tokens_[0] == "SOR") {
        Code_.push_back(EFI_DEP_SOR);
        Next_++;
      }
      Expression();
      if (Next_ != Tokens_.size()) {
        Fail(Quoted(Tokens_[Next_]) + " follows a complete expression");
      }
    }
    Code_.push_back(EFI_DEP_END);
    return Code_;
  }

 private:
  [[noreturn]] void Fail(const std::string &Why) const {
    throw std::invalid_argument("dependency expression " + Quoted(Text_) + ": " + Why);
  }
  const std::string *Peek() const { return Next_ < Tokens_.size() ? &Tokens_[Next_] : nullptr; }

  void PushGuid(const std::string &Token) {
    const auto Guid = ParseGuid(Token);
    if (!Guid) {
      Fail(Quoted(Token) + " is neither an operator nor a GUID");
    }
    const auto *Bytes = reinterpret_cast<const uint8_t *>(&*Guid);
    Code_.insert(Code_.end(), Bytes, Bytes + sizeof(EFI_GUID));
  }
  void Expression() {
    Term();
    while (Peek() != nullptr && *Peek() == "OR") {
      Next_++;
      Term();
      Code_.push_back(EFI_DEP_OR);
    }
  }
  void Term() {
    Factor();
    while (Peek() != nullptr && *Peek() == "AND") {
      Next_++;
      Factor();
      Code_.push_back(EFI_DEP_AND);
    }
  }
  void Factor() {
    if (++Depth_ > MaxNesting) {
      Fail("parentheses and NOT nest deeper than " + std::to_string(MaxNesting) + " levels");
    }
    const std::string *Token = Peek();
    if (Token == nullptr) {
      Fail("it ends where an operand belongs");
    }
    Next_++;
    if (*Token == "NOT") {
      Factor();
      Code_.push_back(EFI_DEP_NOT);
    } else if (*Token == "(") {
      Expression();
      if (Peek() == nullptr || *Peek() != ")") {
        Fail("a \"(\" is not closed");
      }
      Next_++;
    } else if (*Token == "TRUE" || *Token == "FALSE") {
      Code_.push_back(*Token == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
    } else if (*Token == "AND" || *Token == "OR" || *Token == ")" || *Token == "BEFORE" || *Token == "AFTER" ||
               *Token == "SOR") {
      Fail(Quoted(*Token) + " stands where an operand belongs");
    } else {
      Code_.push_back(EFI_DEP_PUSH);
      PushGuid(*Token);
    }
    Depth_--;
  }

  std::string Text_;
  std::vector<std::string> Tokens_;
  size_t Next_ = 0;
  unsigned Depth_ = 0;
  std::vector<uint8_t> Code_;
};

// The opcodes written out, checked as the dispatcher evaluates them: each
// operator finds its operands on the stack, and END leaves one value.
class OpcodeReader {
 public:
  explicit OpcodeReader(const std::string &Text) : Text_(Text), Tokens_(Tokens(Text)) {}

  std::vector<uint8_t> Run() {
    size_t Stack = 0;
    for (size_t Index = 0; Index < Tokens_.size(); Index++) {
      const std::string &Token = Tokens_[Index];
      const std::string At = Quoted(Token) + " (opcode " + std::to_string(Index + 1) + ")";
      if (Token == "END") {
        if (Index + 1 != Tokens_.size()) {
          Fail(Quoted(Tokens_[Index + 1]) + " follows END, which ends the expression");
        }
        if (Stack != 1 && !Scheduled_) {
          Fail("END finds " + std::to_string(Stack) + " values on the stack, not one");
        }
        Code_.push_back(EFI_DEP_END);
        return Code_;
      }
      if (Token == "BEFORE" || Token == "AFTER") {
        if (Index != 0 || Tokens_.size() != 3) {
          Fail(At + " takes one file GUID and stands alone: " + Token + " GUID END");
        }
        Code_.push_back(Token == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
        PushGuid(Tokens_[++Index]);
        Scheduled_ = true;
      } else if (Token == "SOR") {
        if (Index != 0) {
          Fail(At + " may only come first");
        }
        Code_.push_back(EFI_DEP_SOR);
      } else if (Token == "PUSH") {
        if (Index + 1 == Tokens_.size()) {
          Fail(At + " ends the text without its GUID");
        }
        Code_.push_back(EFI_DEP_PUSH);
        PushGuid(Tokens_[++Index]);
        Stack++;
      } else if (Token == "TRUE" || Token == "FALSE") {
        Code_.push_back(Token == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
        Stack++;
      } else if (Token == "AND" || Token == "OR" || Token == "NOT") {
        const size_t Operands = Token == "NOT" ? 1 : 2;
        if (Stack < Operands) {
          Fail(At + " needs " + std::to_string(Operands) + " value(s) on the stack and finds " + std::to_string(Stack));
        }
        Code_.push_back(Token == "AND" ? EFI_DEP_AND : Token == "OR" ? EFI_DEP_OR : EFI_DEP_NOT);
        Stack -= Operands - 1;
      } else if (ParseGuid(Token)) {
        Fail(At + ": a GUID follows PUSH, BEFORE or AFTER in the opcodes' form");
      } else {
        Fail(At + " is neither an opcode nor a GUID");
      }
    }
    Fail("the opcodes do not end with END");
  }

 private:
  [[noreturn]] void Fail(const std::string &Why) const {
    throw std::invalid_argument("dependency expression " + Quoted(Text_) + ": " + Why);
  }
  void PushGuid(const std::string &Token) {
    const auto Guid = ParseGuid(Token);
    if (!Guid) {
      Fail(Quoted(Token) + " is not a GUID");
    }
    const auto *Bytes = reinterpret_cast<const uint8_t *>(&*Guid);
    Code_.insert(Code_.end(), Bytes, Bytes + sizeof(EFI_GUID));
  }

  std::string Text_;
  std::vector<std::string> Tokens_;
  bool Scheduled_ = false;  // BEFORE or AFTER: no value on the stack
  std::vector<uint8_t> Code_;
};

}  // namespace

std::vector<uint8_t> CompileDepex(const std::string &Text) {
  const auto Found = Tokens(Text);
  const bool Opcodes = std::any_of(Found.begin(), Found.end(), [](const std::string &Token) {
    return Token == "PUSH" || Token == "END";
  });
  return Opcodes ? OpcodeReader(Text).Run() : Compiler(Text).Run();
}

std::string DescribeDepex(std::span<const uint8_t> Code) {
  static constexpr const char *Names[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  std::string Text;
  size_t Offset = 0;
  while (Offset < Code.size()) {
    const uint8_t Opcode = Code[Offset];
    if (Opcode > EFI_DEP_SOR) {
      return "malformed: opcode " + std::to_string(Opcode) + " at byte " + std::to_string(Offset);
    }
    Text += (Text.empty() ? "" : " ") + std::string(Names[Opcode]);
    Offset++;
    if (Opcode == EFI_DEP_BEFORE || Opcode == EFI_DEP_AFTER || Opcode == EFI_DEP_PUSH) {
      if (Code.size() - Offset < sizeof(EFI_GUID)) {
        return "malformed: " + std::string(Names[Opcode]) + " at byte " + std::to_string(Offset - 1) +
               " lacks its GUID";
      }
      EFI_GUID Guid;
      std::memcpy(&Guid, Code.data() + Offset, sizeof(Guid));
      Text += " " + FormatGuid(Guid);
      Offset += sizeof(EFI_GUID);
    }
    if (Opcode == EFI_DEP_END) {
      if (Offset != Code.size()) {
        return "malformed: " + std::to_string(Code.size() - Offset) + " bytes follow END (" + Text + ")";
      }
      return Text;
    }
  }
  return "malformed: no END (" + Text + ")";
}

}  // namespace fv
