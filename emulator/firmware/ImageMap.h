// Where the loaded images lie: the image an address belongs to, the image a
// service call is charged to (the one its return address lies in), and the
// images' names for reports.
#pragma once

#include "firmware/ServiceTrace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace emu {

class ImageMap {
 public:
  struct Range {
    ImageNumber Image = OutsideImages;
    uint64_t Base = 0;
    uint64_t Size = 0;
    std::string Name;
    bool Smram = false;   // loaded into SMRAM by the SMM dispatcher
    bool Native = false;  // the firmware image run natively: its code in SMM is stepped
    bool Contains(uint64_t Address) const { return Address >= Base && Address < Base + Size; }
  };

  // Name is "image #N" when none is given.
  void Add(ImageNumber Image, uint64_t Base, uint64_t Size, std::string Name = {});
  // No call is charged to the image from here on; its name stays known.
  void Remove(ImageNumber Image);
  // The firmware has unloaded the image: its code and data are out of bounds
  // to every pointer the platform keeps. Returns its name.
  const std::string &Unload(ImageNumber Image, uint64_t Base, uint64_t Size);
  void MarkSmram(ImageNumber Image);
  void MarkNative(ImageNumber Image);

  ImageNumber At(uint64_t Address) const;
  // A native image's indirect jump out of its code, from From with
  // ReturnAddress on the stack: the service it reaches is charged to that
  // image, as the call it replaces would have been (the host image is built
  // without such tail calls; the firmware image is not).
  void NoteTailCall(uint64_t ReturnAddress, uint64_t From) { TailCall_ = {ReturnAddress, At(From)}; }
  // The image a service call with this return address comes from.
  ImageNumber CallerOf(uint64_t ReturnAddress);

  std::string Name(ImageNumber Image) const;  // "DisplayPolicyDxe#1", "the platform"
  // An instruction's place, for findings: "OnSmmReadyToLock+0x4A of
  // DisplayPolicyDxe#2 (RVA 0x1C3A)"; the platform says how images name
  // their code (the address in hex until it does).
  void SetCodeNames(std::function<std::string(uint64_t)> Name) { CodeNames_ = std::move(Name); }
  std::string DescribeCode(uint64_t Address) const;
  std::string NameAt(uint64_t Code) const;    // of the image, loaded or gone, that holds Code
  const std::vector<Range> &Loaded() const { return Loaded_; }
  const std::vector<Range> &Unloaded() const { return Unloaded_; }
  bool InUnloaded(uint64_t Address) const;
  // A loaded image's own words point into [Start, End): memory it keeps for
  // the rest of the boot.
  bool HeldByLoaded(uint64_t Start, uint64_t End) const;

 private:
  std::vector<Range> Loaded_;
  std::vector<Range> Removed_;   // no longer charged calls
  std::vector<Range> Unloaded_;  // out of bounds to every held pointer
  std::pair<uint64_t, ImageNumber> TailCall_{0, OutsideImages};  // the last tail call, until a service takes it
  std::function<std::string(uint64_t)> CodeNames_;
};

}  // namespace emu
