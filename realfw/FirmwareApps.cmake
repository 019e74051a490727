# UEFI applications that run inside real firmware next to the driver image.
# Built by the cross build like the driver, with the driver's freestanding
# options, but from their own sources: they link none of the driver's.
set(DPD_REALFW_APP_SUPPORT ${PROJECT_SOURCE_DIR}/realfw/apps/AppSupport.cpp)

function(dpd_firmware_image Target Subsystem Entry)
  add_executable(${Target} ${ARGN} ${DPD_REALFW_APP_SUPPORT})
  target_include_directories(${Target} PRIVATE
    ${DPD_DRIVER_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/realfw/apps)
  target_compile_options(${Target} PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
    -Os -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
  # Relocatable like the driver.
  set_target_properties(${Target} PROPERTIES SUFFIX ".efi" LINK_FLAGS
    "/subsystem:${Subsystem} /entry:${Entry} /nodefaultlib /dynamicbase /opt:ref /machine:x64 /debug:none")
endfunction()

function(dpd_firmware_application Target Entry)
  dpd_firmware_image(${Target} efi_application ${Entry} ${ARGN})
endfunction()

# Plays the graphics output driver: finds the display policy record and checks
# it and its operations, reporting on COM1; in the volume way it also records
# the boot services the driver calls.
dpd_firmware_application(DisplayPolicyCheck CheckEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/DisplayPolicyCheck.cpp
  ${PROJECT_SOURCE_DIR}/realfw/apps/ServiceRecorder.cpp)

# The test disk's boot program: starts the firmware's own shell without its
# start-up delay.
dpd_firmware_application(ShellLauncher LauncherEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/ShellLauncher.cpp)

# A DXE driver for the run in which OVMF's own dispatcher starts
# DisplayPolicyDxe from the firmware image: it gives OVMF's PCD protocol the
# driver's two PCD tokens. Built into that image by the harness, never
# shipped.
dpd_firmware_image(PcdTokenShim efi_boot_service_driver ShimEntryPoint
  ${PROJECT_SOURCE_DIR}/realfw/apps/PcdTokenShim.cpp)
