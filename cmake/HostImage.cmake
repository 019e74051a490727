# The host image: the same driver sources as a position-independent shared
# object that the emulator's image loader maps, one copy per load.
add_library(DisplayPolicyDxeHost SHARED ${DPD_DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/arch/host/CpuInstructions.cpp)
target_include_directories(DisplayPolicyDxeHost PRIVATE ${DPD_DRIVER_INCLUDE_DIRS})
# No sibling calls: a service the driver calls last returns into the driver,
# so the emulator charges every call to the image that made it, whatever the
# optimisation level.
target_compile_options(DisplayPolicyDxeHost PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
  -fPIC -fvisibility=hidden -fno-omit-frame-pointer -fno-optimize-sibling-calls -ffunction-sections -fdata-sections)
# No start files, no libraries; every import is an instruction hook or an
# instrumentation runtime, resolved by the loader.
target_link_options(DisplayPolicyDxeHost PRIVATE
  -nostdlib -fuse-ld=lld -Wl,--hash-style=sysv -Wl,-z,now -Wl,-Bsymbolic -Wl,-e,ImageEntryPoint)
set_target_properties(DisplayPolicyDxeHost PROPERTIES OUTPUT_NAME DisplayPolicyDxe PREFIX "" SUFFIX ".host.so")
if(DPD_SANITIZE)
  # Coverage as libFuzzer instruments it, so fuzz targets see the driver.
  target_compile_options(DisplayPolicyDxeHost PRIVATE
    -fsanitize=address,undefined -fno-sanitize=function,vptr -fno-sanitize-recover=all -fsanitize=fuzzer-no-link)
endif()
