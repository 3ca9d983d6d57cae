#include <windows.h>

#include "base/pathtext.h"
#include "internal/platform/lock.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace {

base::Error LockSysError(const char* op, const std::filesystem::path& file, DWORD err) {
  return base::Error(std::string(op) + " " + base::PathText(file) + ": " + win::ErrorText(err));
}

// What the holder wrote; it keeps the file open for writing, so it is read with
// writing shared.
std::string ReadLockHolder(const std::filesystem::path& file) {
  win::Handle h(::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return "";
  char buf[512];
  DWORD n = 0;
  if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return "";
  return HolderLine(std::string_view(buf, n));
}

}  // namespace

ExclusiveLock::~ExclusiveLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

base::Result<std::unique_ptr<ExclusiveLock>> ExclusiveLock::Acquire(const std::filesystem::path& file,
                                                                    std::string_view holder) {
  // No security attributes: the handle is not inherited by programs this one starts,
  // which would otherwise keep the lock after the service ended.
  HANDLE raw = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION) {
      return base::Fail(base::Error::Typed(LockHeld{ReadLockHolder(file)}, ErrLocked.What(), ErrLocked));
    }
    return base::Fail(LockSysError("open", file, e));
  }
  std::unique_ptr<ExclusiveLock> lock(new ExclusiveLock(reinterpret_cast<std::intptr_t>(raw)));
  if (::SetFilePointer(raw, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !::SetEndOfFile(raw)) {
    return base::Fail(LockSysError("write", file, ::GetLastError()));
  }
  for (size_t done = 0; done < holder.size();) {
    DWORD n = 0;
    if (!::WriteFile(raw, holder.data() + done, static_cast<DWORD>(holder.size() - done), &n, nullptr) || n == 0) {
      return base::Fail(LockSysError("write", file, ::GetLastError()));
    }
    done += n;
  }
  return lock;
}

}  // namespace velqor::platform
