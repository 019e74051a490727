# The firmware image: a PE32+ boot-service driver that real UEFI firmware loads.
add_executable(DisplayPolicyDxe ${DPD_DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/arch/x64/CpuInstructions.cpp)
target_include_directories(DisplayPolicyDxe PRIVATE ${DPD_DRIVER_INCLUDE_DIRS})
# Sized for flash: -Oz, and link-time optimisation across the whole driver
# (constant tables that only one caller indexes with a constant fold into it).
target_compile_options(DisplayPolicyDxe PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
  -Oz -flto -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
# The instruction layer and the MMIO reads stay routines of their own, each
# one instruction or one load of its width, which no optimisation across files
# may merge into a caller (the firmware-image tests read them by name).
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/arch/x64/CpuInstructions.cpp
  ${PROJECT_SOURCE_DIR}/chipset/Mmio.cpp
  TARGET_DIRECTORY DisplayPolicyDxe PROPERTIES COMPILE_OPTIONS -fno-lto)
# Subsystem 11: EFI boot service driver. /dynamicbase keeps the relocations
# that let the firmware load the image wherever it allocates it.
#
# Three sections: .text (code and the read-only data merged into it, read and
# execute), .data (read and write) and .reloc. Three section headers keep the
# PE headers within one 512-byte file block (a fourth pushes them into a
# second one). Sections stay 4 KiB aligned in memory, so that firmware can
# map each with its own protections (no page both writable and executable),
# and 512 bytes in the file; NX_COMPAT says the image runs with its data
# pages not executable.
set_target_properties(DisplayPolicyDxe PROPERTIES SUFFIX ".efi" LINK_FLAGS
  "/subsystem:efi_boot_service_driver /entry:ImageEntryPoint /nodefaultlib /dynamicbase /nxcompat /opt:ref /machine:x64 /debug:none /filealign:512 /merge:.rdata=.text /map:DisplayPolicyDxe.map")
