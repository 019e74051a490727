# The GCC image's symbols into its link map, then the image stripped of them:
# GNU ld's map lists only global symbols, and traces name the static routines
# too. The strip writes a time stamp of its own: SOURCE_DATE_EPOCH's.
# cmake -DNM=... -DOBJCOPY=... -DIMAGE=... -DMAP=... -DEPOCH=... -P GccImageSymbols.cmake
execute_process(COMMAND ${NM} -n ${IMAGE} OUTPUT_VARIABLE Listing RESULT_VARIABLE Failed)
if(Failed)
  message(FATAL_ERROR "${NM} could not list the symbols of ${IMAGE}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [tTdDbBrR] [^\n]+" Lines "${Listing}")
set(Text "\nSymbols of the image\n\n")
foreach(Line IN LISTS Lines)
  string(REGEX REPLACE "^([0-9a-f]+) . (.+)$" "                0x\\1                \\2" Entry "${Line}")
  string(APPEND Text "${Entry}\n")
endforeach()
file(APPEND ${MAP} "${Text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${EPOCH} ${OBJCOPY} --strip-all ${IMAGE}
  RESULT_VARIABLE Failed)
if(Failed)
  message(FATAL_ERROR "${OBJCOPY} could not strip ${IMAGE}")
endif()
