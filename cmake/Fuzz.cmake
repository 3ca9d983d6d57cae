# velqor_fuzz(NAME <name> SOURCE <harness.cpp> SOURCES <project sources...>
#             [PKGS <pkg-config prefixes...>] [LIBS <unsanitised CMake library targets...>]
#             [ARGS <extra libFuzzer options...>])
#
# A fuzz entry point (LLVMFuzzerTestOneInput in the harness) over the listed project
# sources (paths from the top folder), in two forms, both only in the sanitised build:
#
# - <name>_fuzz, what CTest runs (test <name>_fuzz): the harness built by g++ like every
#   test, linked with the package libraries that already hold SOURCES (and LIBS, PKGS)
#   and with a small replay main (testing/fuzzreplay) that runs every committed seed
#   once, as `<fuzzer> -runs=0` does. It costs one compile and one link.
# - <name>_fuzzer, the libFuzzer program built with clang (g++ has no libFuzzer) from the
#   harness and SOURCES compiled again with AddressSanitizer and UndefinedBehaviorSanitizer.
#   It is built only by the `fuzzers` target (`make fuzz`), skipped with a note without
#   clang. PKGS names pkg_check_modules prefixes whose flags and libraries it needs;
#   LIBS names libraries of this build compiled without sanitizers (the
#   protobuf-generated ones), linked as they are.
#
# The seed corpus is the package's testdata/fuzz/<name>/. `make fuzz` runs every program
# for a set time (scripts/fuzz reads the list this writes under <build>/fuzz/targets/).
set(VELQOR_FUZZ_SHIM ${PROJECT_SOURCE_DIR}/corvimbel/binary/fuzz/compat/expected_shim.h)
if(VELQOR_SANITIZE)
  file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/fuzz/targets)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz/targets)
  # `make fuzz` builds this; the everyday build leaves the clang programs out.
  add_custom_target(fuzzers)
endif()

function(_velqor_fuzz_probe)
  get_property(done GLOBAL PROPERTY VELQOR_FUZZ_PROBED)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY VELQOR_FUZZ_PROBED TRUE)
  set_property(GLOBAL PROPERTY VELQOR_FUZZ_OK FALSE)
  set(dir ${PROJECT_BINARY_DIR}/fuzz)
  find_program(VELQOR_FUZZ_CXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(NOT VELQOR_FUZZ_CXX)
    message(STATUS "libFuzzer programs skipped: clang++ not found")
    return()
  endif()
  file(WRITE ${dir}/probe.cpp "#include <expected>\n#include <string>\nstd::expected<int, std::string> f() { return 1; }\nextern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return *f() - 1; }\n")
  execute_process(
    COMMAND ${VELQOR_FUZZ_CXX} -std=c++2b -fsanitize=fuzzer,address,undefined -include ${VELQOR_FUZZ_SHIM}
            ${dir}/probe.cpp -o ${dir}/probe
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(STATUS "libFuzzer programs skipped: ${VELQOR_FUZZ_CXX} cannot build a libFuzzer program")
    return()
  endif()
  set_property(GLOBAL PROPERTY VELQOR_FUZZ_OK TRUE)
endfunction()

function(velqor_fuzz)
  cmake_parse_arguments(ARG "" "NAME;SOURCE" "SOURCES;PKGS;LIBS;ARGS" ${ARGN})
  if(NOT VELQOR_SANITIZE)
    return()
  endif()
  _velqor_fuzz_probe()
  # The libraries' own dependencies are known only once every folder was read, so
  # the program is declared at the end of the top folder.
  set_property(GLOBAL PROPERTY VELQOR_FUZZ_ARGS_${ARG_NAME} "${ARGN}")
  set_property(GLOBAL PROPERTY VELQOR_FUZZ_DIR_${ARG_NAME} "${CMAKE_CURRENT_SOURCE_DIR}")
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _velqor_fuzz_add ${ARG_NAME})")
endfunction()

# The library targets of LIBS and, transitively, those they link.
function(_velqor_fuzz_closure out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen OR t MATCHES "::")
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(more ${t} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND todo ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The package library target that compiles the source file src (a path from the top
# folder): a static library declared in the file's folder or the nearest folder above.
function(_velqor_fuzz_owner src out)
  set(file ${PROJECT_SOURCE_DIR}/${src})
  get_filename_component(dir ${file} DIRECTORY)
  while(dir MATCHES "^${PROJECT_SOURCE_DIR}/")
    if(EXISTS ${dir}/CMakeLists.txt)
      get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t ${targets})
        get_target_property(type ${t} TYPE)
        if(NOT type STREQUAL "STATIC_LIBRARY")
          continue()
        endif()
        get_target_property(srcs ${t} SOURCES)
        foreach(s ${srcs})
          get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
          if(abs STREQUAL file)
            set(${out} ${t} PARENT_SCOPE)
            return()
          endif()
        endforeach()
      endforeach()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  message(FATAL_ERROR "fuzz: no library of this build compiles ${src}")
endfunction()

# velqor_fuzz_replay(<target> <harness.cpp> <output dir> <libraries...>): the g++-built
# seed replay program of a fuzz entry point, linked with the given libraries.
function(velqor_fuzz_replay target harness out_dir)
  if(NOT TARGET velqor_fuzz_replay_main)
    add_library(velqor_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/testing/fuzzreplay/replay.cpp)
    velqor_warnings(velqor_fuzz_replay_main)
  endif()
  add_executable(${target} ${harness})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${target} PRIVATE velqor_fuzz_replay_main ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out_dir})
