// File operations of the drop folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/diskfull.h"
#include "internal/platform/drop/drop.h"

namespace velqor::platform {
const base::Error ErrNotRegularFile("not a regular file");
const base::Error ErrFileTooLarge("the file is larger than the limit");

namespace {
const base::Error kExists("file exists");

// A full disk keeps its own text and Is(base::ErrDiskFull), so the caller can say what
// to do about it.
base::Error sysError(const std::string& what, int err) {
  std::string text = what + ": " + std::generic_category().message(err);
  if (base::IsDiskFullErrno(err)) return base::DiskFull(std::move(text));
  return base::Error(std::move(text));
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens path for reading when it is a plain file, fills st from the opened file.
// lstat first, so a pipe or device is refused without being opened at all; the
// open then follows no link and cannot block, and the opened file is checked again
// in case the name was swapped in between.
base::Status openRegular(const std::string& path, Fd& out, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(sysError("open " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("open " + path, ErrNotRegularFile));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return base::Fail(base::Error("open " + path, ErrNotRegularFile));
    return base::Fail(sysError("open " + path, err));
  }
  out.fd = fd;
  if (::fstat(fd, &st) != 0) return base::Fail(sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("open " + path, ErrNotRegularFile));
  // Plain files never block; reads stay ordinary ones.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return base::Ok();
}

// read(2) that retries an interrupted call.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}
}  // namespace

base::Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  if (limit < 0) limit = 0;
  Fd f;
  struct stat st {};
  if (auto r = openRegular(path, f, st); !r) return base::Fail(r.error());
  if (st.st_size > limit) return base::Fail(base::Error("read " + path, ErrFileTooLarge));
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[64 * 1024];
  while (data.size() < cap) {
    ssize_t got = readSome(f.fd, buf, std::min(sizeof buf, cap - data.size()));
    if (got < 0) return base::Fail(sysError("read " + path, errno));
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  if (data.size() > static_cast<size_t>(limit)) return base::Fail(base::Error("read " + path, ErrFileTooLarge));
  return data;
}

base::Status CopyRegularFile(const std::string& from, const std::string& to, int64_t limit) {
  Fd in;
  struct stat st {};
  if (auto r = openRegular(from, in, st); !r) return r;
  if (limit > 0 && st.st_size > limit) return base::Fail(base::Error("read " + from, ErrFileTooLarge));
  int ofd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (ofd < 0) return base::Fail(sysError("open " + to, errno));
  Fd out(ofd);
  base::Error failed;
  char buf[64 * 1024];
  int64_t total = 0;
  while (!failed) {
    ssize_t got = readSome(in.fd, buf, sizeof buf);
    if (got < 0) {
      failed = sysError("read " + from, errno);
      break;
    }
    if (got == 0) break;
    total += got;
    if (limit > 0 && total > limit) {
      failed = base::Error("read " + from, ErrFileTooLarge);
      break;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t n = ::write(out.fd, buf + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = sysError("write " + to, errno);
        break;
      }
      done += n;
    }
  }
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0 && !failed) failed = sysError("close " + to, errno);
  if (failed) {
    ::unlink(to.c_str());
    return base::Fail(failed);
  }
  return base::Ok();
}

size_t NameUnits(std::string_view name) { return name.size(); }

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
  return base::Fail(base::Error("rename " + from + " " + to + ": " + std::generic_category().message(err)));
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
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail("chtimes " + path + ": " + std::generic_category().message(errno));
  }
  return base::Ok();
}

}  // namespace velqor::platform
