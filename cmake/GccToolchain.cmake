# The second compiler's cross toolchain for the firmware image: GCC from
# Debian's mingw-w64 (x86_64-w64-mingw32, PE/COFF, the Microsoft x64 calling
# convention) and GNU ld, with no libraries. Only the driver's images and
# their firmware files are built with it; the release tools stay clang's.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DPD_FIRMWARE ON CACHE BOOL "Build the firmware image" FORCE)
set(DPD_FIRMWARE_GCC ON CACHE BOOL "The firmware image of the second compiler" FORCE)

find_program(DPD_GCCXX NAMES x86_64-w64-mingw32-g++ REQUIRED)
find_program(DPD_GCC_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(DPD_GCC_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
# fwimage, which lays out the firmware files, is built with the host's clang.
find_program(DPD_CLANGXX NAMES clang++ clang++-14 REQUIRED)

set(CMAKE_CXX_COMPILER ${DPD_GCCXX})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
