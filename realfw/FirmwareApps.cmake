# UEFI applications that run inside real firmware next to the driver image.
# Built by the cross build like the driver, with the driver's freestanding
# options, but from their own sources: they link none of the driver's.
set(DPD_REALFW_APP_SUPPORT ${PROJECT_SOURCE_DIR}/realfw/apps/AppSupport.cpp)

# One test-side image of subsystem Subsystem (efi_application, or
# efi_boot_service_driver for the doubles that stay resident), relocatable
# like the driver, and like it without SSE or x87 instructions: U-Boot's
# UEFI starts images without SSE enabled, and the check application built
# with them stopped at its first (a movaps in memset) there.
function(dpd_firmware_test_image Target Subsystem Entry)
  add_executable(${Target} ${ARGN} ${DPD_REALFW_APP_SUPPORT})
  target_include_directories(${Target} PRIVATE
    ${DPD_DRIVER_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/realfw/apps)
  target_compile_options(${Target} PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
    -Os -mgeneral-regs-only -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
  set_target_properties(${Target} PROPERTIES SUFFIX ".efi" LINK_FLAGS
    "/subsystem:${Subsystem} /entry:${Entry} /nodefaultlib /dynamicbase /opt:ref /machine:x64 /debug:none ${DPD_PE_TIME_STAMP_FLAG}")
endfunction()

function(dpd_firmware_application Target Entry)
  dpd_firmware_test_image(${Target} efi_application ${Entry} ${ARGN})
endfunction()

# Plays the graphics output driver: finds the display policy record and checks
# it and its operations, reporting on COM1; in the volume way it also records
# the boot services the driver calls.
dpd_firmware_application(DisplayPolicyCheck CheckEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/DisplayPolicyCheck.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/BootScriptChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/BootSignalChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/CheckOptions.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/CheckReport.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/DiskFiles.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/DriverFacts.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/LockBoxDouble.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/PolicyRecordChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/RecordedCallLines.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/RuntimeBindingChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/SecureBootChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/ServiceRecorder.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/SmmLoadChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/SmramMap.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/VideoTableChecks.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/VolumeChecks.cpp)

# The test disk's boot program: starts the firmware's own shell without its
# start-up delay.
dpd_firmware_application(ShellLauncher LauncherEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/ShellLauncher.cpp)

# The test disk's boot program where no shell may run (Secure Boot): loads and
# starts the images launch.txt names.
dpd_firmware_application(DiskLauncher DiskLauncherEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/DiskLauncher.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/DiskFiles.cpp)

# Test-side drivers, never shipped: built like the applications, but as boot
# service drivers that stay resident.
function(dpd_firmware_driver Target Entry)
  dpd_firmware_test_image(${Target} efi_boot_service_driver ${Entry} ${ARGN})
endfunction()

# Makes the firmware's PCD protocol carry the boot-script tokens, as a
# board's PCD database must and OVMF's does not.
dpd_firmware_driver(BootScriptPcdDouble PcdDoubleEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/BootScriptPcdDouble.cpp)

# Started before the driver where the firmware starts each image itself
# (U-Boot's bootefi): records the boot services the driver's entry calls.
dpd_firmware_driver(CallRecorderDriver CallRecorderEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/CallRecorderDriver.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/RecordedCallLines.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/ServiceRecorder.cpp)

# With the driver built into OVMF's SMM build: keeps every message that
# reaches the firmware's SMM communication and fills the shared boot-script
# record after the driver's entry, so that the platform's own lock saves it.
dpd_firmware_driver(BuiltInLockDouble LockDoubleEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/BuiltInLockDouble.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/LockBoxDouble.cpp)

# With the combined driver built into OVMF's SMM build: an SMM driver that
# the firmware's SMM core loads into SMRAM, whose SMI handler reads the state
# of the driver's load in SMRAM for the check application. Built as the
# driver is, a boot-service driver image; its file's type makes it SMM's.
dpd_firmware_driver(SmmStateProbe SmmProbeEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/SmmStateProbe.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/SmramMap.cpp)

# The driver's own sources linked as a runtime driver (subsystem 12): the
# firmware loads it as EfiRuntimeServicesCode, the only honest way to see the
# driver hand its pointer variables to the pointer registry. Test-side only.
dpd_driver_image(DisplayPolicyDxeRuntime efi_runtime_driver)
