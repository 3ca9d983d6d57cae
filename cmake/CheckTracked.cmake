# Fails when the repository tracks files of a CMake build tree (an in-source build
# committed by mistake) or the packages in dist/: they hold one machine's paths and
# compiled programs.
# Run as: cmake -DSOURCE_DIR=<repo> -P CheckTracked.cmake
find_package(Git QUIET)
if(NOT GIT_EXECUTABLE OR NOT EXISTS "${SOURCE_DIR}/.git")
  message(STATUS "not a git checkout; nothing to check")
  return()
endif()
execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" ls-files
  OUTPUT_VARIABLE tracked RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git ls-files failed (${rc})")
endif()
string(REPLACE "\n" ";" tracked "${tracked}")
set(bad "")
foreach(f IN LISTS tracked)
  if(f MATCHES "^dist/" OR f MATCHES "(^|/)(CMakeCache\\.txt|CMakeFiles/|cmake_install\\.cmake|CTestTestfile\\.cmake|build\\.ninja|\\.ninja_(deps|log)|compile_commands\\.json)")
    list(APPEND bad "${f}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "build-tree or dist files are tracked; remove them with git rm --cached:\n  ${shown}")
endif()
