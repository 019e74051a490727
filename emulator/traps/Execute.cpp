#include "traps/Execute.h"

#include "machine/Machine.h"

#include <cstdio>
#include <cstring>

namespace emu::traps {
namespace {

constexpr uint64_t ArithmeticFlags = 0xCD5;  // CF, PF, AF, ZF, SF, DF, OF

uint64_t *Slot(Registers &State, ZydisRegister Register) {
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, Register)) {
    case ZYDIS_REGISTER_RAX: return &State.Rax;
    case ZYDIS_REGISTER_RCX: return &State.Rcx;
    case ZYDIS_REGISTER_RDX: return &State.Rdx;
    case ZYDIS_REGISTER_RBX: return &State.Rbx;
    case ZYDIS_REGISTER_RSP: return &State.Rsp;
    case ZYDIS_REGISTER_RBP: return &State.Rbp;
    case ZYDIS_REGISTER_RSI: return &State.Rsi;
    case ZYDIS_REGISTER_RDI: return &State.Rdi;
    case ZYDIS_REGISTER_R8: return &State.R8;
    case ZYDIS_REGISTER_R9: return &State.R9;
    case ZYDIS_REGISTER_R10: return &State.R10;
    case ZYDIS_REGISTER_R11: return &State.R11;
    case ZYDIS_REGISTER_R12: return &State.R12;
    case ZYDIS_REGISTER_R13: return &State.R13;
    case ZYDIS_REGISTER_R14: return &State.R14;
    case ZYDIS_REGISTER_R15: return &State.R15;
    default: return nullptr;
  }
}

bool IsHighByte(ZydisRegister Register) {
  return Register == ZYDIS_REGISTER_AH || Register == ZYDIS_REGISTER_CH || Register == ZYDIS_REGISTER_DH ||
         Register == ZYDIS_REGISTER_BH;
}

bool ReadRegister(Registers &State, ZydisRegister Register, uint64_t &Value) {
  const uint64_t *Full = Slot(State, Register);
  if (Full == nullptr) {
    return false;
  }
  const unsigned Bits = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, Register);
  Value = IsHighByte(Register) ? (*Full >> 8) & 0xFF : (Bits == 64 ? *Full : *Full & ((uint64_t{1} << Bits) - 1));
  return true;
}

// As the processor writes a register: a 32-bit result clears the upper half,
// 8- and 16-bit results leave the rest.
bool WriteRegister(Registers &State, ZydisRegister Register, uint64_t Value) {
  uint64_t *Full = Slot(State, Register);
  if (Full == nullptr) {
    return false;
  }
  const unsigned Bits = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, Register);
  if (IsHighByte(Register)) {
    *Full = (*Full & ~uint64_t{0xFF00}) | ((Value & 0xFF) << 8);
  } else if (Bits == 64) {
    *Full = Value;
  } else if (Bits == 32) {
    *Full = Value & 0xFFFFFFFF;
  } else {
    const uint64_t Mask = (uint64_t{1} << Bits) - 1;
    *Full = (*Full & ~Mask) | (Value & Mask);
  }
  return true;
}

uint16_t PortOf(Registers &State, const ZydisDecodedOperand &Operand) {
  if (Operand.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    return static_cast<uint16_t>(Operand.imm.value.u);
  }
  return static_cast<uint16_t>(State.Rdx);
}

ZydisRegisterContext ContextOf(Registers &State) {
  ZydisRegisterContext Context{};
  static constexpr ZydisRegister Wide[] = {
      ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_RBX,
      ZYDIS_REGISTER_RSP, ZYDIS_REGISTER_RBP, ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI,
      ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9,  ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11,
      ZYDIS_REGISTER_R12, ZYDIS_REGISTER_R13, ZYDIS_REGISTER_R14, ZYDIS_REGISTER_R15};
  static constexpr ZydisRegister Narrow[] = {
      ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX,  ZYDIS_REGISTER_EBX,
      ZYDIS_REGISTER_ESP, ZYDIS_REGISTER_EBP, ZYDIS_REGISTER_ESI,  ZYDIS_REGISTER_EDI,
      ZYDIS_REGISTER_R8D, ZYDIS_REGISTER_R9D, ZYDIS_REGISTER_R10D, ZYDIS_REGISTER_R11D,
      ZYDIS_REGISTER_R12D, ZYDIS_REGISTER_R13D, ZYDIS_REGISTER_R14D, ZYDIS_REGISTER_R15D};
  for (size_t Index = 0; Index < 16; Index++) {
    const uint64_t Value = *Slot(State, Wide[Index]);
    Context.values[Wide[Index]] = Value;
    Context.values[Narrow[Index]] = Value & 0xFFFFFFFF;
  }
  Context.values[ZYDIS_REGISTER_RIP] = State.Rip;
  return Context;
}

}  // namespace

