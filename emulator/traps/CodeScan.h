// What a native image's code does that the host processor must not do for
// it, found by decoding the code before the image runs: every instruction
// reached from the entry point or from an address the code takes (a routine
// handed to the firmware as a notify function or a protocol operation), by
// recursive descent, so that read-only data merged into the code section is
// never taken for code.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu::traps {

enum class TrapKind : uint8_t {
  PortIn,             // IN, from an immediate port or DX: faults in user mode
  PortOut,            // OUT
  DisableInterrupts,  // CLI: faults
  EnableInterrupts,   // STI: faults
  PushFlags,          // PUSHFQ: does not fault, rewritten
  Pause,              // PAUSE: does not fault, rewritten
  ReadTsc,            // RDTSC: does not fault, rewritten
  IndirectJump,       // JMP through a register or memory: a tail call may leave the image, rewritten
  NotCarriedOut,      // an instruction the layer does not carry out: a finding when it runs
};

struct TrapSite {
  uint32_t Rva = 0;
  uint8_t Length = 0;
  TrapKind Kind = TrapKind::NotCarriedOut;
  bool Rewritten = false;  // its first byte is INT3 in every copy: it would not fault by itself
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

struct CodeScan {
  std::vector<TrapSite> Sites;  // by RVA
  std::vector<FastRoutine> Routines;
  std::vector<std::pair<uint32_t, uint8_t>> Instructions;  // (RVA, length) of every instruction found, by RVA
  const TrapSite *SiteAt(uint32_t Rva) const;
};

struct ExecutableRange {
  uint32_t Start = 0;
  uint32_t End = 0;
};

// Image: the image laid out at its RVAs. Code: the ranges that hold code and
// nothing else, when the link map gives them; each is decoded from start to
// end. Without them the code is found by recursive descent from the entry
// point and from the addresses the code takes that decode as code. Never
// throws: bytes that do not decode end the path that reached them.
CodeScan ScanCode(std::span<const uint8_t> Image, const std::vector<ExecutableRange> &Executable, uint32_t Entry,
                  const std::vector<ExecutableRange> &Code = {});

// "pushfq", "in al, dx", for findings.
std::string InstructionText(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands,
                            uint64_t Address);
bool DecodeAt(const uint8_t *Bytes, size_t Available, ZydisDecodedInstruction &Instruction,
              ZydisDecodedOperand *Operands);

}  // namespace emu::traps
