#include "Platform.h"

#include <stdexcept>

namespace emu {

namespace {

PchConfig WithStrap(PchConfig Chipset, bool High) {
  PadSetting Strap = VideoStrapPad;
  Strap.High = High;
  Chipset.Pads.push_back(Strap);
  return Chipset;
}

}  // namespace

Platform::Platform(BoardConfig Board)
    : Board_(std::move(Board)),
      Machine_(Board_.Clock),
      Pci_(Machine_),
      Sideband_(Machine_),
      Pch_(Pci_, Sideband_, WithStrap(Board_.Chipset, Board_.VideoStrapHigh)),
      PmTimer_(Machine_.Ports(), Pch_, Machine_.Clock(), Board_.PmTimer),
      Firmware_(FirmwareConfig{Board_.BootMode, Board_.HobList}) {
  PreviousFirmware_ = emu::Firmware::Activate(&Firmware_);
  PreviousMachine_ = emu::Machine::Activate(&Machine_);
  if (Board_.EmbeddedControllerStatus) {
    EmbeddedController_.emplace(Machine_.Ports(), *Board_.EmbeddedControllerStatus);
  }
  Machine_.SetInterruptsEnabled(Board_.InterruptsEnabled);
}

Platform::~Platform() {
  Images_.clear();
  emu::Firmware::Activate(PreviousFirmware_);
  emu::Machine::Activate(PreviousMachine_);
}

LoadedImage &Platform::LoadImage(HostImageFile &File, ImageOptions Options) {
  const auto Number = static_cast<ImageNumber>(Images_.size() + 1);
  auto Image = std::make_unique<LoadedImage>(Number, File, File.Acquire());
  auto &Protocol = Image->Protocol_;
  Protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Protocol.SystemTable = SystemTable();
  Protocol.ImageBase = reinterpret_cast<VOID *>(Image->Base());
  Protocol.ImageSize = Image->Size();
  Protocol.ImageCodeType = Options.CodeType;
  Protocol.ImageDataType = Options.DataType;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Firmware_.Handles().Install(&Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Protocol,
                                            OutsideImages))) {
    throw std::runtime_error("cannot create an image handle");
  }
  Image->Handle_ = Handle;
  Firmware_.AddImageRange(Number, Image->Base(), Image->Size());
  Images_.push_back(std::move(Image));
  return *Images_.back();
}

EFI_STATUS Platform::StartImage(LoadedImage &Image) {
  const EFI_STATUS Status = Image.EntryPoint()(Image.Handle(), SystemTable());
  if (EFI_ERROR(Status)) {
    Firmware_.Handles().Uninstall(Image.Handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image.Protocol_);
    Firmware_.RemoveImageRange(Image.Number());
    Firmware_.CheckUnloadedImage(Image.Number(), Image.Base(), Image.Size());
    Image.Unloaded_ = true;
  }
  return Status;
}

LoadedImage &Platform::Image(ImageNumber Number) {
  if (Number == 0 || Number > Images_.size()) {
    throw std::out_of_range("no image number " + std::to_string(Number));
  }
  return *Images_[Number - 1];
}

FirmwareVolumeProtocol &Platform::AddFirmwareVolume(std::vector<uint8_t> Image, FirmwareVolumeOptions Options) {
  Volumes_.push_back(std::make_unique<FirmwareVolumeProtocol>(Firmware_, std::move(Image), Options));
  return *Volumes_.back();
}

std::vector<EFI_HANDLE> Platform::FirmwareVolumeHandles() const {
  std::vector<EFI_HANDLE> Handles;
  for (const auto &Volume : Volumes_) {
    Handles.push_back(Volume->Handle());
  }
  return Handles;
}

std::string Platform::Describe(ImageNumber Number) const {
  if (Number == OutsideImages || Number > Images_.size()) {
    return "platform";
  }
  return Images_[Number - 1]->Name();
}

}  // namespace emu
