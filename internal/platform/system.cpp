/*
 * Joins two names chosen by the compiler's target macros into one string, asking nothing of the
 * system at run time. A 32-bit x86 build therefore reads "386" on a 64-bit machine too. Android is
 * tested before Linux because its compilers define both macros.
 */
#include "internal/platform/system.h"

namespace velqor::platform {

namespace {

// One program file runs on one system only, so the build's target names it.
constexpr const char* kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__ANDROID__)
    "android";
#elif defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__OpenBSD__)
    "openbsd";
#elif defined(__NetBSD__)
    "netbsd";
#else
    "unknown";
#endif

// Where two macros are joined by "or", the second is the Microsoft compiler's name for the same
// processor.
constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__) || defined(_M_ARM)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

}  // namespace

std::string OSArch() { return std::string(kOS) + "/" + kArch; }

}  // namespace velqor::platform
