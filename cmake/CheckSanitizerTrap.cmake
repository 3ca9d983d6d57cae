# Runs the program that overflows a signed int and checks that the sanitised build
# stops it with a report naming the line:
#   cmake -DPROGRAM=<exe> -P CheckSanitizerTrap.cmake
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} overflowed a signed int and went on (printed ${out})")
endif()
if(NOT err MATCHES "AddressSanitizer: ILL" OR NOT err MATCHES "sanitizer_trap\\.cpp:[0-9]+")
  message(FATAL_ERROR "${PROGRAM} stopped (${rc}) without a report naming the line:\n${err}")
endif()
