# The Windows program's libraries: the static builds in VELQOR_WIN_PREFIX (see
# cmake/mingw-w64.cmake), under the same PkgConfig:: names as on Linux.
if(VELQOR_SANITIZE OR VELQOR_TSAN)
  message(FATAL_ERROR "the sanitizers exist on the Linux build only")
endif()

# Everything is linked statically, so each module's private libraries are needed too.
set(PKG_CONFIG_ARGN --static)
# pkg-config's bare -l names (libcurl's -lpthread) become full paths through
# find_library, which would take MinGW's DLL import library first and make the
# program need libwinpthread-1.dll at start-up.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libssl libcrypto)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SIGNAL REQUIRED IMPORTED_TARGET libsignal-protocol-c)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(GTEST REQUIRED IMPORTED_TARGET gtest)
pkg_check_modules(GMOCK REQUIRED IMPORTED_TARGET gmock)
pkg_check_modules(GMOCK_MAIN REQUIRED IMPORTED_TARGET gmock_main)
# protoc runs here, so it is this machine's, of the same version as the prefix's library.
find_program(PROTOC protoc REQUIRED)
find_package(Boost 1.81 REQUIRED)

# The Windows system libraries the above and our platform layer use.
set(VELQOR_WIN_SYSTEM_LIBS ws2_32 mswsock crypt32 bcrypt secur32 iphlpapi advapi32 userenv shell32 ole32 user32 wldap32 normaliz)
foreach(t OPENSSL CURL HTTPLIB)
  set_property(TARGET PkgConfig::${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${VELQOR_WIN_SYSTEM_LIBS})
endforeach()
# Everything a program links ends with them, whichever library pulled them in first.
link_libraries(${VELQOR_WIN_SYSTEM_LIBS})
# libcurl is linked statically: its headers must not declare the DLL imports.
set_property(TARGET PkgConfig::CURL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# Not on Windows: ICU (the text helpers use the system's own calls there) and Google
# Benchmark (benchmarks measure the Linux build). Empty stand-ins keep the targets that
# name them declarable; nothing that needs them is built (see cmake/Windows.cmake).
foreach(t ICU BENCHMARK)
  add_library(PkgConfig::${t} INTERFACE IMPORTED)
endforeach()
