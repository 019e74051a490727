// Tiny PE32+ driver images built byte by byte, for the loader's and the trap
// layer's tests: .text at RVA 0x1000 holding Code (the entry at its start
// unless told), .data at RVA 0x2000 holding Data, and the base relocations of
// the words Relocations names in .reloc at RVA 0x3000.
#pragma once

#include "loader/pe/NativeImageFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dpdtest {

constexpr uint64_t TinyBase = 0x140000000;
constexpr uint32_t TinyText = 0x1000;
constexpr uint32_t TinyData = 0x2000;

template <typename T>
void Put(std::vector<uint8_t> &Bytes, size_t Offset, T Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
}

struct TinyImage {
  explicit TinyImage(std::vector<uint8_t> Text = {}) : Code(std::move(Text)) {}

  std::vector<uint8_t> Code;          // at most 0x200 bytes
  std::vector<uint8_t> Data;          // at most 0x200 bytes
  std::vector<uint32_t> Relocations;  // RVAs of 64-bit words in one page
  uint64_t Base = TinyBase;
  uint16_t Subsystem = 11;
  uint32_t Entry = 0;  // offset of the entry point in Code
  bool RelocationsStripped = false;

  // A word of Data at Offset holding the address of RVA Target, relocated.
  TinyImage &Pointer(uint32_t Offset, uint32_t Target) {
    if (Data.size() < Offset + 8) {
      Data.resize(Offset + 8);
    }
    Put<uint64_t>(Data, Offset, Base + Target);
    Relocations.push_back(TinyData + Offset);
    return *this;
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> Bytes(0x800, 0);
    Put<uint16_t>(Bytes, 0, 0x5A4D);
    Put<uint32_t>(Bytes, 0x3C, 0x40);
    Put<uint32_t>(Bytes, 0x40, 0x00004550);
    const size_t Coff = 0x44;
    Put<uint16_t>(Bytes, Coff, 0x8664);
    Put<uint16_t>(Bytes, Coff + 2, 3);
    Put<uint16_t>(Bytes, Coff + 16, 240);
    Put<uint16_t>(Bytes, Coff + 18, RelocationsStripped ? 0x23 : 0x22);
    const size_t Optional = Coff + 20;
    Put<uint16_t>(Bytes, Optional, 0x20B);
    Put<uint32_t>(Bytes, Optional + 16, TinyText + Entry);
    Put<uint64_t>(Bytes, Optional + 24, Base);
    Put<uint32_t>(Bytes, Optional + 32, 0x1000);
    Put<uint32_t>(Bytes, Optional + 36, 0x200);
    Put<uint32_t>(Bytes, Optional + 56, 0x4000);
    Put<uint32_t>(Bytes, Optional + 60, 0x200);
    Put<uint16_t>(Bytes, Optional + 68, Subsystem);
    Put<uint32_t>(Bytes, Optional + 108, 16);
    const uint32_t BlockSize = Relocations.empty() ? 0 : (8 + 2 * static_cast<uint32_t>(Relocations.size()) + 3) & ~3u;
    Put<uint32_t>(Bytes, Optional + 112 + 5 * 8, BlockSize == 0 ? 0 : 0x3000);
    Put<uint32_t>(Bytes, Optional + 116 + 5 * 8, BlockSize);
    const struct {
      const char *Name;
      uint32_t Rva, Raw, Flags;
    } Sections[] = {{".text", 0x1000, 0x200, 0x60000020}, {".data", 0x2000, 0x400, 0xC0000040},
                    {".reloc", 0x3000, 0x600, 0x42000040}};
    for (size_t Index = 0; Index < 3; Index++) {
      const size_t At = Optional + 240 + Index * 40;
      std::memcpy(Bytes.data() + At, Sections[Index].Name, std::strlen(Sections[Index].Name));
      Put<uint32_t>(Bytes, At + 8, 0x200);
      Put<uint32_t>(Bytes, At + 12, Sections[Index].Rva);
      Put<uint32_t>(Bytes, At + 16, 0x200);
      Put<uint32_t>(Bytes, At + 20, Sections[Index].Raw);
      Put<uint32_t>(Bytes, At + 36, Sections[Index].Flags);
    }
    std::memcpy(Bytes.data() + 0x200, Code.data(), Code.size());
    if (!Data.empty()) {
      std::memcpy(Bytes.data() + 0x400, Data.data(), Data.size());
    }
    if (BlockSize != 0) {
      const uint32_t Page = Relocations[0] & ~0xFFFu;
      Put<uint32_t>(Bytes, 0x600, Page);
      Put<uint32_t>(Bytes, 0x604, BlockSize);
      for (size_t Index = 0; Index < Relocations.size(); Index++) {
        Put<uint16_t>(Bytes, 0x608 + Index * 2, static_cast<uint16_t>((10 << 12) | (Relocations[Index] - Page)));
      }
    }
    return Bytes;
  }
};

// Image files live as long as the process: their copies stay registered with
// the trap layer.
inline emu::NativeImageFile &KeepNative(std::vector<uint8_t> Bytes, emu::LinkMap Map = {},
                                        const std::string &Name = "tiny.efi") {
  static std::vector<std::unique_ptr<emu::NativeImageFile>> Files;
  Files.push_back(std::make_unique<emu::NativeImageFile>(emu::PeFile(std::move(Bytes), Name), std::move(Map)));
  return *Files.back();
}

}  // namespace dpdtest
