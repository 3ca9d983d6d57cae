#include "internal/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/diskfull.h"

namespace velqor::platform {

namespace {
base::Error SysError(const char* op, const std::filesystem::path& path, int err) {
  std::string text = std::string(op) + " " + path.string() + ": " + std::generic_category().message(err);
  if (base::IsDiskFullErrno(err)) return base::DiskFull(std::move(text));
  if (err == EMFILE || err == ENFILE) return base::Error(std::move(text), ErrTooManyFiles);
  return base::Error(std::move(text));
}
}  // namespace

base::Result<File> File::OpenRead(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  return File(fd, path);
}

base::Result<FolderID> IdentifyFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return base::Fail(SysError("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(SysError("stat", folder, ENOTDIR));
  return FolderID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

base::Result<File> File::OpenBeneath(const std::filesystem::path& folder, const std::filesystem::path& path,
                                     std::optional<FolderID> pinned) {
  auto below = ElementsBelow(folder, path);
  if (!below) {
    // The folder as written, or where its links lead (a data folder under a linked
    // home folder): the file may be named either way.
    std::error_code ec;
    auto real = std::filesystem::canonical(folder, ec);
    if (!ec) below = ElementsBelow(real, path);
  }
  if (!below) return base::Fail(base::Error("open " + path.string(), ErrNotBeneath));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Fail(SysError("open", folder, errno));
  if (pinned) {
    // The folder as opened, wherever its path leads now, is the one first found.
    struct stat st {};
    const bool same = ::fstat(dir, &st) == 0 &&
                      FolderID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == *pinned;
    if (!same) {
      ::close(dir);
      return base::Fail(base::Wrap("open " + path.string(), ErrFolderReplaced));
    }
  }
  // Each element is opened inside the folder opened before it, never by its whole
  // path again, so nothing that changes on the way can send the walk elsewhere.
  for (size_t i = 0; i < below->size(); ++i) {
    const bool last = i + 1 == below->size();
    const int flags =
        last ? O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK : O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;
    int next = ::openat(dir, (*below)[i].c_str(), flags);
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      // O_NOFOLLOW refuses a link in the last place with ELOOP; a link in place of a
      // folder gives ELOOP or ENOTDIR, as a file there would.
      if (err == ELOOP || err == ENOTDIR) return base::Fail(base::Error("open " + path.string(), ErrNotBeneath));
      return base::Fail(SysError("open", path, err));
    }
    dir = next;
  }
  return File(dir, path);
}

base::Result<File> File::OpenAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  return File(fd, path);
}

void File::release() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(SysError("stat", path_, errno));
  FileInfo info;
  info.Regular = S_ISREG(st.st_mode);
  info.Size = st.st_size;
  info.ModTime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

base::Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(SysError("read", path_, errno));
  }
}

base::Status File::WriteAll(std::string_view data, size_t& done) {
  done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status File::Close() {
  if (fd_ < 0) return base::Fail(base::Error("invalid argument"));
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return base::Fail(SysError("close", path_, errno));
  return base::Ok();
}

base::Status KeepPrivate(const std::filesystem::path& path) {
  // The link itself is never changed: lstat, and chmod only what is really there.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(SysError("stat", path, errno));
  }
  mode_t want;
  if (S_ISDIR(st.st_mode)) {
    want = 0700;
  } else if (S_ISREG(st.st_mode)) {
    want = 0600;
  } else {
    return base::Ok();
  }
  if ((st.st_mode & 07777) == want) return base::Ok();
  if (::chmod(path.c_str(), want) != 0) return base::Fail(SysError("chmod", path, errno));
  return base::Ok();
}

base::Result<bool> IsPrivate(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(SysError("stat", path, errno));
  return (st.st_mode & 077) == 0;
}

}  // namespace velqor::platform
