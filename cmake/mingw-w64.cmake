# Toolchain for the Windows program: MinGW-w64 (POSIX thread model) on Debian, every
# library linked statically from the prefix scripts/build-win-deps builds, and the
# test programs run under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVELQOR_WIN_PREFIX=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile re-reads this file in its own project: pass the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQOR_WIN_PREFIX)
if(NOT VELQOR_WIN_PREFIX AND DEFINED ENV{VELQOR_WIN_PREFIX})
  set(VELQOR_WIN_PREFIX "$ENV{VELQOR_WIN_PREFIX}")
endif()
if(NOT VELQOR_WIN_PREFIX OR NOT IS_DIRECTORY "${VELQOR_WIN_PREFIX}/lib")
  message(FATAL_ERROR "VELQOR_WIN_PREFIX must name the prefix printed by scripts/build-win-deps (got '${VELQOR_WIN_PREFIX}')")
endif()
set(VELQOR_WIN_PREFIX "${VELQOR_WIN_PREFIX}" CACHE PATH "Cross-built libraries for the Windows program")

# Headers, libraries and CMake packages come from the prefix and the MinGW runtime
# only, programs (protoc, the compilers) from this machine.
set(CMAKE_FIND_ROOT_PATH "${VELQOR_WIN_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's modules only; their paths are already absolute.
set(ENV{PKG_CONFIG_LIBDIR} "${VELQOR_WIN_PREFIX}/lib/pkgconfig:${VELQOR_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")

# One self-contained program: no MinGW runtime DLLs beside it. GCC 12's static
# libstdc++ defines std::type_info::operator== out of line as well as the header's
# inline one in every object that compares types; the two are the same function.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Test programs (and gtest_discover_tests' listing) run through Wine in a prefix of
# this build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;${CMAKE_BINARY_DIR}/wine")
