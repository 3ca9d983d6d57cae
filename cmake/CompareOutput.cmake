# Runs a program and compares what it prints with a file:
#   cmake -DPROGRAM=<exe> -DARGS=<a|b|...> -DEXPECTED=<file> [-DEMULATOR=<a|b|...>]
#         [-DOUTPUT_FILE=<file>] -P CompareOutput.cmake
# With OUTPUT_FILE the program's standard output is that file instead of a pipe.
# Lists use "|" so they pass through add_test unsplit. Line ends are compared as lines:
# a Windows program's console output ends its lines with CR LF.
cmake_minimum_required(VERSION 3.20)
foreach(v PROGRAM EXPECTED)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "CompareOutput: ${v} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
if(DEFINED OUTPUT_FILE)
  file(REMOVE "${OUTPUT_FILE}")
  execute_process(COMMAND ${emulator} ${PROGRAM} ${args}
    OUTPUT_FILE "${OUTPUT_FILE}" ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(READ "${OUTPUT_FILE}" out)
else()
  execute_process(COMMAND ${emulator} ${PROGRAM} ${args}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${args} exited with ${rc}: ${err}")
endif()
string(REPLACE "\r\n" "\n" out "${out}")
file(READ "${EXPECTED}" want)
if(DEFINED VERSION)
  string(REPLACE "@VERSION@" "${VERSION}" want "${want}")
endif()
if(NOT out STREQUAL want)
  message(FATAL_ERROR "${PROGRAM} ${args} printed\n---\n${out}---\ninstead of\n---\n${want}---")
endif()
