#include "firmware/TplRestrictions.h"

namespace emu {

std::optional<TplRestriction> TplRestrictionOf(Service Id) {
  switch (Id) {
    case Service::AllocatePages:
    case Service::FreePages:
    case Service::GetMemoryMap:
    case Service::AllocatePool:
    case Service::FreePool:
      return TplRestriction{TPL_NOTIFY, "the memory allocation services run at TPL_NOTIFY at most"};
    case Service::InstallProtocolInterface:
    case Service::ReinstallProtocolInterface:
    case Service::UninstallProtocolInterface:
    case Service::HandleProtocol:
    case Service::RegisterProtocolNotify:
    case Service::LocateHandle:
    case Service::LocateDevicePath:
    case Service::OpenProtocol:
    case Service::CloseProtocol:
    case Service::OpenProtocolInformation:
    case Service::ProtocolsPerHandle:
    case Service::LocateHandleBuffer:
    case Service::LocateProtocol:
    case Service::InstallMultipleProtocolInterfaces:
    case Service::UninstallMultipleProtocolInterfaces:
      return TplRestriction{TPL_NOTIFY, "the protocol handler services run at TPL_NOTIFY at most"};
    case Service::ConnectController:
    case Service::DisconnectController:
      return TplRestriction{TPL_CALLBACK, "connecting and disconnecting drivers runs at TPL_CALLBACK at most"};
    case Service::LoadImage:
    case Service::StartImage:
      return TplRestriction{TPL_CALLBACK - 1, "loading and starting an image runs below TPL_CALLBACK"};
    case Service::Exit:
    case Service::UnloadImage:
      return TplRestriction{TPL_CALLBACK, "Exit and UnloadImage run at TPL_CALLBACK at most"};
    case Service::ExitBootServices:
    case Service::WaitForEvent:
      return TplRestriction{TPL_APPLICATION, "ExitBootServices and WaitForEvent run at TPL_APPLICATION only"};
    case Service::GetTime:
    case Service::SetTime:
    case Service::GetWakeupTime:
    case Service::SetWakeupTime:
      return TplRestriction{TPL_CALLBACK, "the time services run at TPL_CALLBACK at most"};
    case Service::GetVariable:
    case Service::GetNextVariableName:
    case Service::SetVariable:
    case Service::QueryVariableInfo:
      return TplRestriction{TPL_CALLBACK, "the variable services run at TPL_CALLBACK at most"};
    default:
      break;
  }
  // Protocol interface functions with no TPL restriction of their own, held
  // to TPL_NOTIFY as every protocol interface function is: the firmware
  // volumes, the PCD database, the SMM base and communication protocols
  // called from outside SMM, the pointer registry.
  const bool Volume = Id >= Service::FvReadFile && Id <= Service::FvSetInfo;
  const bool Pcd = Id >= Service::PcdSetSku && Id <= Service::PcdGetNextTokenSpace;
  const bool Registry = Id >= Service::RegistrySlot1 && Id <= Service::RemovePointer;
  if (Volume || Pcd || Registry || Id == Service::InSmm || Id == Service::GetSmstLocation ||
      Id == Service::Communicate) {
    return TplRestriction{TPL_NOTIFY, "protocol interface functions run at TPL_NOTIFY at most"};
  }
  return std::nullopt;
}

std::string TplName(EFI_TPL Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return "TPL " + std::to_string(Tpl);
  }
}

}  // namespace emu
