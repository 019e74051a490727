# Cross toolchain for the firmware image: clang for an x86-64 Windows target
# (PE/COFF, Microsoft x64 calling convention) and lld-link, with no libraries.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DPD_FIRMWARE ON CACHE BOOL "Build the firmware image" FORCE)

find_program(DPD_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(DPD_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CMAKE_CXX_COMPILER ${DPD_CLANGXX})
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_LINKER ${DPD_LLD_LINK})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
