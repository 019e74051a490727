// The platform configuration database behind EFI_PCD_PROTOCOL: the tokens a
// board's firmware was built with, each named by a token space GUID and a
// number, with its datum type, shared by every image of the boot. A token the
// database does not carry is answered as a PCD driver answers it: a Set fails
// with EFI_NOT_FOUND; a Get, whose result the PI specification leaves
// undefined (real firmware answers an arbitrary value), answers 0 and is a
// defect.
#pragma once

#include "Protocol/Pcd.h"
#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class Firmware;

enum class PcdType { Uint8, Uint16, Uint32, Uint64, Boolean, Pointer };

struct PcdToken {
  EFI_GUID Space{};
  UINTN Number = 0;
  PcdType Type = PcdType::Uint64;
  uint64_t Value = 0;            // every type but Pointer
  std::vector<uint8_t> Bytes;    // Pointer: the current value
  size_t MaximumSize = 0;        // Pointer: the room the database has for it
};

struct PcdConfig {
  // By default the two 64-bit tokens that share the boot-script record, 0
  // until an image sets them.
  std::vector<PcdToken> Tokens = BootScriptTokens();
  static std::vector<PcdToken> BootScriptTokens();
};

class PcdDatabase {
 public:
  PcdDatabase(Firmware &Fw, PcdConfig Config);
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  EFI_PCD_PROTOCOL *Interface() { return &Protocol_; }
  EFI_HANDLE Handle() const { return Handle_; }

  PcdToken *Find(const EFI_GUID &Space, UINTN Number);
  const std::vector<PcdToken> &Tokens() const { return Tokens_; }
  // The platform's own access, outside any call.
  std::optional<uint64_t> Value(const EFI_GUID &Space, UINTN Number) const;
  void SetValue(const EFI_GUID &Space, UINTN Number, uint64_t Value);

  struct Callback {
    std::optional<EFI_GUID> Space;
    UINTN Token = 0;
    EFI_PCD_PROTOCOL_CALLBACK Function = nullptr;
    ImageNumber Owner = OutsideImages;
  };
  std::vector<Callback> &Callbacks() { return Callbacks_; }

 private:
  Firmware &Firmware_;
  std::vector<PcdToken> Tokens_;
  std::vector<Callback> Callbacks_;
  EFI_PCD_PROTOCOL Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
};

std::string DescribeToken(const EFI_GUID &Space, UINTN Number);

}  // namespace emu
