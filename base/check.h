// Invariants of the program itself: what a caller must never do and what a library
// must never answer. A broken one is a fault in this program, not in its input, and
// going on would corrupt data or memory, so the check writes what broke, where, to
// standard error and aborts (a crash dump or the sanitizer's report follows).
//
// CHECK is on in every build: the conditions are cheap, and a release that goes on
// past a broken invariant is the one where it matters most. DCHECK is for the costly
// ones (a walk over a whole table) and runs only where NDEBUG is not defined (the
// debug and test trees). Input from outside (a peer, a file, a user) is never
// checked this way: it gets an error.
#pragma once

#include <string_view>

namespace base {

// Writes "check failed at file:line: what (condition)" and aborts.
[[noreturn]] void CheckFailed(std::string_view file, int line, std::string_view condition, std::string_view what);

}  // namespace base

// CHECK(cond, "what broke, in the caller's words")
#define CHECK(cond, what)                                   \
  do {                                                      \
    if (!(cond)) [[unlikely]]                               \
      ::base::CheckFailed(__FILE__, __LINE__, #cond, what); \
  } while (0)

#ifdef NDEBUG
#define DCHECK(cond, what) \
  do {                     \
    if (false) {           \
      (void)(cond);        \
    }                      \
  } while (0)
#else
#define DCHECK(cond, what) CHECK(cond, what)
#endif
