#include "fv/Ffs.h"

#include "fv/Numbers.h"

#include <array>

namespace fv {
namespace {

// Exponents of the eight alignments of the three FFS_ATTRIB_DATA_ALIGNMENT
// bits: 1 byte to 64 KiB, or 128 KiB to 16 MiB with FFS_ATTRIB_DATA_ALIGNMENT_2.
constexpr std::array<uint32_t, 8> LowerAlignments = {0, 4, 7, 9, 10, 12, 15, 16};
constexpr std::array<uint32_t, 8> UpperAlignments = {17, 18, 19, 20, 21, 22, 23, 24};

}  // namespace

uint8_t Sum8(std::span<const uint8_t> Bytes) {
  uint8_t Sum = 0;
  for (uint8_t Byte : Bytes) {
    Sum = static_cast<uint8_t>(Sum + Byte);
  }
  return Sum;
}

uint16_t Sum16(std::span<const uint8_t> Bytes) {
  uint16_t Sum = 0;
  for (size_t Index = 0; Index + 1 < Bytes.size(); Index += 2) {
    Sum = static_cast<uint16_t>(Sum + (Bytes[Index] | (Bytes[Index + 1] << 8)));
  }
  return Sum;
}

uint32_t ReadSize24(const UINT8 (&Size)[3]) { return Size[0] | (Size[1] << 8) | (Size[2] << 16); }

void WriteSize24(UINT8 (&Size)[3], uint32_t Value) {
  Size[0] = static_cast<UINT8>(Value);
  Size[1] = static_cast<UINT8>(Value >> 8);
  Size[2] = static_cast<UINT8>(Value >> 16);
}

uint32_t DataAlignmentExponent(EFI_FFS_FILE_ATTRIBUTES Attributes) {
  const size_t Index = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? UpperAlignments[Index] : LowerAlignments[Index];
}

std::optional<EFI_FFS_FILE_ATTRIBUTES> DataAlignmentAttributes(uint64_t Bytes) {
  for (size_t Index = 0; Index < LowerAlignments.size(); Index++) {
    if (Bytes == uint64_t{1} << LowerAlignments[Index]) {
      return static_cast<EFI_FFS_FILE_ATTRIBUTES>(Index << 3);
    }
    if (Bytes == uint64_t{1} << UpperAlignments[Index]) {
      return static_cast<EFI_FFS_FILE_ATTRIBUTES>((Index << 3) | FFS_ATTRIB_DATA_ALIGNMENT_2);
    }
  }
  return std::nullopt;
}

bool HasSections(EFI_FV_FILETYPE Type) {
  return Type >= EFI_FV_FILETYPE_FREEFORM && Type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

std::string FileTypeName(EFI_FV_FILETYPE Type) {
  static constexpr const char *Names[] = {
      "ALL",   "RAW", "FREEFORM", "SECURITY_CORE",         "PEI_CORE",        "DXE_CORE", "PEIM",          "DRIVER",
      "COMBINED_PEIM_DRIVER", "APPLICATION", "MM", "FIRMWARE_VOLUME_IMAGE", "COMBINED_MM_DXE", "MM_CORE",
      "MM_STANDALONE", "MM_CORE_STANDALONE"};
  if (Type < std::size(Names)) {
    return Names[Type];
  }
  if (Type == EFI_FV_FILETYPE_FFS_PAD) {
    return "FFS_PAD";
  }
  if (Type >= EFI_FV_FILETYPE_OEM_MIN && Type <= EFI_FV_FILETYPE_OEM_MAX) {
    return "OEM_" + Hex(Type, 2);
  }
  if (Type >= EFI_FV_FILETYPE_DEBUG_MIN && Type <= EFI_FV_FILETYPE_DEBUG_MAX) {
    return "DEBUG_" + Hex(Type, 2);
  }
  if (Type >= EFI_FV_FILETYPE_FFS_MIN) {
    return "FFS_" + Hex(Type, 2);
  }
  return Hex(Type, 2);
}

std::string SectionTypeName(EFI_SECTION_TYPE Type) {
  switch (Type) {
    case EFI_SECTION_COMPRESSION: return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED: return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE: return "DISPOSABLE";
    case EFI_SECTION_PE32: return "PE32";
    case EFI_SECTION_PIC: return "PIC";
    case EFI_SECTION_TE: return "TE";
    case EFI_SECTION_DXE_DEPEX: return "DXE_DEPEX";
    case EFI_SECTION_VERSION: return "VERSION";
    case EFI_SECTION_USER_INTERFACE: return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16: return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW: return "RAW";
    case EFI_SECTION_PEI_DEPEX: return "PEI_DEPEX";
    case EFI_SECTION_MM_DEPEX: return "MM_DEPEX";
    default: return Hex(Type, 2);
  }
}

}  // namespace fv
