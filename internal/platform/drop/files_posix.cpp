// File operations of the drop folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/drop/drop.h"

namespace velqor::platform {
namespace {
const base::Error kExists("file exists");
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return base::Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without RENAME_NOREPLACE: a hard link refuses an existing target too.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return base::Ok();
    }
    err = errno;
  }
  if (err == EEXIST || err == ENOTEMPTY) return base::Fail(base::Error("rename " + from + " " + to, kExists));
  return base::Fail(base::Error("rename " + from + " " + to + ": " + std::strerror(err)));
}

bool IsExists(const base::Error& err) { return err.Is(kExists); }

base::Status SetFileTimes(const std::string& path, base::Time t) {
  auto ns = t.time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
    return base::Fail("chtimes " + path + ": " + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace velqor::platform
