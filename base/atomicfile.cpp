/*
 * Replaces a file through a temporary one and sweeps out leftovers of unfinished receiving. A
 * write runs through create, write, flush, close and rename; the first step to fail picks the
 * message, and its errno decides whether the error is a DiskFull.
 */
#include "base/atomicfile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/diskfull.h"
#include "base/pathtext.h"

namespace base {

namespace {

// Asks the system to put the file's bytes on the disk before the rename makes them
// the file's content; 0 or an errno value.
int SyncToDisk(std::FILE* f) {
  // The stdio buffer must reach the system first, because the sync below covers only bytes the
  // system already has.
  if (std::fflush(f) != 0) return errno;
#ifdef _WIN32
  return _commit(_fileno(f)) == 0 ? 0 : errno;
#else
  return ::fsync(::fileno(f)) == 0 ? 0 : errno;
#endif
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tmp_suffix) {
  namespace fs = std::filesystem;
  std::string tmp = path + std::string(tmp_suffix);
  const fs::path tmp_path = U8Path(tmp);
  std::FILE* f = OpenFile(tmp_path, "wb");
  if (!f) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    std::string text = "cannot create " + tmp + ": " + std::generic_category().message(e);
    return Fail(IsDiskFullErrno(e) ? DiskFull(std::move(text)) : Error(std::move(text)));
  }
  std::string step;
  int err = 0;
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    step = "cannot write ";
    err = errno;
  } else if (int e = SyncToDisk(f); e != 0) {
    step = "cannot flush ";
    err = e;
  }
  // Runs after a failed step too, so the handle is released on every path; its error counts only
  // when no earlier step failed, which keeps the first cause.
  if (std::fclose(f) != 0 && step.empty()) {
    step = "cannot write ";
    err = errno;
  }
  std::error_code ignored;
  if (!step.empty()) {
    fs::remove(tmp_path, ignored);
    std::string text = step + tmp + ": " + std::generic_category().message(err);
    return Fail(IsDiskFullErrno(err) ? DiskFull(std::move(text)) : Error(std::move(text)));
  }
  std::error_code ec;
  fs::rename(tmp_path, U8Path(path), ec);
  if (ec) {
    fs::remove(tmp_path, ignored);
    return Fail("cannot rename " + tmp + " to " + path + ": " + ec.message());
  }
  return Ok();
}

int RemovePartials(const std::filesystem::path& folder, std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  // Paths are gathered before any is removed, because whether a running directory iterator notices
  // removals is unspecified.
  std::vector<fs::path> gone;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = PathText(it->path().filename());
    // The name must be longer than the prefix, so an entry named exactly like a prefix that itself
    // ends in the suffix stays.
    if (name.size() > prefix.size() && name.starts_with(prefix) && name.ends_with(kPartialSuffix)) {
      gone.push_back(it->path());
    }
  }
  int n = 0;
  for (const auto& p : gone) {
    std::error_code e2;
    fs::remove_all(p, e2);  // a link goes, never what it leads to
    if (!e2) ++n;
  }
  return n;
}

}  // namespace base