endfunction()

function(_velqor_fuzz_add name)
  get_property(args GLOBAL PROPERTY VELQOR_FUZZ_ARGS_${name})
  get_property(src_dir GLOBAL PROPERTY VELQOR_FUZZ_DIR_${name})
  cmake_parse_arguments(ARG "" "NAME;SOURCE" "SOURCES;PKGS;LIBS;ARGS" ${args})
  set(dir ${PROJECT_BINARY_DIR}/fuzz/${ARG_NAME})
  set(corpus ${src_dir}/testdata/fuzz/${ARG_NAME})
  set(harness ${ARG_SOURCE})
  if(NOT IS_ABSOLUTE ${harness})
    set(harness ${src_dir}/${harness})
  endif()

  # The replay program links the libraries that hold the sources; a harness over
  # header code alone links its own folder's libraries.
  set(owners "")
  foreach(src ${ARG_SOURCES})
    _velqor_fuzz_owner(${src} owner)
    list(APPEND owners ${owner})
  endforeach()
  if(NOT owners)
    get_property(targets DIRECTORY ${src_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND owners ${t})
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES owners)
  set(pkgs "")
  foreach(p ${ARG_PKGS})
    list(APPEND pkgs PkgConfig::${p})
  endforeach()
  velqor_fuzz_replay(${ARG_NAME}_fuzz ${harness} ${dir} ${owners} ${ARG_LIBS} ${pkgs})
  set_target_properties(${ARG_NAME}_fuzz PROPERTIES OUTPUT_NAME ${ARG_NAME}_replay)
  # The committed seeds are only read: CTest runs each once.
  add_test(NAME ${ARG_NAME}_fuzz
    COMMAND $<TARGET_FILE:${ARG_NAME}_fuzz> -runs=0 -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=512
            ${ARG_ARGS} -artifact_prefix=${dir}/ ${corpus})

  get_property(ok GLOBAL PROPERTY VELQOR_FUZZ_OK)
  if(NOT ok)
    return()
  endif()
  find_program(VELQOR_FUZZ_CXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  find_program(VELQOR_FUZZ_CCACHE ccache)
  _velqor_fuzz_closure(closure ${ARG_LIBS})
  set(ARG_LIBS ${closure})

  # A target that compiles parts of base by hand gets the small encoding, hashing,
  # charset and atomic-file files too: the helpers call into them, and they move between files.
  foreach(src ${ARG_SOURCES})
    if(src MATCHES "^base/")
      foreach(extra base/strings.cpp base/error.cpp base/encoding.cpp base/hash.cpp base/charset.cpp base/unicode_icu.cpp base/atomicfile.cpp base/diskfull.cpp)
        if(NOT extra IN_LIST ARG_SOURCES)
          list(APPEND ARG_SOURCES ${extra})
        endif()
      endforeach()
      foreach(pkg OPENSSL ICU FMT)
        if(NOT pkg IN_LIST ARG_PKGS)
          list(APPEND ARG_PKGS ${pkg})
        endif()
      endforeach()
      break()
    endif()
  endforeach()

  set(cflags "")
  set(libs "")
  foreach(p ${ARG_PKGS})
    list(APPEND cflags ${${p}_CFLAGS})
    list(APPEND libs ${${p}_LINK_LIBRARIES})
  endforeach()
  set(deps "")
  foreach(l ${ARG_LIBS})
    list(APPEND libs $<TARGET_FILE:${l}>)
    list(APPEND deps ${l})
  endforeach()
  if(ARG_LIBS)
    list(APPEND cflags -isystem ${PROJECT_BINARY_DIR}/gen/corvimbel/proto)
    list(APPEND libs ${PROTOBUF_LINK_LIBRARIES})
  endif()
  set(flags -std=c++2b -g1 -O1 -fno-omit-frame-pointer
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -Wno-builtin-macro-redefined -include ${VELQOR_FUZZ_SHIM}
      -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/gen ${cflags})

  set(objects "")
  foreach(src ${harness} ${ARG_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${PROJECT_SOURCE_DIR}/${src})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${dir}/${flat}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${VELQOR_FUZZ_CCACHE} ${VELQOR_FUZZ_CXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} ${VELQOR_FUZZ_SHIM} ${deps}
      DEPFILE ${obj}.d
      COMMENT "clang++ (fuzz) ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(fuzzer ${dir}/${ARG_NAME}_fuzzer)
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${VELQOR_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${objects} -o ${fuzzer}
            -Wl,--start-group ${libs} -Wl,--end-group -lpthread
    DEPENDS ${objects} ${deps}
    COMMENT "Linking ${ARG_NAME}_fuzzer"
    VERBATIM)
  add_custom_target(${ARG_NAME}_fuzzer DEPENDS ${fuzzer})
  add_dependencies(fuzzers ${ARG_NAME}_fuzzer)

  # Inputs that a longer run finds go to the build tree, and a crash's input is written
  # beside the program.
  set(line "${ARG_NAME}\t${fuzzer}\t${corpus}\t${dir}")
  foreach(a ${ARG_ARGS})
    string(APPEND line "\t${a}")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/targets/${ARG_NAME} "${line}\n")
endfunction()
