// What a native image's code does that the host processor must not do for
// it, found by decoding the code before the image runs: every instruction
// reached from the entry point, from an address the code takes (a routine
// handed to the firmware as a notify function or a protocol operation) and
// from a code address a base relocation names (a routine's pointer kept in
// data), by recursive descent, so that read-only data merged into the code
// section is never taken for code. Only an instruction the decode has found
// as code, with no byte the code also reads as data and none shared with
// another instruction, is ever rewritten; an image whose code breaks that is
// refused with the address that does.
#pragma once

#include "traps/InstructionPolicy.h"

#include <Zydis/Zydis.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu::traps {

struct TrapSite {
  uint32_t Rva = 0;
  uint8_t Length = 0;
  TrapKind Kind = TrapKind::NotCarriedOut;
  bool Rewritten = false;  // its first byte is INT3 in every copy: it would not fault by itself
  const InstructionRule *Rule = nullptr;
  ZydisDecodedInstruction Instruction{};
  ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT]{};
};

// A routine of straight-line code ending in RET that holds instructions the
// layer carries out (the firmware image's instruction layer is made of them):
// its direct callers are sent to a copy in which each such instruction calls
// the layer without a signal.
struct FastRoutine {
  uint32_t Rva = 0;
  std::vector<uint32_t> Instructions;  // RVAs, in order, the RET last
  std::vector<uint32_t> Callers;       // RVAs of the CALL rel32 / JMP rel32 that reach it
};

struct ExecutableRange {
  uint32_t Start = 0;
  uint32_t End = 0;
};

struct CodeScan {
  std::vector<TrapSite> Sites;  // found before the image runs, by RVA
  std::map<uint32_t, TrapSite> Discovered;  // found while it runs
  std::vector<FastRoutine> Routines;
  std::vector<std::pair<uint32_t, uint8_t>> Instructions;  // (RVA, length) of every instruction first found, by RVA
  // Why the code cannot be rewritten soundly ("RVA 0x1004: ..."); empty when it can.
  std::string Refusal;

  const TrapSite *SiteAt(uint32_t Rva) const;
  bool IsInstructionStart(uint32_t Rva) const;
  // Code the image reaches while it runs that the decode had not found (an
  // indirect jump's target): decoded from Rva as code that runs. Gives the
  // RVAs of the sites added to Discovered, or nothing and the reason in
  // Conflict when that code overlaps other code or data.
  std::vector<uint32_t> Discover(uint32_t Rva, std::string &Conflict);

  // The decode's own state, kept for Discover.
  std::span<const uint8_t> Image;
  std::vector<ExecutableRange> Executable;
  std::vector<uint8_t> State;  // per byte: not code, an instruction's first byte, or a later one
  std::vector<uint8_t> Data;   // per byte: read by the code as data
  // Per byte: an address the code takes or a word holds; no instruction of a
  // routine found from one may cover another but at its start.
  std::vector<uint8_t> Taken;
};

// Image: the image laid out at its RVAs. Code: the ranges that hold code and
// nothing else, when the link map gives them; each is decoded from start to
// end. Without them the code is found by recursive descent from the entry
// point, from the addresses the code takes and from Pointers (RVAs of code
// that words of the image hold). Never throws: bytes that do not decode end
// the path that reached them; a conflict is in Refusal.
CodeScan ScanCode(std::span<const uint8_t> Image, const std::vector<ExecutableRange> &Executable, uint32_t Entry,
                  const std::vector<ExecutableRange> &Code = {}, const std::vector<uint32_t> &Pointers = {});

// "pushfq", "in al, dx", for findings.
std::string InstructionText(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands,
                            uint64_t Address);
bool DecodeAt(const uint8_t *Bytes, size_t Available, ZydisDecodedInstruction &Instruction,
              ZydisDecodedOperand *Operands);

}  // namespace emu::traps