Outcome CarryOut(const TrapSite &Site, Registers &State, bool StackSlotMade, std::string &Why) {
  Machine *Board = Machine::Active();
  if (Board == nullptr && Site.Kind != TrapKind::IndirectJump) {
    Why = "no emulated machine is active";
    return Outcome::NotCarriedOut;
  }
  const ZydisDecodedOperand *Operands = Site.Operands;
  switch (Site.Kind) {
    case TrapKind::PortIn: {
      const ZydisRegister Into = Operands[0].reg.value;
      const auto Width = static_cast<uint8_t>(ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, Into) / 8);
      WriteRegister(State, Into, Board->In(PortOf(State, Operands[1]), Width));
      return Outcome::Done;
    }
    case TrapKind::PortOut: {
      const ZydisRegister From = Operands[1].reg.value;
      const auto Width = static_cast<uint8_t>(ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, From) / 8);
      uint64_t Value = 0;
      ReadRegister(State, From, Value);
      Board->Out(PortOf(State, Operands[0]), Width, static_cast<uint32_t>(Value));
      return Outcome::Done;
    }
    case TrapKind::DisableInterrupts:
      Board->DisableInterrupts();
      return Outcome::Done;
    case TrapKind::EnableInterrupts:
      Board->EnableInterrupts();
      return Outcome::Done;
    case TrapKind::PushFlags: {
      // The arithmetic flags and DF are the code's own; IF, IOPL and the
      // other system flags are the machine's (the host's user-mode IF is
      // always 1, its IOPL 0).
      const uint64_t Flags = (State.Rflags & ArithmeticFlags) | Board->ReadFlags();
      const unsigned Width = Site.Instruction.operand_width / 8;
      if (!StackSlotMade) {
        State.Rsp -= Width;
      }
      std::memcpy(reinterpret_cast<void *>(State.Rsp), &Flags, Width);
      return Outcome::Done;
    }
    case TrapKind::PopFlags: {
      // As at CPL 0: every flag the form's width covers is written, IF and
      // IOPL among them; RF, VIF, VIP and VM are not held.
      const unsigned Width = Site.Instruction.operand_width / 8;
      uint64_t Value = 0;
      std::memcpy(&Value, reinterpret_cast<const void *>(State.Rsp), Width);
      State.Rsp += Width;
      const uint64_t Writable = Width == 2 ? 0xFFFF : ~uint64_t{0};
      State.Rflags = (State.Rflags & ~(ArithmeticFlags & Writable)) | (Value & ArithmeticFlags & Writable);
      Board->WriteFlags(Value, Writable);
      return Outcome::Done;
    }
    case TrapKind::Pause:
      Board->Pause();
      return Outcome::Done;
    case TrapKind::ReadTsc: {
      const uint64_t Value = Board->ReadTimeStampCounter();
      State.Rax = Value & 0xFFFFFFFF;
      State.Rdx = Value >> 32;
      return Outcome::Done;
    }
    case TrapKind::IndirectJump: {
      uint64_t Target = 0;
      if (Operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER) {
        ReadRegister(State, Operands[0].reg.value, Target);
      } else {
        const ZydisRegisterContext Context = ContextOf(State);
        uint64_t Address = 0;
        if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&Site.Instruction, &Operands[0], State.Rip, &Context, &Address))) {
          Why = "its target cannot be computed";
          return Outcome::NotCarriedOut;
        }
        std::memcpy(&Target, reinterpret_cast<const void *>(Address), 8);
      }
      State.Rip = Target;
      return Outcome::Jumped;
    }
    case TrapKind::NotCarriedOut:
      break;
  }
  Why = Site.Rule != nullptr ? Site.Rule->Reason : "the emulator does not carry it out";
  return Outcome::NotCarriedOut;
}

Outcome CarryOutMemoryAccess(const ZydisDecodedInstruction &Instruction, const ZydisDecodedOperand *Operands,
                             Registers &State, std::string &Why) {
  Machine *Board = Machine::Active();
  const ZydisDecodedOperand *Memory = nullptr;
  const ZydisDecodedOperand *Other = nullptr;
  for (uint8_t Index = 0; Index < Instruction.operand_count_visible; Index++) {
    if (Operands[Index].type == ZYDIS_OPERAND_TYPE_MEMORY) {
      Memory = &Operands[Index];
    } else {
      Other = &Operands[Index];
    }
  }
  const bool Move = Instruction.mnemonic == ZYDIS_MNEMONIC_MOV || Instruction.mnemonic == ZYDIS_MNEMONIC_MOVZX ||
                    Instruction.mnemonic == ZYDIS_MNEMONIC_MOVSX || Instruction.mnemonic == ZYDIS_MNEMONIC_MOVSXD;
  if (Board == nullptr || Memory == nullptr || Other == nullptr || !Move || Instruction.operand_count_visible != 2 ||
      Memory->mem.segment == ZYDIS_REGISTER_FS || Memory->mem.segment == ZYDIS_REGISTER_GS) {
    Why = Board == nullptr ? "no emulated machine is active" : "it reaches memory it may not and is no plain load or store";
    return Outcome::NotCarriedOut;
  }
  const ZydisRegisterContext Context = ContextOf(State);
  uint64_t Address = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&Instruction, Memory, State.Rip, &Context, &Address))) {
    Why = "its address cannot be computed";
    return Outcome::NotCarriedOut;
  }
  const auto Width = static_cast<uint8_t>(Memory->size / 8);
  if (!Board->InWindow(Address, Width)) {
    char Text[96];
    (void)std::snprintf(Text, sizeof(Text), "it reaches 0x%llX, which no register window of the board covers",
                  static_cast<unsigned long long>(Address));
    Why = Text;
    return Outcome::NotCarriedOut;
  }
  if (Memory == &Operands[0]) {
    uint64_t Value = 0;
    if (Other->type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      Value = Other->imm.value.u;
    } else if (!ReadRegister(State, Other->reg.value, Value)) {
      Why = "its source register is not a general register";
      return Outcome::NotCarriedOut;
    }
    Board->Store(Address, Width, Value);
    return Outcome::Done;
  }
  uint64_t Value = Board->Load(Address, Width);
  if (Instruction.mnemonic == ZYDIS_MNEMONIC_MOVSX || Instruction.mnemonic == ZYDIS_MNEMONIC_MOVSXD) {
    const unsigned Shift = 64 - Width * 8;
    Value = static_cast<uint64_t>(static_cast<int64_t>(Value << Shift) >> Shift);
  }
  if (!WriteRegister(State, Other->reg.value, Value)) {
    Why = "its destination is not a general register";
    return Outcome::NotCarriedOut;
  }
  return Outcome::Done;
}

}  // namespace emu::traps
