#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/platform/lock.h"

namespace velqor::platform {

namespace {

base::Error LockSysError(const char* op, const std::filesystem::path& file, int err) {
  return base::Error(std::string(op) + " " + file.string() + ": " + std::generic_category().message(err));
}

}  // namespace

ExclusiveLock::~ExclusiveLock() { ::close(static_cast<int>(handle_)); }

base::Result<std::unique_ptr<ExclusiveLock>> ExclusiveLock::Acquire(const std::filesystem::path& file,
                                                                    std::string_view holder) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(LockSysError("open", file, errno));
  // flock belongs to the open file, not to the process: a second open of the same
  // file in this process is refused too, and a child started later does not keep it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(LockSysError("lock", file, e));
    }
    char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    return base::Fail(base::Error::Typed(LockHeld{HolderLine(std::string_view(buf, n > 0 ? size_t(n) : 0))},
                                         ErrLocked.What(), ErrLocked));
  }
  std::unique_ptr<ExclusiveLock> lock(new ExclusiveLock(fd));
  if (::ftruncate(fd, 0) != 0) return base::Fail(LockSysError("write", file, errno));
  for (size_t done = 0; done < holder.size();) {
    ssize_t n = ::pwrite(fd, holder.data() + done, holder.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(LockSysError("write", file, n < 0 ? errno : EIO));
    done += size_t(n);
  }
  return lock;
}

}  // namespace velqor::platform
