# What the sanitised test trees (VELQOR_SANITIZE, VELQOR_TSAN) do differently from the
# optimised build, to keep a cold `make test` cheap on a small machine:
# - the static libraries are thin archives: they name their object files instead of
#   holding a second copy of them;
# - programs are linked by lld (else gold) when the machine has it: the sanitised test
#   programs are large and many, and GNU ld takes twice to three times the CPU;
# - the programs of the AddressSanitizer tree are not position-independent: a sanitised
#   program's data holds millions of pointers (the sanitisers' tables of globals and
#   types, the schema descriptors), each a relocation record in a PIE, a third of its
#   size; and the line tables of every program are compressed;
# - every library and program is compiled in unity batches: with the sanitisers at
#   -O0, every inline function and template a file uses is compiled again in each file,
#   and a batch does that once (about half the compile CPU). A batch holds up to 32
#   files, so most targets are one batch and the client library two: the client's
#   batches of 8, merged two by two, took a third less CPU; its test program in one
#   batch needs about 3.6 GB at its peak. The files of a batch are one translation
#   unit, so the file-local names of a target's files must differ: a test file whose
#   helpers clash keeps them in a namespace named after the file, and a clash shows as
#   "redefinition of ... {anonymous}::..." in a unity/ batch file;
# - undefined behaviour traps instead of calling UBSan's runtime (CMakeLists.txt), and
#   every program is given AddressSanitizer options that report the trap's stack and line;
# - the benchmarks are left out of the default build (they measure the optimised build;
#   `ninja <name>_bench` still builds one here).
if(NOT VELQOR_SANITIZE AND NOT VELQOR_TSAN)
  macro(velqor_test_tree_finish)
  endmacro()
  return()
endif()

foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

option(VELQOR_FAST_LINKER "Link the test trees with lld or gold when present" ON)
if(VELQOR_FAST_LINKER)
  foreach(ld lld gold)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=${ld})
    check_cxx_source_compiles("int main() { return 0; }" VELQOR_LINKER_${ld})
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(VELQOR_LINKER_${ld})
      add_link_options(-fuse-ld=${ld})
      break()
    endif()
  endforeach()
endif()

if(VELQOR_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,--compress-debug-sections=zlib VELQOR_LINKER_COMPRESS)
if(VELQOR_LINKER_COMPRESS)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# The targets of every folder below dir.
function(_velqor_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subs})
    _velqor_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(VELQOR_UNITY_BATCH 32)

# The batches of these targets need 2 to 3.5 GB each to compile: they share a pool
# with one place per 6 GB of memory, so that a small machine building with as many
# jobs as it has cores compiles them one at a time rather than running out of memory.
set(VELQOR_HEAVY_TARGETS corvimbel_client_test corvimbel_client velqor_testing_fakewa)
cmake_host_system_information(RESULT velqor_mem_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR velqor_heavy_jobs "${velqor_mem_mb} / 6144")
if(velqor_heavy_jobs LESS 1)
  set(velqor_heavy_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS velqor_heavy=${velqor_heavy_jobs})

# The batches are written here rather than by CMake's UNITY_BUILD, whose batch files
# name their sources by absolute path: a batch then differs between two clones, and
# the compiler cache (with base_dir set to the clone, as the Makefile does) could
# never reuse an object compiled in another checkout. These name them relative to the
# batch file, so the batches of every clone are the same text.
function(_velqor_unity t)
  get_target_property(srcs ${t} SOURCES)
  if(NOT srcs)
    return()
  endif()
  get_target_property(sdir ${t} SOURCE_DIR)
  get_target_property(bdir ${t} BINARY_DIR)
  set(dir ${bdir}/unity/${t})
  set(files "")
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(IS_ABSOLUTE "${s}")
      list(APPEND files "${s}")
    elseif(EXISTS "${sdir}/${s}")
      list(APPEND files "${sdir}/${s}")
    else()
      list(APPEND files "${bdir}/${s}")
    endif()
  endforeach()
  if(NOT files)
    return()
  endif()
  set(batches "")
  set(text "")
  set(count 0)
  set(index 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${dir}" "${f}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VELQOR_UNITY_BATCH)
      file(CONFIGURE OUTPUT "${dir}/batch_${index}.cxx" CONTENT "/* generated */\n${text}" @ONLY)
      list(APPEND batches "${dir}/batch_${index}.cxx")
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/batch_${index}.cxx" CONTENT "/* generated */\n${text}" @ONLY)
    list(APPEND batches "${dir}/batch_${index}.cxx")
  endif()
  # The sources stay in the target (so generated ones are still made before it is
  # compiled, and IDEs still list them) but are compiled only through their batch.
  set_source_files_properties(${files} DIRECTORY "${sdir}" PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${t} PRIVATE ${batches})
endfunction()

# Called once every folder is read.
function(velqor_test_tree_finish)
  if(VELQOR_SANITIZE)
    # Undefined behaviour traps in this tree: this program shows that a trap is still
    # reported with its source line.
    add_executable(velqor_sanitizer_trap ${PROJECT_SOURCE_DIR}/cmake/sanitizer_trap.cpp)
    add_test(NAME sanitizer_reports_undefined_behaviour_with_its_line
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:velqor_sanitizer_trap>
              -P ${PROJECT_SOURCE_DIR}/cmake/CheckSanitizerTrap.cmake)
  endif()
  _velqor_all_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(t MATCHES "_bench($|_)")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(VELQOR_SANITIZE AND type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
    endif()
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      _velqor_unity(${t})
    endif()
    if(t IN_LIST VELQOR_HEAVY_TARGETS)
      set_property(TARGET ${t} PROPERTY JOB_POOL_COMPILE velqor_heavy)
    endif()
  endforeach()
endfunction()
