# Warnings for our own targets (generated code is compiled without them). The
# test trees refuse to build with any (the sanitised ones by default, the Windows test
# tree by the Makefile's -DVELQOR_WERROR=ON): a warning nobody reads is a fault nobody
# fixes. The optimised builds only warn, so a newer compiler's new warning does not
# stop a user's build.
if(VELQOR_SANITIZE OR VELQOR_TSAN)
  set(velqor_werror_default ON)
else()
  set(velqor_werror_default OFF)
endif()
option(VELQOR_WERROR "Treat warnings in our own code as errors" ${velqor_werror_default})
# GCC 12's optimiser reports -Wrestrict inside libstdc++'s operator+ of std::string
# (GCC bug 105329, fixed in GCC 13): a false positive about library code that would
# scroll past every optimised build. Silenced for that compiler alone, so a later one
# still checks our code.
set(velqor_no_restrict "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(velqor_no_restrict -Wno-restrict)
endif()
function(velqor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    ${velqor_no_restrict}
    # A Result, Status or Error left unread is a lost failure: refuse to build it.
    -Werror=unused-result $<$<BOOL:${VELQOR_WERROR}>:-Werror>)
endfunction()

# velqor_library(NAME SOURCES ... [DEPS ...])
# One package = one static library. Include paths are rooted at the top folder,
# so code includes "base/error.h", "internal/store/store.h", "corvimbel/binary/node.h".
function(velqor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  velqor_warnings(${name})
endfunction()

# velqor_test(NAME SOURCES ... [DEPS ...] [LABEL label] [LOCK resource])
# One GoogleTest executable per package, registered with CTest. Tests run from the
# package's source folder so they can find testdata/ by relative path. A labelled
# suite is left to the run that asks for its label (the Linux run leaves out "wine");
# tests that hold one resource (a Wine prefix's service manager) run one at a time.
function(velqor_test name)
  cmake_parse_arguments(ARG "" "LABEL;LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} PkgConfig::GMOCK_MAIN PkgConfig::GMOCK PkgConfig::GTEST Threads::Threads)
  # Relative to the folder the tests run in: an absolute path would make the objects
  # of each clone differ, and the compiler cache of one clone useless to the next.
  target_compile_definitions(${name} PRIVATE VELQOR_TESTDATA="testdata")
  velqor_warnings(${name})
  if(WIN32)
    # Only the listed suites are built for Windows; their tests are listed under Wine
    # when CTest runs, so building needs no Wine.
    # The others, and the cases the Wine run leaves out, are listed with their reasons
    # (cmake/Windows.cmake) for scripts/windows-test to print.
    if(NOT name IN_LIST VELQOR_WINDOWS_TESTS)
      if(VELQOR_WINDOWS_RELEASE)
        return()
      endif()
      if(DEFINED VELQOR_WINDOWS_LEFT_OUT_${name})
        set_property(GLOBAL APPEND PROPERTY VELQOR_WINDOWS_LEFT_OUT "${name}: ${VELQOR_WINDOWS_LEFT_OUT_${name}}")
      else()
        message(WARNING "${name} is neither built for Windows nor left out with a reason: "
                        "name it in cmake/Windows.cmake")
        set_property(GLOBAL APPEND PROPERTY VELQOR_WINDOWS_LEFT_OUT "${name}: NO REASON GIVEN")
      endif()
      return()
    endif()
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
    set(props ENVIRONMENT "VELQOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(ARG_LOCK)
      list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
    endif()
    set(filter "")
    if(DEFINED VELQOR_WINDOWS_EXCLUDE_${name})
      set(filter TEST_FILTER "-${VELQOR_WINDOWS_EXCLUDE_${name}}")
      set_property(GLOBAL APPEND PROPERTY VELQOR_WINDOWS_LEFT_OUT
                   "${name} ${VELQOR_WINDOWS_EXCLUDE_${name}}: ${VELQOR_WINDOWS_EXCLUDE_REASON_${name}}")
    endif()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 120
                         DISCOVERY_MODE PRE_TEST ${filter} PROPERTIES ${props})
    return()
  endif()
  set(props ENVIRONMENT "VELQOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABEL)
    list(APPEND props LABELS ${ARG_LABEL})
  endif()
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# velqor_embed(TARGET NAME FILES ...): compiles the files into the target as a table
# of (name, bytes) reachable through the generated header "<NAME>_embed.h".
function(velqor_embed target name)
  set(files ${ARGN})
  set(out_dir ${PROJECT_BINARY_DIR}/gen/embed)
  set(out_cpp ${out_dir}/${name}_embed.cpp)
  set(out_h ${out_dir}/${name}_embed.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h}
            -DBASE_DIR=${CMAKE_CURRENT_SOURCE_DIR} "-DFILES=${files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()

# Adds every folder below the given roots that holds a CMakeLists.txt.
function(velqor_add_packages)
  foreach(root ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
           ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
      list(SORT lists)
      foreach(l ${lists})
        get_filename_component(dir ${l} DIRECTORY)
        set(wanted TRUE)
        if(VELQOR_ONLY)
          # -DVELQOR_ONLY="base;internal/store" limits the build to those folders
          # (handy while other folders are half-written).
          set(wanted FALSE)
          foreach(prefix ${VELQOR_ONLY})
            if(dir STREQUAL prefix OR dir MATCHES "^${prefix}/")
              set(wanted TRUE)
            endif()
          endforeach()
        endif()
        if(wanted AND NOT dir MATCHES "(^|/)(testdata|node_modules)(/|$)")
          if(WIN32)
            # Built only when named in cmake/Windows.cmake or linked by what is.
            add_subdirectory(${dir} EXCLUDE_FROM_ALL)
          else()
            add_subdirectory(${dir})
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
