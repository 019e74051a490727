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
  # Sized for flash: link-time optimisation across the whole driver
  # (constant tables that only one caller indexes with a constant fold into it).
  # General registers only: U-Boot's UEFI on x86-64 starts images with SSE
  # not enabled, where an SSE instruction faults.
  target_compile_options(${Target} PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
    -flto -mgeneral-regs-only -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
  # The instruction layer and the MMIO reads stay routines of their own, each
  # one instruction or one load of its width, which no optimisation across
  # files may merge into a caller (the firmware-image tests read them by name).
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/arch/x64/CpuInstructions.cpp
    ${PROJECT_SOURCE_DIR}/chipset/Mmio.cpp
    TARGET_DIRECTORY ${Target} PROPERTIES COMPILE_OPTIONS -fno-lto)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    dpd_gcc_driver_image(${Target} ${Subsystem})
  else()
    dpd_clang_driver_image(${Target} ${Subsystem})
  endif()
  # The map names its image by the image's digest, so that the native
  # loader never takes the map of other bytes.
  add_custom_command(TARGET ${Target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${Target}> -DMAP=${CMAKE_BINARY_DIR}/${Target}.map
            -P ${PROJECT_SOURCE_DIR}/cmake/TieLinkMap.cmake
    VERBATIM)
endfunction()

function(dpd_clang_driver_image Target Subsystem)
  target_compile_options(${Target} PRIVATE -Oz -mno-stack-arg-probe)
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

# GCC: -Os, externs reached RIP-relative (-mcmodel=small: no .refptr words
# that would need relocating), no compiler identification in the data. GNU
# ld with cmake/GccImage.ld: .text, .rdata and .data on 4 KiB pages of their
# own (and .reloc when a constant holds an address), no import table, the
# link stopped by a global constructor; then stripped of its symbols, which
# the map beside it keeps (cmake/GccImageSymbols.cmake).
function(dpd_gcc_driver_image Target Subsystem)
  if(Subsystem STREQUAL "efi_runtime_driver")
    set(Number 12)
  else()
    set(Number 11)
  endif()
  target_compile_options(${Target} PRIVATE -Os -mcmodel=small -fno-ident -mno-stack-arg-probe)
  set_target_properties(${Target} PROPERTIES SUFFIX ".efi")
  target_link_options(${Target} PRIVATE -Os -flto -nostdlib "LINKER:--no-insert-timestamp"
    "LINKER:-T,${PROJECT_SOURCE_DIR}/cmake/GccImage.ld" "LINKER:--subsystem,${Number}" "LINKER:-e,ImageEntryPoint"
    "LINKER:--gc-sections" "LINKER:--file-alignment,512" "LINKER:--section-alignment,4096" "LINKER:--dynamicbase"
    "LINKER:--nxcompat" "LINKER:-Map,${CMAKE_BINARY_DIR}/${Target}.map")
  set_property(TARGET ${Target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/GccImage.ld)
  # The strip writes the time stamp (cmake/Reproducible.cmake's).
  add_custom_command(TARGET ${Target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${DPD_GCC_NM} -DOBJCOPY=${DPD_GCC_OBJCOPY} -DIMAGE=$<TARGET_FILE:${Target}>
            -DMAP=${CMAKE_BINARY_DIR}/${Target}.map -DEPOCH=${DPD_SOURCE_DATE_EPOCH}
            -P ${PROJECT_SOURCE_DIR}/cmake/GccImageSymbols.cmake
    VERBATIM)
endfunction()

dpd_driver_image(DisplayPolicyDxe efi_boot_service_driver)
