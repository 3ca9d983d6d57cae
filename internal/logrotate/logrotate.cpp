#include "internal/logrotate/logrotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velqor::logrotate {

namespace {
base::Error SysError(const std::string& op, const std::string& path) {
  return base::Error(op + " " + path + ": " + std::strerror(errno));
}
std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }
}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::Open(std::string path, int64_t max_bytes, int keep) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), max_bytes, keep));
  std::error_code ec;
  auto dir = std::filesystem::path(w->Path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::Error("mkdir " + dir.string() + ": " + ec.message()));
  }
  if (auto r = w->open(); !r) return base::Fail(r.error());
  return w;
}

Writer::~Writer() { (void)Close(); }

base::Status Writer::open() {
  int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(SysError("open", Path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = SysError("stat", Path);
    ::close(fd);
    return base::Fail(e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return base::Ok();
}

base::Status Writer::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Move the current file out of the way first: when that is impossible (another
  // program holds it), keep appending to it and try again at a later write, so the
  // older files are never shifted or deleted for nothing.
  if (Keep <= 0) {
    std::remove(Path.c_str());
    return open();
  }
  std::string moving = Path + ".rotating";
  if (std::rename(Path.c_str(), moving.c_str()) != 0) return open();
  std::remove(Numbered(Path, Keep).c_str());
  for (int n = Keep - 1; n >= 1; --n) std::rename(Numbered(Path, n).c_str(), Numbered(Path, n + 1).c_str());
  std::rename(moving.c_str(), Numbered(Path, 1).c_str());
  return open();
}

base::Result<size_t> Writer::Write(std::string_view line) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0 || (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > MaxBytes)) {
    if (auto r = rotate(); !r) return base::Fail(r.error());
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += static_cast<int64_t>(done);
      return base::Fail(SysError("write", Path));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

base::Status Writer::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return base::Fail(base::Error("invalid argument"));
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Fail(SysError("close", Path));
  return base::Ok();
}

}  // namespace velqor::logrotate
