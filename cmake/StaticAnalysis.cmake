# clang-tidy over the driver, the emulator and the tools, with the checks of
# .clang-tidy: CTest's static.clang-tidy. The host build analyses everything
# it compiles; the sanitizer build adds the fuzz targets, which only it
# compiles. A finding fails the test (WarningsAsErrors).
find_program(DPD_RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
find_program(DPD_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
cmake_host_system_information(RESULT DPD_CORES QUERY NUMBER_OF_LOGICAL_CORES)
if(DPD_CORES GREATER 8)
  set(DPD_CORES 8)
endif()
if(DPD_SANITIZE)
  set(DPD_ANALYSED "fuzz")
else()
  set(DPD_ANALYSED "driver|chipset|platform|lib|arch|emulator|judge|sim|sweep|tools/fv")
endif()
if(NOT DPD_RUN_CLANG_TIDY OR NOT DPD_CLANG_TIDY)
  add_test(NAME static.clang-tidy COMMAND sh -c "echo 'clang-tidy not found: scripts/setup installs it'; exit 1")
  return()
endif()
add_test(NAME static.clang-tidy
  COMMAND ${Python3_EXECUTABLE} ${DPD_RUN_CLANG_TIDY} -p ${CMAKE_BINARY_DIR} -clang-tidy-binary ${DPD_CLANG_TIDY}
          -quiet -j ${DPD_CORES} "^${PROJECT_SOURCE_DIR}/(${DPD_ANALYSED})/(?!.*tests/).*\\.(cpp|c)$"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(static.clang-tidy PROPERTIES PROCESSORS ${DPD_CORES} TIMEOUT 3600 LABELS static COST 200)
