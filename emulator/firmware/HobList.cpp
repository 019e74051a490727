#include "firmware/HobList.h"

#include <cstring>

namespace emu {

HobList::HobList(EFI_BOOT_MODE BootMode) {
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff.BootMode = BootMode;
  EFI_HOB_CPU Cpu{};
  Cpu.Header = {EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), 0};
  Cpu.SizeOfMemorySpace = 39;
  Cpu.SizeOfIoSpace = 16;
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

  const size_t Bytes = sizeof(Handoff) + sizeof(Cpu) + sizeof(End);
  Storage_.resize(Bytes / sizeof(uint64_t));
  auto *At = reinterpret_cast<uint8_t *>(Storage_.data());
  const uint64_t Base = reinterpret_cast<uint64_t>(At);
  Handoff.EfiEndOfHobList = Base + sizeof(Handoff) + sizeof(Cpu);
  std::memcpy(At, &Handoff, sizeof(Handoff));
  std::memcpy(At + sizeof(Handoff), &Cpu, sizeof(Cpu));
  std::memcpy(At + sizeof(Handoff) + sizeof(Cpu), &End, sizeof(End));
}

}  // namespace emu
