/*
 * Answers the free space of a volume with one GetDiskFreeSpaceExW call, passing on the system's
 * error when it fails.
 */
#include <windows.h>

#include "internal/platform/disk.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

base::Result<uint64_t> FreeBytes(const std::string& path) {
  ULARGE_INTEGER caller{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(win::Wide(path).c_str(), &caller, &total, &free)) {
    return base::Fail(win::Error(::GetLastError()));
  }
  // A quota can make caller smaller than free, so caller is not used.
  return static_cast<uint64_t>(free.QuadPart);
}

}  // namespace velqor::platform
