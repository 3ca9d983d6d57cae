#include "internal/platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace velqor::platform {

base::Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Fail(base::Error(std::strerror(errno)));
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace velqor::platform
