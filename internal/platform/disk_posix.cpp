/*
 * Answers the free space of a volume with one statvfs call, passing on the system's reason when it
 * fails.
 */
#include "internal/platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velqor::platform {

base::Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Fail(base::Error(std::generic_category().message(errno)));
  // Blocks are counted in f_frsize units: 1000 free blocks of 4096 make 4096000 bytes.
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace velqor::platform
