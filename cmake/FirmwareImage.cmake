# The firmware image: a PE32+ driver that real UEFI firmware loads, built from
# the driver's sources for one subsystem (11: boot-service driver, 12: runtime
# driver).
# CMake's Generic platform gives this compiler no dependency-file flags, so
# Ninja learnt no header dependencies and a changed header left the image as
# it was: the compiler writes them.
if(NOT CMAKE_DEPFILE_FLAGS_CXX)
  set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endif()

function(dpd_driver_image Target Subsystem)
  add_executable(${Target} ${DPD_DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/arch/x64/CpuInstructions.cpp)
  target_include_directories(${Target} PRIVATE ${DPD_DRIVER_INCLUDE_DIRS})
  # Sized for flash: -Oz, and link-time optimisation across the whole driver
  # (constant tables that only one caller indexes with a constant fold into it).
  # General registers only: U-Boot's UEFI on x86-64 starts images with SSE
  # not enabled, where an SSE instruction faults.
  target_compile_options(${Target} PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
    -Oz -flto -mgeneral-regs-only -mno-stack-arg-probe -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
  # The instruction layer and the MMIO reads stay routines of their own, each
  # one instruction or one load of its width, which no optimisation across
  # files may merge into a caller (the firmware-image tests read them by name).
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/arch/x64/CpuInstructions.cpp
    ${PROJECT_SOURCE_DIR}/chipset/Mmio.cpp
    TARGET_DIRECTORY ${Target} PROPERTIES COMPILE_OPTIONS -fno-lto)
  # Two sections: .text (code and the read-only data merged into it, read and
  # execute) and .data (read and write). The code reaches everything
  # RIP-relative and no constant holds an address, so the image needs no base
  # relocations and lld-link writes no .reloc; /dynamicbase still tells the
  # firmware it may load the image anywhere. Sections stay 4 KiB aligned in
  # memory, so that firmware can map each with its own protections (no page
  # both writable and executable), and 512 bytes in the file; NX_COMPAT says
  # the image runs with its data pages not executable.
  set_target_properties(${Target} PROPERTIES SUFFIX ".efi" LINK_FLAGS
    "/subsystem:${Subsystem} /entry:ImageEntryPoint /nodefaultlib /dynamicbase /nxcompat /opt:ref /machine:x64 /debug:none /filealign:512 /merge:.rdata=.text /map:${Target}.map ${DPD_PE_TIME_STAMP_FLAG}")
endfunction()

dpd_driver_image(DisplayPolicyDxe efi_boot_service_driver)
