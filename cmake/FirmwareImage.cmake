# The firmware image: a PE32+ boot-service driver that real UEFI firmware loads.
add_executable(DisplayPolicyDxe ${DPD_DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/arch/x64/CpuInstructions.cpp)
target_include_directories(DisplayPolicyDxe PRIVATE ${DPD_DRIVER_INCLUDE_DIRS})
target_compile_options(DisplayPolicyDxe PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
  -Os -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
# Subsystem 11: EFI boot service driver. /dynamicbase keeps the relocations
# that let the firmware load the image wherever it allocates it.
set_target_properties(DisplayPolicyDxe PROPERTIES SUFFIX ".efi" LINK_FLAGS
  "/subsystem:efi_boot_service_driver /entry:ImageEntryPoint /nodefaultlib /dynamicbase /opt:ref /machine:x64 /debug:none /map:DisplayPolicyDxe.map")
