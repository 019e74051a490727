// A PE32+ driver image loaded as firmware loads it, to run natively: each
// copy has its sections at their RVAs with their own protections and the
// base relocations applied for where it lies. Before the first copy the code
// is decoded once (traps/CodeScan): what would not fault by itself is
// rewritten to trap, and the instruction layer's routines get copies that
// reach the trap layer without a signal.
#pragma once

#include "loader/DriverImage.h"
#include "loader/pe/ImageLayout.h"
#include "loader/pe/LinkMap.h"
#include "loader/pe/PeFile.h"
#include "traps/TrapHandler.h"

#include <mutex>
#include <vector>

namespace emu {

class NativeImageFile;


class NativeCopy : public ImageCopy {
 public:
  explicit NativeCopy(NativeImageFile &File);
  ~NativeCopy() override;
  NativeCopy(const NativeCopy &) = delete;
  NativeCopy &operator=(const NativeCopy &) = delete;

  void ResetModuleState() override;
  void Rewrite(const std::vector<uint32_t> &Rvas);

 private:
  void WriteFastRoutines(uint8_t *Stubs);
  void Protect();

  NativeImageFile &File_;
  uint64_t Mapped_ = 0;  // the image and its rewritten routines after it
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> InitialState_;  // writable sections, relocated
};

class NativeImageFile : public DriverImage {
 public:
  // The symbols come from the link map beside the file (the same name ending
  // in .map), when there is one.
  NativeImageFile(PeFile File, LinkMap Map);
  static std::unique_ptr<NativeImageFile> Open(const std::string &Path);

  const PeFile &Pe() const { return Pe_; }
  const LinkMap &Map() const { return Map_; }
  const traps::NativeCode &Code() const { return Code_; }
  traps::NativeCode &CodeForCopies() { return Code_; }
  const std::vector<uint8_t> &Layout() const { return Layout_; }  // the image at its RVAs, before relocation
  // Bytes the rewritten routines take after the image.
  uint64_t FastRoutineBytes() const;

  const std::string &Name() const override { return Pe_.Name(); }
  std::span<const uint8_t> FileBytes() const override { return Pe_.Bytes(); }
  std::unique_ptr<ImageCopy> Acquire() override;
  void Release(std::unique_ptr<ImageCopy> Copy) override;
  uint64_t EntryPoint() const override { return Pe_.EntryPoint(); }
  std::optional<ImageSymbol> FindSymbol(std::string_view Name) const override { return Map_.Find(Name); }
  std::optional<ImageSymbol> SymbolAt(uint64_t Offset) const override { return Map_.At(Offset); }
  bool Native() const override { return true; }
  std::optional<EFI_MEMORY_TYPE> CodeType() const override;
  std::optional<EFI_MEMORY_TYPE> DataType() const override;

 private:
  friend class NativeCopy;
  PeFile Pe_;
  LinkMap Map_;
  std::vector<uint8_t> Layout_;
  traps::NativeCode Code_;
  std::mutex Lock_;
  // Every copy, in use or free, for sites found later; before Free_, so that
  // the free copies it outlives can leave it.
  std::vector<NativeCopy *> Live_;
  std::vector<std::unique_ptr<ImageCopy>> Free_;
};

}  // namespace emu
