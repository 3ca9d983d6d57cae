// File operations of the drop folder.
#include <windows.h>

#include "internal/platform/drop/drop.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {
namespace {
const base::Error kExists("file exists");
}

// Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target, and
// without MOVEFILE_COPY_ALLOWED a move to another drive fails instead of becoming a
// copy that is not done at once.
base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), 0)) return base::Ok();
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
    return base::Fail(base::Error("rename " + from + " " + to, kExists));
  }
  return base::Fail(base::Error("rename " + from + " " + to + ": " + win::ErrorText(err)));
}

bool IsExists(const base::Error& err) { return err.Is(kExists); }

base::Status SetFileTimes(const std::string& path, base::Time t) {
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail("chtimes " + path + ": " + win::ErrorText(::GetLastError()));
  win::Handle owned(h);
  FILETIME ft = win::ToFileTime(t);
  if (!::SetFileTime(h, nullptr, &ft, &ft)) {
    return base::Fail("chtimes " + path + ": " + win::ErrorText(::GetLastError()));
  }
  return base::Ok();
}

}  // namespace velqor::platform
