#include "EmulatedBoot.h"

#include "BootScriptBuilder.h"
#include "DisplayPolicyProtocol.h"
#include "Guids.h"
#include "SmmAttacker.h"
#include "firmware/SmmAccess.h"

#include "Protocol/SmmReadyToLock.h"
#include "Protocol/SmmVariable.h"
#include "firmware/SmmServices.h"
#include "traps/RegisterWindows.h"

#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

// The platform's own DXE SMM ready-to-lock notification on a board whose
// lock order is SmmFirst: it enters SMM and installs SMM ready-to-lock.
VOID EFIAPI EnterSmmAtDxeReadyToLock(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  auto *Board = static_cast<EmulatedBoot *>(Context);
  VOID *Interface = nullptr;
  if (!EFI_ERROR(Board->Firmware().Handles().LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr,
                                                            &Interface))) {
    Board->InstallSmmReadyToLock();
  }
}

PchConfig WithStrap(PchConfig Chipset, bool High) {
  PadSetting Strap = VideoStrapPad;
  Strap.High = High;
  Chipset.Pads.push_back(Strap);
  return Chipset;
}

}  // namespace

EmulatedBoot::EmulatedBoot(BoardConfig Board)
    : Board_(std::move(Board)),
      Machine_(Board_.Clock),
      Pci_(Machine_),
      Sideband_(Machine_),
      Pch_(Pci_, Sideband_, WithStrap(Board_.Chipset, Board_.VideoStrapHigh)),
      PmTimer_(Machine_.Ports(), Pch_, Machine_.Clock(), Board_.PmTimer),
      Firmware_(FirmwareConfig{Board_.BootMode, Board_.HobList, Board_.Pcd, Board_.Smm}) {
  Firmware_.Trace().SetClock(&Machine_.Clock());
  Firmware_.Calls().SetProcessor([this] { return ProcessorState{Machine_.InterruptsEnabled(), Pci_.AddressLatch()}; });
  Machine_.OnRuleBroken = [this](const std::string &What) { Firmware_.RecordHardwareDefect(What); };
  Firmware_.Images().SetCodeNames([this](uint64_t Address) { return DescribeCode(Address); });
  PreviousFirmware_ = emu::Firmware::Activate(&Firmware_);
  PreviousMachine_ = emu::Machine::Activate(&Machine_);
  if (Board_.EmbeddedControllerStatus) {
    EmbeddedController_.emplace(Machine_.Ports(), *Board_.EmbeddedControllerStatus);
  }
  Machine_.SetInterruptsEnabled(Board_.InterruptsEnabled);
  if (Board_.Smm && Board_.Smm->LockOrder == SmmLockOrder::SmmFirst) {
    EFI_EVENT Event = nullptr;
    VOID *Registration = nullptr;
    if (EFI_ERROR(Firmware_.Events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EnterSmmAtDxeReadyToLock, this, nullptr,
                                            &Event, OutsideImages)) ||
        EFI_ERROR(Firmware_.Handles().RegisterNotify(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, Event, &Registration))) {
      throw std::runtime_error("cannot register the platform's DXE SMM ready-to-lock notification");
    }
  }
  if (Board_.PointerRegistry) {
    InstallPointerRegistry();
  }
  if (Board_.SmmVariable) {
    InstallSmmVariable();
  }
  if (Board_.SmmLocked) {
    InstallSmmReadyToLock();
  }
  if (Board_.Smm && Board_.Attacker.Any()) {
    if (Firmware_.Models().Access() != nullptr) {
      Firmware_.Models().Access()->SetAnswer(Board_.Attacker.Map);
    }
    if (!Board_.Attacker.Attacks.empty()) {
      Attacker_ = std::make_unique<SmmAttacker>(*this, Board_.Attacker.Attacks);
    }
  }
}

EmulatedBoot::~EmulatedBoot() {
  Attacker_.reset();
  Images_.clear();
  emu::Firmware::Activate(PreviousFirmware_);
  emu::Machine::Activate(PreviousMachine_);
}

