// The SMRAM bytes that pointers kept outside SMRAM name, watched while SMM
// code runs. Code outside SMM can set such a pointer (a PCD token, a field
// of the boot-script record in ACPI NVS) to any address; SMM code that
// writes through it into SMRAM is a confused deputy. The boot-script
// contract names three: the record at token 0x30000 when it lies in SMRAM,
// the table its ScriptBase names when that lies in SMRAM, and the address
// in token 0x30001 unless it is an SMM pool block of an image, the genuine
// SMM copy.
#pragma once

#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Firmware;

class SmramWriteWatch {
 public:
  explicit SmramWriteWatch(Firmware &Fw);  // takes the snapshot
  // Records a defect for each watched range whose bytes changed, naming the
  // image that ran and what it ran as.
  void Check(ImageNumber Writer, const std::string &What);

 private:
  struct Watched {
    uint64_t Address;
    std::string Through;  // the pointer outside SMRAM that names it
    std::vector<uint8_t> Before;
  };
  void Watch(uint64_t Address, uint64_t Length, const std::string &Through);
  void Unwatch(uint64_t Address, uint64_t Length);

  Firmware &Firmware_;
  std::vector<Watched> Ranges_;
};

}  // namespace emu
