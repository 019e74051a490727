# The driver's sources, the same for the firmware image and the host image.
# Only the instruction layer (arch/x64 or arch/host) differs between them.
set(DPD_DRIVER_SOURCES
  lib/MemoryHelpers.cpp
  lib/GuidEqual.cpp
  lib/FindConfigurationTable.cpp
  lib/NotifyOnProtocolInstall.cpp
  lib/CompilerIntrinsics.cpp
  driver/ImageEntry.cpp
  driver/FirmwareTables.cpp
  driver/EmbeddedControllerProbe.cpp
  driver/HobList.cpp
  driver/DisplayPolicy.cpp
  driver/VideoTable.cpp
  chipset/PortIo.cpp
  chipset/InterruptState.cpp
  chipset/PciConfig.cpp
  chipset/PcieWindow.cpp
  chipset/Mmio.cpp
  chipset/ChipsetIdentification.cpp
  chipset/GpioGroupTables.cpp
  chipset/GpioPadInput.cpp
  platform/TscFrequency.cpp
  platform/PcdAccess.cpp
  platform/LockBoxClient.cpp
  platform/BootScriptTable.cpp
  platform/SmmProbe.cpp
  platform/SmramRanges.cpp
  platform/PointerRegistryBinding.cpp
  platform/VariableServicesBinding.cpp
)
list(TRANSFORM DPD_DRIVER_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")

set(DPD_DRIVER_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/arch
  ${PROJECT_SOURCE_DIR}/driver
  ${PROJECT_SOURCE_DIR}/chipset
  ${PROJECT_SOURCE_DIR}/platform
)

# Freestanding in both builds: no C library, no exceptions, no RTTI, no global
# constructors, no stack protector, no red zone (firmware interrupt handlers
# run on the driver's stack).
set(DPD_DRIVER_COMPILE_OPTIONS
  -std=c++20
  -ffreestanding
  -fno-exceptions
  -fno-rtti
  -fno-stack-protector
  -fno-threadsafe-statics
  -mno-red-zone
  -Wall -Wextra -Werror
  # GCC has no such warning: its image's link script refuses them.
  $<$<CXX_COMPILER_ID:Clang>:-Werror=global-constructors>
  -Wno-unused-parameter
)