LoadedImage &EmulatedBoot::LoadImage(DriverImage &File, ImageOptions Options) {
  const auto Number = static_cast<ImageNumber>(Images_.size() + 1);
  if (File.Native()) {
    traps::ReserveRegisterWindows(Machine_);
  }
  auto Image = std::make_unique<LoadedImage>(Number, File, File.Acquire());
  auto &Protocol = Image->Protocol_;
  Protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Protocol.SystemTable = SystemTable();
  Protocol.ImageBase = reinterpret_cast<VOID *>(Image->Base());
  Protocol.ImageSize = Image->Size();
  Protocol.ImageCodeType = Options.CodeType.value_or(File.CodeType().value_or(EfiBootServicesCode));
  Protocol.ImageDataType = Options.DataType.value_or(File.DataType().value_or(EfiBootServicesData));
  if (Options.Source) {
    FirmwareVolumeProtocol *Volume = FirmwareVolumeOn(Options.Source->Volume);
    if (Volume == nullptr) {
      throw std::invalid_argument("an image source that is not one of the platform's firmware volumes");
    }
    Image->FilePath_ = FirmwareFileDevicePath(nullptr, Options.Source->File);
    Image->LoadedImageDevicePath_ = FirmwareFileDevicePath(Volume->DevicePath(), Options.Source->File);
    Protocol.DeviceHandle = Options.Source->Volume;
  } else {
    AppendEndNode(Image->FilePath_);
    AppendEndNode(Image->LoadedImageDevicePath_);
  }
  Protocol.FilePath = AsDevicePath(Image->FilePath_);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Firmware_.Handles().Install(&Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Protocol,
                                            OutsideImages)) ||
      EFI_ERROR(Firmware_.Handles().Install(&Handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                            EFI_NATIVE_INTERFACE, Image->LoadedImageDevicePath(), OutsideImages))) {
    throw std::runtime_error("cannot create an image handle");
  }
  Image->Handle_ = Handle;
  Image->Smm_ = Options.Smm;
  Firmware_.Images().Add(Number, Image->Base(), Image->Size(), Image->Name());
  if (File.Native()) {
    Firmware_.Images().MarkNative(Number);
  }
  if (Options.Smm) {
    if (Firmware_.Models().Smm() == nullptr) {
      throw std::invalid_argument("an SMM load on a board without SMM");
    }
    Firmware_.Images().MarkSmram(Number);
  }
  Images_.push_back(std::move(Image));
  return *Images_.back();
}

EFI_STATUS EmulatedBoot::StartImage(LoadedImage &Image) {
  EFI_STATUS Status;
  EFI_IMAGE_ENTRY_POINT Entry = Image.EntryPoint();
  auto What = [] { return std::string("the entry point"); };
  if (Image.Smm()) {
    SmmEntry InSmm(Firmware_, SmmContext::ImageEntry);
    ImageCall Call(Firmware_, reinterpret_cast<const void *>(Entry), What);
    Status = Entry(Image.Handle(), SystemTable());
  } else {
    ImageCall Call(Firmware_, reinterpret_cast<const void *>(Entry), What);
    Status = Entry(Image.Handle(), SystemTable());
  }
  if (EFI_ERROR(Status)) {
    Firmware_.Handles().Uninstall(Image.Handle(), &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                  Image.LoadedImageDevicePath());
    Firmware_.Handles().Uninstall(Image.Handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image.Protocol_);
    Firmware_.Images().Remove(Image.Number());
    Firmware_.CheckUnloadedImage(Image.Number(), Image.Base(), Image.Size());
    Image.Unloaded_ = true;
  }
  return Status;
}

void EmulatedBoot::InstallDxeSmmReadyToLock() {
  EFI_HANDLE Handle = nullptr;
  Firmware_.Handles().Install(&Handle, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr,
                              OutsideImages);
}

void EmulatedBoot::InstallSmmReadyToLock() {
  if (Firmware_.Models().Smm() == nullptr || SmmReadyToLock_) {
    return;
  }
  SmmReadyToLock_ = true;
  SmmEntry InSmm(Firmware_, SmmContext::Dispatch);
  EFI_HANDLE Handle = nullptr;
  Firmware_.Models().Smm()->Install(&Handle, &EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr, OutsideImages);
}

void EmulatedBoot::InstallSmmVariable() {
  if (Firmware_.Models().Smm() == nullptr) {
    throw std::logic_error("the SMM variable protocol on a board without SMM");
  }
  SmmEntry InSmm(Firmware_, SmmContext::Dispatch);
  EFI_HANDLE Handle = nullptr;
  // The interface lies in SMRAM, as the SMM variable driver's does.
  VOID *Interface = nullptr;
  if (EFI_ERROR(Firmware_.Memory().AllocateSmramPool(EfiRuntimeServicesData, sizeof(uint64_t), &Interface,
                                                     OutsideImages))) {
    throw std::runtime_error("no SMRAM for the SMM variable protocol");
  }
  *static_cast<uint64_t *>(Interface) = 0x5641524941424C45ull;  // "VARIABLE"
  Firmware_.Models().Smm()->Install(&Handle, &SMM_VARIABLE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, Interface, OutsideImages);
}

