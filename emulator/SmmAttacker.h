// Code outside SMM attacking the driver's SMM half, as a board's attacks
// say (firmware/SmmAttack.h). It acts while SMM code runs: as each SMM entry
// point begins, before each service call SMM code makes outside SMRAM, and
// at each read SMM code makes outside SMRAM (each read finding the fields
// flipped from what the one before found, as another processor racing it). When the outermost entry point
// ends it puts back whatever it wrote that is still as it left it, so that
// code outside SMM, the driver's DXE load and the judge among it, sees the
// boot's own state between entry points: only SMM is attacked.
#pragma once

#include "firmware/SmmAttack.h"
#include "firmware/SmmBoundary.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

class EmulatedBoot;

class SmmAttacker : public SmmBoundaryListener {
 public:
  SmmAttacker(EmulatedBoot &Boot, std::vector<SmmAttack> Attacks);
  ~SmmAttacker() override;
  SmmAttacker(const SmmAttacker &) = delete;
  SmmAttacker &operator=(const SmmAttacker &) = delete;

  void EntryPointBegins() override;
  void OutermostEntryPointEnds() override;
  void CallOut() override;
  void OutsideRead(uint64_t Address, uint32_t Size) override;

  // The address a target names now; none while there is nothing there (the
  // SMM copy before an SMM load made it).
  std::optional<uint64_t> Resolve(SmmAttack::Target Where);

 private:
  // Bytes the attacker overwrote, with what they held and what it wrote.
  struct Rewritten {
    enum class Kind : uint8_t { Token, Memory } Where = Kind::Memory;
    uint64_t Address = 0;  // the token number, or the memory's address
    std::vector<uint8_t> Before;
    std::vector<uint8_t> After;
  };
  void Act(SmmAttack::Moment When);
  void PutBack();  // what it wrote and is still as it left it
  void Apply(const SmmAttack &Attack, uint64_t Address);
  void SetToken(uint64_t Token, uint64_t Value);
  void Write(uint64_t Address, const void *Bytes, size_t Size);
  uint64_t Victim(ImageNumber Owner, uint64_t &Block);

  EmulatedBoot &Boot_;
  std::vector<SmmAttack> Attacks_;
  std::vector<Rewritten> Rewrites_;
  bool Acting_ = false;
  bool Raced_ = false;  // the last read found the fields rewritten
  uint64_t OtherImagesBlock_ = 0;
  uint64_t SmmCoresBlock_ = 0;
  uint64_t OwnPage_ = 0;
};

}  // namespace emu
