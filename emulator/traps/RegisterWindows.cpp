#include "traps/RegisterWindows.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace emu::traps {
namespace {

// Whether every mapping of the process that overlaps the range is without
// access, and together they cover it: the AddressSanitizer runtime keeps its
// shadow gap so, below 4 GiB as well.
bool ReservedAlready(uint64_t Base, uint64_t Size) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  uint64_t Covered = 0;
  while (std::getline(Maps, Line)) {
    // "start-end perms ...", both addresses in hex.
    char *Rest = nullptr;
    const uint64_t Start = std::strtoull(Line.c_str(), &Rest, 16);
    if (*Rest != '-') {
      continue;
    }
    const uint64_t End = std::strtoull(Rest + 1, &Rest, 16);
    if (*Rest != ' ' || std::strlen(Rest) < 4) {
      continue;
    }
    if (End <= Base || Start >= Base + Size) {
      continue;
    }
    if (std::string(Rest + 1, 3) != "---") {
      return false;
    }
    Covered += std::min<uint64_t>(End, Base + Size) - std::max<uint64_t>(Start, Base);
  }
  return Covered == Size;
}

}  // namespace

void ReserveRegisterWindows(const Machine &Board) {
  static std::mutex Lock;
  static std::vector<std::pair<uint64_t, uint64_t>> Reserved;
  std::lock_guard Guard(Lock);
  for (const auto &Window : Board.Windows()) {
    bool Known = false;
    for (const auto &[Base, Size] : Reserved) {
      Known = Known || (Window.Base >= Base && Window.Base + Window.Size <= Base + Size);
    }
    if (Known) {
      continue;
    }
    void *Mapping = mmap(reinterpret_cast<void *>(Window.Base), Window.Size, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (Mapping == MAP_FAILED || Mapping != reinterpret_cast<void *>(Window.Base)) {
      if (Mapping != MAP_FAILED) {
        munmap(Mapping, Window.Size);
      }
      if (!ReservedAlready(Window.Base, Window.Size)) {
        char Text[160];
        (void)std::snprintf(Text, sizeof(Text), "the %.*s at 0x%llX cannot be reserved in this process for native images",
                      static_cast<int>(Window.Name.size()), Window.Name.data(), static_cast<unsigned long long>(Window.Base));
        throw std::runtime_error(Text);
      }
    }
    Reserved.emplace_back(Window.Base, Window.Size);
  }
}

}  // namespace emu::traps
