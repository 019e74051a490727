# The host image: the same driver sources as a position-independent shared
# object that the emulator's image loader maps, one copy per load.
function(dpd_host_image Target Suffix)
  add_library(${Target} SHARED ${DPD_DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/arch/host/CpuInstructions.cpp)
  target_include_directories(${Target} PRIVATE ${DPD_DRIVER_INCLUDE_DIRS})
  # No sibling calls: a service the driver calls last returns into the
  # driver, so the emulator charges every call to the image that made it,
  # whatever the optimisation level.
  target_compile_options(${Target} PRIVATE ${DPD_DRIVER_COMPILE_OPTIONS}
    -fPIC -fvisibility=hidden -fno-omit-frame-pointer -fno-optimize-sibling-calls -ffunction-sections
    -fdata-sections ${ARGN})
  # A hook before each load and store, for the emulator's SMM boundary.
  target_compile_options(${Target} PRIVATE -fsanitize-coverage=edge,trace-loads,trace-stores)
  # No start files, no libraries; every import is an instruction hook or an
  # instrumentation runtime, resolved by the loader.
  target_link_options(${Target} PRIVATE
    -nostdlib -fuse-ld=lld -Wl,--hash-style=sysv -Wl,-z,now -Wl,-Bsymbolic -Wl,-e,ImageEntryPoint)
  set_target_properties(${Target} PROPERTIES OUTPUT_NAME DisplayPolicyDxe PREFIX "" SUFFIX ${Suffix})
endfunction()

if(DPD_FUZZ_ONLY)
  # The service's sanitizers, optimisation and coverage, and nothing that
  # needs a library the image cannot import (a C++ library, a profile
  # runtime). Without RTTI there are no vptr or function checks.
  set(DPD_DRIVER_FUZZ_FLAGS ${DPD_FUZZ_FLAG_LIST})
  list(FILTER DPD_DRIVER_FUZZ_FLAGS INCLUDE REGEX "^-(f(no-)?sanitize|O|g|fno-omit-frame-pointer)")
  list(FILTER DPD_DRIVER_FUZZ_FLAGS EXCLUDE REGEX "^-fsanitize=fuzzer$")
  dpd_host_image(DisplayPolicyDxeHost ".host.so" ${DPD_DRIVER_FUZZ_FLAGS} -fno-sanitize=function,vptr)
elseif(DPD_SANITIZE)
  # Coverage as libFuzzer instruments it, so fuzz targets see the driver.
  dpd_host_image(DisplayPolicyDxeHost ".host.so"
    -fsanitize=address,undefined -fno-sanitize=function,vptr -fno-sanitize-recover=all -fsanitize=fuzzer-no-link)
  # Coverage alone, for counting the driver's own branches (the sanitizers add
  # a failure branch to every check they make), each routine kept whole.
  dpd_host_image(DisplayPolicyDxeCoverage ".coverage.so" -fsanitize=fuzzer-no-link -fno-inline)
else()
  dpd_host_image(DisplayPolicyDxeHost ".host.so")
endif()
