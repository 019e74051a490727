// The boundary between SMRAM and the rest of memory, as an image's code in
// SMM crosses it. Every load and store that code makes while it runs in SMM
// comes here: the host image's through the load and store hooks its build
// puts before each access (as its register windows come through the
// instruction hooks), a native image's through single-stepping its code
// (SmmStepper). Held to three rules, each broken one a defect:
//
// - SMRAM ownership. A write into SMRAM lands in the writer's own image, in
//   SMM pool the writer allocated, or in a genuine SMM copy: a block an SMM
//   load allocated itself and published from SMM. A read of SMRAM another
//   image or the SMM core owns through a pointer code outside SMM handed
//   over (a service's answer, a word read outside SMRAM) is one too. The
//   defect names the address, the block's owner, the instruction and where
//   the pointer came from.
// - Double fetch. A byte of memory outside SMRAM that the firmware handed
//   out (pool or pages, whoever asked) read twice within one SMM entry
//   point: code outside SMM may change it between the reads. The firmware's
//   own tables, which SMM code trusts while it may call them at all, are not
//   such memory.
// - Writes outside SMRAM go only into memory the writer allocated itself
//   (docs/Integration.md names them); anything else is a defect.
//
// The entry point's stack counts as SMRAM, as the SMM core's stack is.
#pragma once

#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

class Firmware;
struct Allocation;

// Told of the moments SMM code is open to code outside SMM (SmmAttacker).
class SmmBoundaryListener {
 public:
  virtual ~SmmBoundaryListener() = default;
  // The firmware calls an image's code in SMM.
  virtual void EntryPointBegins() = 0;
  virtual void OutermostEntryPointEnds() = 0;
  // An image's code in SMM calls a service outside SMRAM; before it acts.
  virtual void CallOut() = 0;
  // An image's code in SMM has read memory outside SMRAM the firmware
  // handed out.
  virtual void OutsideRead(uint64_t Address, uint32_t Size) = 0;
};

class SmmBoundary {
 public:
  explicit SmmBoundary(Firmware &Fw) : Firmware_(Fw) { Entries_.reserve(4); }
  SmmBoundary(const SmmBoundary &) = delete;
  SmmBoundary &operator=(const SmmBoundary &) = delete;

  // An SMM entry point begins and ends (SmmEntry); Frame lies on its stack.
  void Enter(const void *Frame);
  void Leave();

  // One access of code at Place: Size bytes at Address, with the stack
  // pointer at that moment (anything between it and the outermost entry
  // point's frame is the SMM stack).
  void Access(uint64_t Address, uint32_t Size, bool Write, uint64_t Place, uint64_t StackPointer);

  // A value code outside SMM handed SMM code: the output of service call
  // number Call of the trace.
  void NoteServiceOutput(uint64_t Value, size_t Call);
  // A block its allocator published from SMM (an SMM configuration table, a
  // PCD value), or that the platform made as an earlier SMM load did.
  void NoteGenuineCopy(uint64_t Block);
  bool IsGenuineCopy(uint64_t Block) const;
  void Listen(SmmBoundaryListener *Listener) { Listener_ = Listener; }
  void NoteCallOut() {
    if (Listener_ != nullptr) {
      Listener_->CallOut();
    }
  }
  // The firmware calls into an image's code in SMM: one of its SMM entry
  // points begins.
  void NoteImageEntry() {
    if (Listener_ != nullptr && !Entries_.empty()) {
      Listener_->EntryPointBegins();
    }
  }

  // The boundary of the innermost SMM entry point on this thread; NULL
  // outside SMM.
  static SmmBoundary *Active();

 private:
  struct Read {
    uint64_t Address;
    uint32_t Size;
    uint64_t Place;
  };
  // A value from outside SMM that may be a pointer into SMRAM.
  struct Origin {
    uint64_t Value;
    uint64_t Where;  // the word's address, or the service call's number
    uint64_t Place;  // the instruction that read the word; 0 for a service's output
  };
  struct EntryPoint {
    std::vector<Read> Reads;
    std::vector<std::pair<uint64_t, uint64_t>> Reported;  // (place, place or address) already recorded
  };

  void SmramAccess(EntryPoint &Entry, uint64_t Address, uint32_t Size, bool Write, uint64_t Place, ImageNumber Image);
  void OutsideAccess(EntryPoint &Entry, uint64_t Address, uint32_t Size, bool Write, uint64_t Place,
                     ImageNumber Image);
  bool FirstTime(EntryPoint &Entry, uint64_t First, uint64_t Second);
  std::string OwnerOf(uint64_t Address, const Allocation *Block) const;
  void NoteOrigin(const Origin &Found);
  std::string OriginOf(uint64_t Address) const;
  std::string What() const;  // the entry point, as the firmware named the call into it

  Firmware &Firmware_;
  std::vector<EntryPoint> Entries_;
  // Kept for the boot: SMM code keeps what it was handed in its state and
  // uses it in a later entry point.
  std::vector<Origin> Origins_;
  std::vector<uint64_t> GenuineCopies_;
  uint64_t StackTop_ = 0;
  SmmBoundary *Outer_ = nullptr;  // the boundary that was active before the outermost entry
  SmmBoundaryListener *Listener_ = nullptr;
};

}  // namespace emu
