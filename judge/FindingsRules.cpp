// Defects and leaks: every one the platform found is the driver's, but for
// what the firmware's own answers explain.
#include "Guids.h"
#include "Rules.h"

#include <algorithm>
#include <cstdio>

namespace judge {
namespace {

using rules::Refused;
using rules::SaidTakenBack;

// The address a call hands over to be given back or published, when it is
// one of those calls.
std::optional<uint64_t> HandedOver(const emu::ServiceCall &Call) {
  switch (Call.Id) {
    case emu::Service::FreePool:
    case emu::Service::SmmFreePool:
    case emu::Service::FreePages:
    case emu::Service::SmmFreePages:
      return Call.Arguments[0];
    case emu::Service::InstallConfigurationTable:
      return Call.Arguments[1];
    case emu::Service::SmmInstallConfigurationTable:
      return Call.Arguments[2];
    case emu::Service::InstallProtocolInterface:
    case emu::Service::SmmInstallProtocolInterface:
      return Call.Arguments[3];
    default:
      return std::nullopt;
  }
}

std::string Answer(const emu::ServiceCall &Call) {
  return std::string(emu::NameOf(Call.Id)) +
         (EFI_ERROR(Call.Status) ? " refused it (" + emu::StatusName(Call.Status)
                                 : " answered " + emu::StatusName(Call.Status) + " without doing it (") +
         (Call.Injected ? ", the fault plan)" : ")");
}

// The pointer a call was to take back from the platform, when the firmware
// answered that it had and had not: the holder the platform still keeps.
bool TookBackInName(const rules::Context &Boot, const emu::ServiceCall &Call, const emu::Defect &Found) {
  if (!Call.Injected || !SaidTakenBack(Call)) {
    return false;
  }
  switch (Call.Id) {
    case emu::Service::UninstallProtocolInterface:
    case emu::Service::SmmUninstallProtocolInterface:
      return Found.Subject == Call.Arguments[2];
    case emu::Service::RemovePointer:
      return Found.Subject == Call.Arguments[0];
    case emu::Service::CloseEvent:
      // The event's notify function and context, from the call that made it.
      return std::any_of(Boot.Calls.begin(), Boot.Calls.end(), [&](const emu::ServiceCall &Made) {
        return (Made.Id == emu::Service::CreateEvent || Made.Id == emu::Service::CreateEventEx) && Made.Output &&
               *Made.Output == Call.Arguments[0] &&
               (Found.Subject == Made.Arguments[2] || Found.Subject == Made.Arguments[3]);
      });
    case emu::Service::SmmRegisterProtocolNotify:
      // A NULL function unhooks the image's earlier registration.
      return Call.Arguments[1] == 0 &&
             std::any_of(Boot.Calls.begin(), Boot.Calls.end(), [&](const emu::ServiceCall &Made) {
               return Made.Id == emu::Service::SmmRegisterProtocolNotify && Made.Caller == Call.Caller &&
                      Made.Guid && Call.Guid && emu::SameGuid(*Made.Guid, *Call.Guid) &&
                      Found.Subject == Made.Arguments[1];
             });
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> ExplainLeak(const Facts &Seen, const emu::Allocation &Leak) {
  Verdict Unused;
  const rules::Context Boot(Seen, Unused);
  for (const auto &Call : Boot.Calls) {
    if (Call.Caller == emu::OutsideImages || !Refused(Call)) {
      continue;
    }
    if (const auto Address = HandedOver(Call); Address && *Address == Leak.Address) {
      return Answer(Call);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ExcuseDefect(const Facts &Seen, const emu::Defect &Found) {
  Verdict Unused;
  const rules::Context Boot(Seen, Unused);
  if (Found.Kind == emu::DefectKind::DanglingReference) {
    for (const auto &Call : Boot.Calls) {
      if (Call.Caller != emu::OutsideImages && TookBackInName(Boot, Call, Found)) {
        return std::string(emu::NameOf(Call.Id)) + " answered " + emu::StatusName(Call.Status) +
               " without taking it back (the fault plan)";
      }
    }
    return std::nullopt;
  }
  // Told it runs outside SMM, an SMM load publishes what a DXE load would,
  // from SMRAM: the firmware's doing.
  if (Found.What.find("which code outside SMM cannot reach once SMM locks") != std::string::npos) {
    const auto Told = rules::ToldOutsideSmm(Boot);
    if (std::find(Told.begin(), Told.end(), Found.Caller) != Told.end() ||
        (Found.Caller == emu::OutsideImages && !Told.empty())) {
      return "the firmware refused the SMM load's probe of SMM, so it took itself to run outside SMM";
    }
  }
  // A removal of an address the registry refused to take finds nothing there.
  if (Found.Id == emu::Service::RemovePointer) {
    for (const auto &Call : Boot.Calls) {
      if (Call.Id != emu::Service::AddPointer || Call.Caller == emu::OutsideImages || !Refused(Call)) {
        continue;
      }
      char Text[64];
      (void)std::snprintf(Text, sizeof(Text), "RemovePointer of 0x%llX,", static_cast<unsigned long long>(Call.Arguments[0]));
      if (Found.What.starts_with(Text)) {
        return "the registry was never given it: its AddPointer " +
               std::string(EFI_ERROR(Call.Status) ? "was refused" : "answered without adding it");
      }
    }
  }
  return std::nullopt;
}

namespace rules {

void JudgeFindings(const Context &Boot) {
  for (const auto &Found : Boot.Seen.Findings.Defects) {
    if (!ExcuseDefect(Boot.Seen, Found)) {
      const std::string Service = Found.Id == emu::Service::Count ? "" : std::string(emu::NameOf(Found.Id)) + " from ";
      Boot.Break(Rule::Defect, Service + Boot.Platform.Describe(Found.Caller) + ": " + Found.What);
    }
  }
  for (const auto &Leak : Boot.Seen.Findings.Leaks) {
    if (!ExplainLeak(Boot.Seen, Leak)) {
      Boot.Break(Rule::Leak, std::to_string(Leak.Size) + " bytes of memory type " + std::to_string(Leak.Type) +
                                 " at " + Hex(Leak.Address) + " left by " + Boot.Platform.Describe(Leak.Owner) +
                                 ", and nothing keeps them");
    }
  }
}

}  // namespace rules
}  // namespace judge
