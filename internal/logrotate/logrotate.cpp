#include "internal/logrotate/logrotate.h"

#include <cstdio>
#include <filesystem>

#include "base/pathtext.h"

namespace velqor::logrotate {

namespace {
std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }
}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::Open(std::string path, int64_t max_bytes, int keep) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), max_bytes, keep));
  std::error_code ec;
  auto dir = base::U8Path(w->Path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::Error("mkdir " + base::PathText(dir) + ": " + ec.message()));
  }
  base::MutexLock g(w->mu_);
  if (auto r = w->open(); !r) return base::Fail(r.error());
  return w;
}

Writer::~Writer() { (void)Close(); }

base::Status Writer::open() {
  auto f = platform::File::OpenAppend(base::U8Path(Path));
  if (!f) return base::Fail(f.error());
  // The service's log names customers and numbers: it is kept to the service's account.
  if (auto st = platform::KeepPrivate(base::U8Path(Path)); !st) return base::Fail(st.error());
  auto info = f->Stat();
  if (!info) return base::Fail(info.error());
  file_ = std::move(*f);
  size_ = info->Size;
  return base::Ok();
}

base::Status Writer::rotate() {
  if (file_.IsOpen()) (void)file_.Close();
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
  base::MutexLock g(mu_);
  if (!file_.IsOpen() || (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > MaxBytes)) {
    if (auto r = rotate(); !r) return base::Fail(r.error());
  }
  size_t done = 0;
  auto st = file_.WriteAll(line, done);
  size_ += static_cast<int64_t>(done);
  if (!st) return base::Fail(st.error());
  return done;
}

base::Status Writer::Close() {
  base::MutexLock g(mu_);
  return file_.Close();
}

}  // namespace velqor::logrotate
