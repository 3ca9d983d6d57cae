#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void CheckFailed(std::string_view file, int line, std::string_view condition, std::string_view what) {
  // Plain stdio: the logger, the heap or the lock a check was about may be the part
  // that broke.
  std::fprintf(stderr, "check failed at %.*s:%d: %.*s (%.*s)\n", static_cast<int>(file.size()), file.data(), line,
               static_cast<int>(what.size()), what.data(), static_cast<int>(condition.size()), condition.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
