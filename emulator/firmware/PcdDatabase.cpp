#include "firmware/PcdDatabase.h"

#include "Guid/BootScriptTable.h"
#include "Guids.h"
#include "firmware/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

#define CALLER __builtin_return_address(0)

PcdDatabase &Database(Firmware &Fw) { return *Fw.Models().Pcd(); }

size_t SizeOf(PcdType Type) {
  switch (Type) {
    case PcdType::Uint8:
    case PcdType::Boolean:
      return 1;
    case PcdType::Uint16:
      return 2;
    case PcdType::Uint32:
      return 4;
    case PcdType::Uint64:
      return 8;
    case PcdType::Pointer:
      break;
  }
  return 0;
}

// The token a Get names, or a defect: the PI specification leaves the result
// of reading a token the database does not carry, or reading it as another
// type, undefined.
PcdToken *TokenToRead(ServiceCallScope &Scope, const EFI_GUID *Guid, UINTN Number, PcdType Type) {
  if (Guid == nullptr) {
    Scope.Fw().Log().Record(std::string(NameOf(Scope.Id())) + " without a token space");
    return nullptr;
  }
  PcdToken *Token = Database(Scope.Fw()).Find(*Guid, Number);
  if (Token == nullptr) {
    Scope.Fw().Log().Record(std::string(NameOf(Scope.Id())) + " of " + DescribeToken(*Guid, Number) +
                            ", which the PCD database does not carry");
    return nullptr;
  }
  const bool Sized = Type == PcdType::Pointer ? true : Token->Type != PcdType::Pointer && SizeOf(Token->Type) == SizeOf(Type);
  if (!Sized) {
    Scope.Fw().Log().Record(std::string(NameOf(Scope.Id())) + " of " + DescribeToken(*Guid, Number) +
                            ", a token of another type");
    return nullptr;
  }
  return Token;
}

template <Service Id, typename Value, PcdType Type>
Value EFIAPI GetValue(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  ServiceCallScope Scope(Id, CALLER, {AsArgument(Guid), TokenNumber}, Guid);
  PcdToken *Token = TokenToRead(Scope, Guid, TokenNumber, Type);
  const Value Result = Token == nullptr ? Value{0} : static_cast<Value>(Token->Value);
  Scope.Output(Result);
  Scope.Finish(Token == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS);
  return Result;
}

VOID *EFIAPI GetPointer(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  ServiceCallScope Scope(Service::PcdGetPtr, CALLER, {AsArgument(Guid), TokenNumber}, Guid);
  PcdToken *Token = TokenToRead(Scope, Guid, TokenNumber, PcdType::Pointer);
  if (Token == nullptr) {
    Scope.Finish(EFI_NOT_FOUND);
    return nullptr;
  }
  // Every other type is read in place through its value.
  VOID *Datum = Token->Type == PcdType::Pointer ? static_cast<VOID *>(Token->Bytes.data()) : &Token->Value;
  Scope.Output(AsArgument(Datum));
  Scope.Finish(EFI_SUCCESS);
  return Datum;
}

UINTN EFIAPI GetSize(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  ServiceCallScope Scope(Service::PcdGetSize, CALLER, {AsArgument(Guid), TokenNumber}, Guid);
  PcdToken *Token = TokenToRead(Scope, Guid, TokenNumber, PcdType::Pointer);
  const UINTN Size = Token == nullptr ? 0 : Token->Type == PcdType::Pointer ? Token->Bytes.size() : SizeOf(Token->Type);
  Scope.Output(Size);
  Scope.Finish(Token == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS);
  return Size;
}

void RunCallbacks(Firmware &Fw, PcdToken &Token) {
  // Copied: a callback may cancel itself.
  const std::vector<PcdDatabase::Callback> Due = Database(Fw).Callbacks();
  for (const auto &Callback : Due) {
    if (Callback.Token == Token.Number && (!Callback.Space || SameGuid(*Callback.Space, Token.Space))) {
      VOID *Datum = Token.Type == PcdType::Pointer ? static_cast<VOID *>(Token.Bytes.data()) : &Token.Value;
      const UINTN Number = Token.Number;
      ImageCall Call(Fw, reinterpret_cast<const void *>(Callback.Function),
                     [Number] { return "the PCD callback for token " + std::to_string(Number); });
      Callback.Function(&Token.Space, Token.Number, Datum,
                        Token.Type == PcdType::Pointer ? Token.Bytes.size() : SizeOf(Token.Type));
    }
  }
}

