// One emulated boot: a board (machine and firmware) and the images loaded on
// it. Constructing a platform makes it the active one for the driver's
// instruction hooks and service calls; destroying it ends the boot.
#pragma once

#include "Board.h"
#include "LoadedImage.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareVolumeProtocol.h"
#include "firmware/PointerRegistryModel.h"
#include "machine/EmbeddedController.h"
#include "machine/Machine.h"
#include "machine/PciBus.h"
#include "machine/PmTimer.h"
#include "machine/Pch.h"
#include "machine/SidebandWindow.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace emu {

class SmmAttacker;

// Where the dispatcher found an image: a file of one of the platform's
// firmware volumes.
struct ImageSource {
  EFI_HANDLE Volume = nullptr;  // one of FirmwareVolumeHandles()
  EFI_GUID File{};
};

struct ImageOptions {
  // None: the types the image's subsystem gives it (a host image, which has
  // none: boot-services code and data).
  std::optional<EFI_MEMORY_TYPE> CodeType = std::nullopt;
  std::optional<EFI_MEMORY_TYPE> DataType = std::nullopt;
  // With a source the image's device handle is the volume's, its file path
  // the firmware file node, and its loaded-image device path the volume's
  // path followed by that node. Without one the image comes from nothing the
  // platform models: both paths are the end node alone, and the device
  // handle is NULL.
  std::optional<ImageSource> Source = std::nullopt;
  // Loaded into SMRAM by the SMM dispatcher, as a combined SMM/DXE driver is
  // a second time: its code and module state count as SMRAM, and its entry
  // runs in SMM.
  bool Smm = false;
};

class EmulatedBoot {
 public:
  explicit EmulatedBoot(BoardConfig Board = {});
  ~EmulatedBoot();
  EmulatedBoot(const EmulatedBoot &) = delete;
  EmulatedBoot &operator=(const EmulatedBoot &) = delete;

  const BoardConfig &Board() const { return Board_; }
  emu::Firmware &Firmware() { return Firmware_; }
  emu::Machine &Machine() { return Machine_; }
  PciBus &Pci() { return Pci_; }
  emu::Pch &Pch() { return Pch_; }
  emu::PmTimer &PmTimer() { return PmTimer_; }
  EFI_SYSTEM_TABLE *SystemTable() { return Firmware_.System().Table(); }
  EFI_BOOT_SERVICES *BootServices() { return Firmware_.System().BootServices(); }
  ServiceTrace &Trace() { return Firmware_.Trace(); }
  FaultPlan &Faults() { return Firmware_.Faults(); }

  // Loads a fresh copy of an image: a new image handle carrying the
  // loaded-image protocol and the loaded-image device path, module state as
  // in the file. A source that is not one of the platform's volumes throws
  // std::invalid_argument.
  LoadedImage &LoadImage(DriverImage &File = SelectedDriverImage(), ImageOptions Options = {});
  // Calls the image's entry point as the DXE dispatcher does. An image whose
  // entry returns an error is unloaded: its loaded-image protocol and device
  // path go, and whatever it left pointing into itself is reported as a
  // defect.
  EFI_STATUS StartImage(LoadedImage &Image);
  LoadedImage &Image(ImageNumber Number);
  const std::vector<std::unique_ptr<LoadedImage>> &Images() const { return Images_; }

  // The platform locking SMM, in its two steps: the DXE SMM ready-to-lock
  // protocol installed outside SMM on a new handle, then the SMM ready-to-lock
  // protocol installed inside SMM, once. A board without SMM has only the
  // first. On a board whose lock order is SmmFirst the platform's own
  // notification of the first, registered before any image's, takes the
  // second step before the images' notifications run.
  void InstallDxeSmmReadyToLock();
  void InstallSmmReadyToLock();
  void LockSmm();
  bool SmmReadyToLockInstalled() const { return SmmReadyToLock_; }
  // Another driver's protocols arriving: the pointer registry outside SMM,
  // the SMM variable protocol inside SMM (on a new SMM handle each time, so
  // every installation runs the SMM notifications).
  PointerRegistryModel &InstallPointerRegistry() { return Firmware_.InstallPointerRegistry(); }
  void InstallSmmVariable();
  // The operating system's loader ending boot services.
  void ExitBootServices() { Firmware_.ExitBootServices(); }

  // Names a phase of the boot from here on, for traces and reports.
  void MarkPhase(std::string Name);
  const std::vector<std::pair<uint64_t, std::string>> &Phases() const { return Phases_; }  // (stamp, name)

  // Publishes a firmware volume as the DXE core does each one it finds: a
  // handle of its own with the firmware-volume protocol over the image. The
  // image is checked here, once; a malformed one throws fv::FormatError.
  FirmwareVolumeProtocol &AddFirmwareVolume(std::vector<uint8_t> Image, FirmwareVolumeOptions Options = {});
  FirmwareVolumeProtocol &AddFirmwareVolume(std::shared_ptr<const fv::FirmwareVolume> Checked,
                                            FirmwareVolumeOptions Options = {});
  // A configuration table that an earlier image or the platform published
  // before any image of this boot ran (a TSC frequency table, say). The
  // platform keeps the contents for the whole boot.
  void AddConfigurationTable(const EFI_GUID &Guid, const std::vector<uint8_t> &Contents);
  std::vector<EFI_HANDLE> FirmwareVolumeHandles() const;  // in the order the volumes were added
  FirmwareVolumeProtocol *FirmwareVolumeOn(EFI_HANDLE Handle) const;  // NULL for a handle of no volume

  // The first interface of a protocol, as another driver would locate it.
  template <typename T>
  T *Locate(const EFI_GUID &Protocol) {
    VOID *Interface = nullptr;
    return EFI_ERROR(BootServices()->LocateProtocol(&Protocol, nullptr, &Interface)) ? nullptr
                                                                                     : static_cast<T *>(Interface);
  }

  // Defects recorded so far, and what images leave allocated that nothing
  // published keeps alive.
  Findings Report() const { return Firmware_.Report(); }
  std::string Describe(ImageNumber Number) const;  // "DisplayPolicyDxe#1", or "platform"
  // An instruction's place: its routine and offset, the image, the RVA.
  std::string DescribeCode(uint64_t Address) const;

  // A table-building driver that runs when the display policy record is
  // installed (inside the entry of the image that installs it): Fill runs
  // once, at the first installation that finds a shared boot-script record
  // without a table.
  void FillWhenRecordInstalled(std::function<void()> Fill);

 private:
  BoardConfig Board_;
  emu::Machine Machine_;
  PciBus Pci_;
  SidebandWindow Sideband_;
  emu::Pch Pch_;
  emu::PmTimer PmTimer_;
  emu::Firmware Firmware_;
  std::optional<EmbeddedController> EmbeddedController_;
  std::vector<std::unique_ptr<LoadedImage>> Images_;
  std::vector<std::unique_ptr<uint64_t[]>> Tables_;
  // After Firmware_: each volume uninstalls its protocol when it goes.
  std::vector<std::unique_ptr<FirmwareVolumeProtocol>> Volumes_;
  std::vector<std::pair<uint64_t, std::string>> Phases_;
  bool SmmReadyToLock_ = false;
  std::unique_ptr<SmmAttacker> Attacker_;
  std::function<void()> FillAtRecordInstall_;
  emu::Firmware *PreviousFirmware_ = nullptr;
  emu::Machine *PreviousMachine_ = nullptr;
};

}  // namespace emu