void EmulatedBoot::MarkPhase(std::string Name) { Phases_.emplace_back(NextStamp(), std::move(Name)); }

void EmulatedBoot::LockSmm() {
  InstallDxeSmmReadyToLock();
  InstallSmmReadyToLock();
}

LoadedImage &EmulatedBoot::Image(ImageNumber Number) {
  if (Number == 0 || Number > Images_.size()) {
    throw std::out_of_range("no image number " + std::to_string(Number));
  }
  return *Images_[Number - 1];
}

FirmwareVolumeProtocol &EmulatedBoot::AddFirmwareVolume(std::vector<uint8_t> Image, FirmwareVolumeOptions Options) {
  Volumes_.push_back(std::make_unique<FirmwareVolumeProtocol>(Firmware_, std::move(Image), Options));
  return *Volumes_.back();
}

FirmwareVolumeProtocol &EmulatedBoot::AddFirmwareVolume(std::shared_ptr<const fv::FirmwareVolume> Checked,
                                                    FirmwareVolumeOptions Options) {
  Volumes_.push_back(std::make_unique<FirmwareVolumeProtocol>(Firmware_, std::move(Checked), Options));
  return *Volumes_.back();
}

void EmulatedBoot::AddConfigurationTable(const EFI_GUID &Guid, const std::vector<uint8_t> &Contents) {
  // Whole 64-bit words, so that a table of one UINT64 is aligned as firmware
  // pool would align it.
  auto Storage = std::make_unique<uint64_t[]>((Contents.size() + 7) / 8 + 1);
  std::memcpy(Storage.get(), Contents.data(), Contents.size());
  Firmware_.System().InstallConfigurationTable(Guid, Storage.get());
  Tables_.push_back(std::move(Storage));
}

std::vector<EFI_HANDLE> EmulatedBoot::FirmwareVolumeHandles() const {
  std::vector<EFI_HANDLE> Handles;
  Handles.reserve(Volumes_.size());
  for (const auto &Volume : Volumes_) {
    Handles.push_back(Volume->Handle());
  }
  return Handles;
}

FirmwareVolumeProtocol *EmulatedBoot::FirmwareVolumeOn(EFI_HANDLE Handle) const {
  for (const auto &Volume : Volumes_) {
    if (Volume->Handle() == Handle) {
      return Volume.get();
    }
  }
  return nullptr;
}

namespace {

VOID EFIAPI FillOnRecordInstall(EFI_EVENT, VOID *Context) { (*static_cast<std::function<void()> *>(Context))(); }

}  // namespace

void EmulatedBoot::FillWhenRecordInstalled(std::function<void()> Fill) {
  FillAtRecordInstall_ = [this, Fill = std::move(Fill), Done = false]() mutable {
    VOID *Interface = nullptr;
    if (Done || Firmware_.Models().Pcd() == nullptr ||
        EFI_ERROR(Firmware_.Handles().LocateProtocol(&DISPLAY_POLICY_PROTOCOL_GUID, nullptr, &Interface))) {
      return;
    }
    BOOT_SCRIPT_TABLE_STATE *Record = BootScriptBuilder(*this).Record();
    // A record closed and saved already takes no table.
    if (Record == nullptr || !Firmware_.IsReadable(reinterpret_cast<uint64_t>(Record), sizeof(*Record)) ||
        Record->ScriptBase != 0 || Record->Locked != 0) {
      return;
    }
    Done = true;
    Fill();
  };
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  if (EFI_ERROR(Firmware_.Events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FillOnRecordInstall, &FillAtRecordInstall_,
                                          nullptr, &Event, OutsideImages)) ||
      EFI_ERROR(Firmware_.Handles().RegisterNotify(&DISPLAY_POLICY_PROTOCOL_GUID, Event, &Registration))) {
    throw std::runtime_error("cannot register the table-building driver's notification");
  }
}

std::string EmulatedBoot::DescribeCode(uint64_t Address) const {
  for (const auto &Image : Images_) {
    if (!Image->Contains(reinterpret_cast<const void *>(Address))) {
      continue;
    }
    const uint64_t Rva = Address - Image->Base();
    const auto Routine = Image->File().SymbolAt(Rva);
    const std::string Name =
        Routine ? Routine->Name + (Rva == Routine->Value ? "" : "+" + Hex(Rva - Routine->Value)) + " of " : "";
    return Name + Image->Name() + " (RVA " + Hex(Rva) + ")";
  }
  return Hex(Address);
}

std::string EmulatedBoot::Describe(ImageNumber Number) const {
  if (Number == OutsideImages || Number > Images_.size()) {
    return "platform";
  }
  return Images_[Number - 1]->Name();
}

}  // namespace emu
