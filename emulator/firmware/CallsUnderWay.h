// The calls under way, innermost last: service calls (by their index in the
// trace), the firmware's calls into images' code with what it handed over,
// and the SMM entries; and whose code runs now.
#pragma once

#include "Uefi/UefiSpec.h"
#include "firmware/ServiceTrace.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// The processor state the firmware hands an image with each call into its
// code, and expects back whenever control returns to the firmware: the
// interrupt flag and the PCI configuration address (port 0xCF8), which every
// agent on the processor shares.
struct ProcessorState {
  bool InterruptsEnabled = true;
  uint32_t ConfigAddress = 0;
};

// What code running in SMM is: an SMM load's entry point, which runs while
// boot services are there and may use them, or code the SMM core dispatches
// (an SMM notification, an SMI handler, the platform's own SMM code), which
// may call nothing outside SMRAM.
enum class SmmContext : uint8_t { ImageEntry, Dispatch };

class CallsUnderWay {
 public:
  CallsUnderWay() { HandOvers_.reserve(8); }  // calls into images nest a few deep

  void BeginService(size_t Index) { Services_.push_back(Index); }
  void EndService() { Services_.pop_back(); }
  bool InService() const { return !Services_.empty(); }
  size_t InnermostService() const { return Services_.back(); }
  size_t ServiceDepth() const { return Services_.size(); }

  // Code runs in SMM only inside an SmmEntry.
  bool InSmm() const { return !SmmContexts_.empty(); }
  SmmContext InnermostSmmContext() const { return SmmContexts_.back(); }
  void EnterSmm(SmmContext Context) { SmmContexts_.push_back(Context); }
  void LeaveSmm() { SmmContexts_.pop_back(); }

  // What a call into an image's code found as it began.
  struct HandOver {
    ImageNumber Image = OutsideImages;
    std::function<std::string()> What;  // "the notify function of event #3"
    EFI_TPL Tpl = TPL_APPLICATION;
    std::optional<ProcessorState> Processor;
    bool WasImageCode = false;
  };
  void EnterImage(HandOver Entry);
  HandOver LeaveImage();
  const HandOver *InnermostImageCall() const { return HandOvers_.empty() ? nullptr : &HandOvers_.back(); }

  // How the firmware reads the board's processor; without it (a firmware on
  // its own) no processor state is checked.
  void SetProcessor(std::function<ProcessorState()> Read) { ReadProcessor_ = std::move(Read); }
  bool ReadsProcessor() const { return static_cast<bool>(ReadProcessor_); }
  ProcessorState ReadProcessor() const { return ReadProcessor_(); }

  // Whose code runs now, as a watchdog on another thread samples it: an
  // image's (inside an ImageCall and not in a service it called), else the
  // platform's; and how many times that has changed, so that two samples
  // tell code that keeps calling services from code stuck in one place.
  struct CodeSample {
    bool InImageCall = false;  // an image's code has been called and has not returned
    bool ImageCode = false;
    uint64_t Changes = 0;
  };
  CodeSample Sample() const {
    return {ImageCalls_.load(std::memory_order_relaxed) != 0, ImageCode_.load(std::memory_order_relaxed),
            CodeChanges_.load(std::memory_order_relaxed)};
  }
  bool ImageCode() const { return ImageCode_.load(std::memory_order_relaxed); }
  void SetImageCode(bool Running) {
    ImageCode_.store(Running, std::memory_order_relaxed);
    CodeChanges_.store(CodeChanges_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

 private:
  std::vector<size_t> Services_;
  std::vector<SmmContext> SmmContexts_;
  std::vector<HandOver> HandOvers_;
  std::atomic<bool> ImageCode_{false};
  std::atomic<uint64_t> CodeChanges_{0};
  std::atomic<uint32_t> ImageCalls_{0};
  std::function<ProcessorState()> ReadProcessor_;
};

inline void CallsUnderWay::EnterImage(HandOver Entry) {
  HandOvers_.push_back(std::move(Entry));
  ImageCalls_.store(static_cast<uint32_t>(HandOvers_.size()), std::memory_order_relaxed);
}

inline CallsUnderWay::HandOver CallsUnderWay::LeaveImage() {
  HandOver Entry = std::move(HandOvers_.back());
  HandOvers_.pop_back();
  ImageCalls_.store(static_cast<uint32_t>(HandOvers_.size()), std::memory_order_relaxed);
  return Entry;
}

}  // namespace emu
