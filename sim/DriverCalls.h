// The simulator's --calls output: the boot services the driver called during
// its entry and one GetVideoTable call, and what the entry left on the
// handles it touched, in the lines DisplayPolicyCheck writes in real
// firmware (realfw/apps/ServiceRecorder.h), so that realfw/run_realfw.py can
// set the two side by side:
//
//   DPD-PHASE <phase>
//   DPD-CALL <phase> <service> <comparable arguments> -> <status name>
//   DPD-PROTOCOLS <handle> <GUID>...
//   DPD-DEVICE-PATH <path> <node>...
//   DPD-FACT <name> <value>
//
// On a board that loads the driver a second time into SMRAM, what each load
// left instead, in the lines of realfw/apps/SmmLoadChecks.h:
//
//   DPD-SMM-STATE <dxe|smm> <variable> <null|outside|smram|record|smm-copy|smram-ranges>
//   DPD-SMM-FACT <name> <value>...
#pragma once

#include "EmulatedBoot.h"
#include "Session.h"

#include <string>
#include <string_view>
#include <vector>

namespace dpdsim {

// A stretch of the service trace: the calls [First, End) belong to a phase.
struct Phase {
  std::string Name;  // "entry" or "video-table"
  size_t First = 0;
  size_t End = 0;
};

// The DPD-PHASE and DPD-CALL lines of the calls Image made in each phase,
// limited to the boot services the real-firmware recorder interposes on.
std::vector<std::string> DriverCallLines(const std::vector<emu::ServiceCall> &Calls, const std::vector<Phase> &Phases,
                                         const emu::LoadedImage &Image);

std::string ProtocolsLine(const std::string &What, const emu::HandleRecord *Handle);
std::string DevicePathLine(const std::string &What, const EFI_DEVICE_PATH_PROTOCOL *Path);
std::string FactLine(const std::string &Name, uint64_t Value);

// Starts the image, makes one GetVideoTable call as the graphics output
// driver would, and writes every line above to standard output (findings to
// standard error). Source is the volume the image was loaded from, if any.
// Returns the simulator's exit status.
int RunDriverCalls(emu::EmulatedBoot &Platform, emu::LoadedImage &Image, emu::FirmwareVolumeProtocol *Source);

// The module variables the real-firmware runs read of each load.
inline constexpr std::string_view SmmLoadVariables[] = {
    "BootServices",           "PcdInterface",         "SmmSystemTable",       "SmmVariableInterface",
    "CurrentScriptState",     "SmmScriptState",       "SmmReadyToLockRegistration", "SmramRegionCount",
    "DxeSmmReadyToLockEvent", "BootServicesEndEvent", "PointerRegistryEvent"};

// The DPD-SMM-STATE and DPD-SMM-FACT lines of a boot that ran its phases,
// with one load of the driver outside SMRAM and one in it; nothing without.
std::vector<std::string> SmmLoadLines(Session &Boot);
// Runs the board's phases and writes those lines (findings to standard
// error); returns the simulator's exit status. A board without both loads
// throws InputError.
int RunSmmLoads(Session &Boot);

}  // namespace dpdsim