template <Service Id, typename Value, PcdType Type>
EFI_STATUS EFIAPI SetToken(CONST EFI_GUID *Guid, UINTN TokenNumber, Value NewValue) {
  ServiceCallScope Scope(Id, CALLER, {AsArgument(Guid), TokenNumber, static_cast<uint64_t>(NewValue)}, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  if (Guid == nullptr) {
    Fw.Log().Record(std::string(NameOf(Id)) + " without a token space");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  PcdToken *Token = Database(Fw).Find(*Guid, TokenNumber);
  if (Token == nullptr) {
    return Scope.Finish(EFI_NOT_FOUND);
  }
  if (Token->Type == PcdType::Pointer || SizeOf(Token->Type) != SizeOf(Type)) {
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  Token->Value = static_cast<uint64_t>(NewValue);
  if constexpr (sizeof(Value) == 8) {
    Fw.Smram().CheckExposure(Token->Value, [&] { return "PCD " + DescribeToken(*Guid, TokenNumber) + " now holds the"; });
  }
  RunCallbacks(Fw, *Token);
  return Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetPointer(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer) {
  ServiceCallScope Scope(Service::PcdSetPtr, CALLER,
                         {AsArgument(Guid), TokenNumber, AsArgument(SizeOfValue), AsArgument(Buffer)}, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  if (Guid == nullptr || SizeOfValue == nullptr || (*SizeOfValue != 0 && Buffer == nullptr)) {
    Fw.Log().Record("PcdSetPtr without a token space, a size or a buffer");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  PcdToken *Token = Database(Fw).Find(*Guid, TokenNumber);
  if (Token == nullptr) {
    return Scope.Finish(EFI_NOT_FOUND);
  }
  if (Token->Type != PcdType::Pointer) {
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  if (*SizeOfValue > Token->MaximumSize) {
    *SizeOfValue = Token->MaximumSize;
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  const auto *Bytes = static_cast<const uint8_t *>(Buffer);
  Token->Bytes.assign(Bytes, Bytes + *SizeOfValue);
  RunCallbacks(Fw, *Token);
  return Scope.Finish(EFI_SUCCESS);
}

VOID EFIAPI SetSku(UINTN SkuId) {
  ServiceCallScope Scope(Service::PcdSetSku, CALLER, {SkuId});
  // One SKU: the database has no other values to switch to.
  if (SkuId != 0) {
    Scope.Fw().Log().Record("PcdSetSku of SKU " + std::to_string(SkuId) + ", which this platform does not have");
  }
  Scope.Finish(EFI_SUCCESS);
}

template <Service Id>
EFI_STATUS EFIAPI ChangeCallback(CONST EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK Function) {
  ServiceCallScope Scope(Id, CALLER, {AsArgument(Guid), CallBackToken, AsArgument(Function)}, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  Firmware &Fw = Scope.Fw();
  if (Function == nullptr) {
    Fw.Log().Record(std::string(NameOf(Id)) + " without a callback function");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  auto &Callbacks = Database(Fw).Callbacks();
  auto Same = [&](const PcdDatabase::Callback &Candidate) {
    const bool SameSpace = Guid == nullptr ? !Candidate.Space : Candidate.Space && SameGuid(*Candidate.Space, *Guid);
    return SameSpace && Candidate.Token == CallBackToken && Candidate.Function == Function;
  };
  if constexpr (Id == Service::PcdCallbackOnSet) {
    PcdDatabase::Callback Entry;
    if (Guid != nullptr) {
      Entry.Space = *Guid;
    }
    Entry.Token = CallBackToken;
    Entry.Function = Function;
    Entry.Owner = Scope.Caller();
    Callbacks.push_back(Entry);
    return Scope.Finish(EFI_SUCCESS);
  } else {
    auto Found = std::find_if(Callbacks.begin(), Callbacks.end(), Same);
    if (Found == Callbacks.end()) {
      return Scope.Finish(EFI_INVALID_PARAMETER);
    }
    Callbacks.erase(Found);
    return Scope.Finish(EFI_SUCCESS);
  }
}

EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *Guid, UINTN *TokenNumber) {
  ServiceCallScope Scope(Service::PcdGetNextToken, CALLER, {AsArgument(Guid), AsArgument(TokenNumber)}, Guid);
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (TokenNumber == nullptr) {
    Scope.Fw().Log().Record("PcdGetNextToken without a place for the token number");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  // Token 0 starts the walk; the tokens of a space come in ascending order.
  std::vector<UINTN> Numbers;
  for (const auto &Token : Database(Scope.Fw()).Tokens()) {
    if (Guid != nullptr && SameGuid(Token.Space, *Guid)) {
      Numbers.push_back(Token.Number);
    }
  }
  std::sort(Numbers.begin(), Numbers.end());
  auto Next = Numbers.begin();
  if (*TokenNumber != 0) {
    Next = std::find(Numbers.begin(), Numbers.end(), *TokenNumber);
    if (Next == Numbers.end()) {
      return Scope.Finish(EFI_NOT_FOUND);
    }
    ++Next;
  }
  if (Next == Numbers.end()) {
    *TokenNumber = 0;
    return Scope.Finish(EFI_NOT_FOUND);
  }
  *TokenNumber = *Next;
  Scope.Output(*Next);
  return Scope.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetNextTokenSpace(CONST EFI_GUID **Guid) {
  ServiceCallScope Scope(Service::PcdGetNextTokenSpace, CALLER, {AsArgument(Guid)});
  if (auto Status = Scope.Injected()) {
    return Scope.Finish(*Status);
  }
  if (Guid == nullptr) {
    Scope.Fw().Log().Record("PcdGetNextTokenSpace without a place for the space");
    return Scope.Finish(EFI_INVALID_PARAMETER);
  }
  std::vector<const EFI_GUID *> Spaces;
  for (const auto &Token : Database(Scope.Fw()).Tokens()) {
    if (std::none_of(Spaces.begin(), Spaces.end(), [&](const EFI_GUID *Seen) { return SameGuid(*Seen, Token.Space); })) {
      Spaces.push_back(&Token.Space);
    }
  }
  auto Next = Spaces.begin();
  if (*Guid != nullptr) {
    Next = std::find_if(Spaces.begin(), Spaces.end(), [&](const EFI_GUID *Seen) { return SameGuid(*Seen, **Guid); });
    if (Next == Spaces.end()) {
      return Scope.Finish(EFI_NOT_FOUND);
    }
    ++Next;
  }
  if (Next == Spaces.end()) {
    *Guid = nullptr;
    return Scope.Finish(EFI_NOT_FOUND);
  }
  *Guid = *Next;
  return Scope.Finish(EFI_SUCCESS);
}

}  // namespace

std::vector<PcdToken> PcdConfig::BootScriptTokens() {
  return {PcdToken{BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN, PcdType::Uint64, 0, {}, 0},
          PcdToken{BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN, PcdType::Uint64, 0, {}, 0}};
}

std::string DescribeToken(const EFI_GUID &Space, UINTN Number) {
  char Text[32];
  (void)std::snprintf(Text, sizeof(Text), "token 0x%llX of ", static_cast<unsigned long long>(Number));
  return Text + DescribeGuid(Space);
}

PcdDatabase::PcdDatabase(Firmware &Fw, PcdConfig Config) : Firmware_(Fw), Tokens_(std::move(Config.Tokens)) {
  for (auto &Token : Tokens_) {
    if (Token.Type == PcdType::Pointer && Token.Bytes.size() > Token.MaximumSize) {
      Token.MaximumSize = Token.Bytes.size();
    }
  }
  Protocol_.SetSku = SetSku;
  Protocol_.Get8 = GetValue<Service::PcdGet8, UINT8, PcdType::Uint8>;
  Protocol_.Get16 = GetValue<Service::PcdGet16, UINT16, PcdType::Uint16>;
  Protocol_.Get32 = GetValue<Service::PcdGet32, UINT32, PcdType::Uint32>;
  Protocol_.Get64 = GetValue<Service::PcdGet64, UINT64, PcdType::Uint64>;
  Protocol_.GetPtr = GetPointer;
  Protocol_.GetBool = GetValue<Service::PcdGetBool, BOOLEAN, PcdType::Boolean>;
  Protocol_.GetSize = GetSize;
  Protocol_.Set8 = SetToken<Service::PcdSet8, UINT8, PcdType::Uint8>;
  Protocol_.Set16 = SetToken<Service::PcdSet16, UINT16, PcdType::Uint16>;
  Protocol_.Set32 = SetToken<Service::PcdSet32, UINT32, PcdType::Uint32>;
  Protocol_.Set64 = SetToken<Service::PcdSet64, UINT64, PcdType::Uint64>;
  Protocol_.SetPtr = SetPointer;
  Protocol_.SetBool = SetToken<Service::PcdSetBool, BOOLEAN, PcdType::Boolean>;
  Protocol_.CallbackOnSet = ChangeCallback<Service::PcdCallbackOnSet>;
  Protocol_.CancelCallback = ChangeCallback<Service::PcdCancelCallback>;
  Protocol_.GetNextToken = GetNextToken;
  Protocol_.GetNextTokenSpace = GetNextTokenSpace;
  if (EFI_ERROR(Fw.Handles().Install(&Handle_, &EFI_PCD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Protocol_,
                                     OutsideImages))) {
    throw std::runtime_error("cannot install EFI_PCD_PROTOCOL");
  }
}

PcdDatabase::~PcdDatabase() { Firmware_.Handles().Uninstall(Handle_, &EFI_PCD_PROTOCOL_GUID, &Protocol_); }

PcdToken *PcdDatabase::Find(const EFI_GUID &Space, UINTN Number) {
  for (auto &Token : Tokens_) {
    if (Token.Number == Number && SameGuid(Token.Space, Space)) {
      return &Token;
    }
  }
  return nullptr;
}

std::optional<uint64_t> PcdDatabase::Value(const EFI_GUID &Space, UINTN Number) const {
  for (const auto &Token : Tokens_) {
    if (Token.Number == Number && SameGuid(Token.Space, Space)) {
      return Token.Value;
    }
  }
  return std::nullopt;
}

void PcdDatabase::SetValue(const EFI_GUID &Space, UINTN Number, uint64_t Value) {
  PcdToken *Token = Find(Space, Number);
  if (Token == nullptr) {
    throw std::invalid_argument("the PCD database does not carry " + DescribeToken(Space, Number));
  }
  Token->Value = Value;
}

}  // namespace emu
