// Whole boots of the driver on boards and fault plans chosen by the fuzzer.
// Whatever the input, the driver must break no firmware rule, leave nothing
// allocated but what it publishes, and answer its record's operations.
#include "DisplayPolicyProtocol.h"
#include "Guid/TscFrequencyTable.h"
#include "Platform.h"
#include "VideoTable.h"
#include "fv/VolumeBuilder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {

class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  uint8_t Byte() { return At_ < Size_ ? Data_[At_++] : 0; }
  uint32_t Word() {
    uint32_t Value = 0;
    for (int Index = 0; Index < 4; Index++) {
      Value = Value << 8 | Byte();
    }
    return Value;
  }
  bool Empty() const { return At_ >= Size_; }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

constexpr emu::Service FailingServices[] = {emu::Service::AllocatePool,     emu::Service::InstallProtocolInterface,
                                            emu::Service::LocateHandleBuffer, emu::Service::HandleProtocol,
                                            emu::Service::FreePool,         emu::Service::InstallConfigurationTable,
                                            emu::Service::FvReadFile};
constexpr EFI_STATUS FailingStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
                                          EFI_WARN_STALE_DATA, EFI_NOT_FOUND};

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "boot fuzzer: %s\n", What);
  std::abort();
}

}  // namespace

// Binds the first copy of the driver before the fuzzer starts, so that its
// coverage counters are among the modules the fuzzer reports at start.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::Platform Platform;
  Platform.LoadImage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In(Data, Size);
  emu::BoardConfig Board;
  Board.BootMode = (In.Byte() & 1) != 0 ? BOOT_IN_RECOVERY_MODE : In.Word();
  Board.HobList = (In.Byte() & 3) != 0;
  const uint8_t Controller = In.Byte();
  if ((Controller & 0x80) != 0) {
    Board.EmbeddedControllerStatus.reset();
  } else {
    Board.EmbeddedControllerStatus = static_cast<uint8_t>(Controller << 1 | (Controller & 1));
  }
  Board.InterruptsEnabled = (In.Byte() & 1) != 0;
  // The PMC as earlier firmware left it, and the PM timer behind it. Timers
  // that never advance are left to the unit tests: each such boot waits out
  // the whole bound.
  const uint8_t Timer = In.Byte();
  Board.Chipset.AcpiControl = static_cast<uint8_t>((Timer & 0x01) != 0 ? 0x80 : 0x00) | (In.Byte() & 0x7F);
  Board.Chipset.AcpiBase = static_cast<uint16_t>(In.Byte() << 8 | In.Byte());
  Board.PmTimer.Wide32 = (Timer & 0x02) != 0;
  Board.PmTimer.StartCount = In.Word();
  if ((Timer & 0x08) != 0) {
    Board.PmTimer.Injected = emu::PmTimerConfig::Fault::Jump;
    Board.PmTimer.JumpAt = emu::Microseconds(In.Byte() * 8);
    Board.PmTimer.JumpBy = In.Word();
  }
  Board.Chipset.LpcDeviceId = (In.Byte() & 1) != 0 ? 0xA145 : 0x9D48;
  Board.VideoStrapHigh = (In.Byte() & 1) != 0;

  emu::Platform Platform(Board);
  // Up to three volumes, each with some of the two tables and another file,
  // some of them answering ReadFile with a warning or an error.
  const int Volumes = In.Byte() % 4;
  for (int Index = 0; Index < Volumes; Index++) {
    const uint8_t Shape = In.Byte();
    std::vector<fv::FileInput> Files;
    if ((Shape & 1) != 0) {
      Files.push_back(fv::RawFile(VIDEO_TABLE_FILE_A_GUID, std::vector<uint8_t>(Shape % 64 + 1, 0xA)));
    }
    if ((Shape & 2) != 0) {
      Files.push_back(fv::RawFile(VIDEO_TABLE_FILE_B_GUID, std::vector<uint8_t>(Shape % 32 + 1, 0xB)));
    }
    Files.push_back(fv::RawFile(EFI_GUID{0x0B1E0B1E, 0, 0, {0}}, {1, 2, 3}));
    emu::FirmwareVolumeOptions Options;
    if ((Shape & 0x30) == 0x10) {
      Options.ReadFileStatus = EFI_WARN_STALE_DATA;
    } else if ((Shape & 0x30) == 0x20) {
      Options.ReadFileStatus = EFI_DEVICE_ERROR;
    }
    Platform.AddFirmwareVolume(fv::BuildVolume(Files), Options);
  }
  const int Faults = In.Byte() % 4;
  for (int Index = 0; Index < Faults; Index++) {
    const auto Service = FailingServices[In.Byte() % std::size(FailingServices)];
    const uint32_t Occurrence = In.Byte() % 4 + 1;
    Platform.Faults().Fail(Service, Occurrence, FailingStatuses[In.Byte() % std::size(FailingStatuses)]);
  }
  const int Loads = In.Byte() % 2 + 1;
  for (int Index = 0; Index < Loads; Index++) {
    emu::LoadedImage &Image = Platform.LoadImage();
    const EFI_STATUS Status = Platform.StartImage(Image);
    if (Faults == 0 && Status != EFI_SUCCESS) {
      Fail("the entry failed with no service failing");
    }
  }
  while (!In.Empty()) {
    auto *Policy = Platform.Locate<DISPLAY_POLICY_PROTOCOL>(DISPLAY_POLICY_PROTOCOL_GUID);
    if (Policy == nullptr) {
      break;
    }
    switch (In.Byte() % 3) {
      case 0: {
        UINT32 Lid = 0;
        if (Policy->GetLidState(&Lid) != EFI_SUCCESS || Lid != 1) {
          Fail("GetLidState did not report an open lid");
        }
        break;
      }
      case 1: {
        VOID *Table = nullptr;
        UINT32 TableSize = 0;
        if (!EFI_ERROR(Policy->GetVideoTable(&Table, &TableSize)) && Table != nullptr) {
          // Behind the fault plan: an injected failure is for the driver's
          // calls, not for the caller giving its buffer back.
          Platform.Firmware().Memory().FreePool(Table);
        }
        break;
      }
      default:
        if (Policy->UnsupportedService() != EFI_UNSUPPORTED) {
          Fail("UnsupportedService answered something else");
        }
        break;
    }
  }

  if (auto *Frequency = static_cast<const uint64_t *>(Platform.Firmware().Tables().Find(TSC_FREQUENCY_TABLE_GUID));
      Frequency != nullptr && *Frequency == 0) {
    Fail("a TSC frequency of zero was published");
  }

  const emu::Findings Findings = Platform.Report();
  if (!Findings.Defects.empty()) {
    std::fprintf(stderr, "%s\n", Findings.Defects.front().What.c_str());
    Fail("the driver broke a firmware rule");
  }
  // Leaks a refusal of the firmware explains are allowed, nothing else: a
  // buffer whose FreePool was refused, a record whose installation was
  // refused (it stays allocated), a frequency buffer whose table was refused.
  std::vector<uint64_t> Explained;
  for (const auto &Call : Platform.Trace().Calls()) {
    // An injected call did nothing, whatever status it answered.
    if (Call.Caller == emu::OutsideImages || !(Call.Injected || EFI_ERROR(Call.Status))) {
      continue;
    }
    if (Call.Id == emu::Service::FreePool) {
      Explained.push_back(Call.Arguments[0]);  // the buffer
    } else if (Call.Id == emu::Service::InstallConfigurationTable) {
      Explained.push_back(Call.Arguments[1]);  // the table
    } else if (Call.Id == emu::Service::InstallProtocolInterface) {
      Explained.push_back(Call.Arguments[3]);  // the interface
    }
  }
  for (const auto &Leak : Findings.Leaks) {
    if (std::find(Explained.begin(), Explained.end(), Leak.Address) == Explained.end()) {
      std::fprintf(stderr, "%llu bytes of memory type %u left by image %u\n", static_cast<unsigned long long>(Leak.Size),
                   static_cast<unsigned>(Leak.Type), static_cast<unsigned>(Leak.Owner));
      Fail("the driver left an allocation behind");
    }
  }
  return 0;
}
