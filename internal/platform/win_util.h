// Helpers the Windows forms of this layer share: text conversion between the
// program's UTF-8 and the system's UTF-16, owned handles, and the program's own
// sentences for the system's error codes (never the system's message table, whose
// texts differ between language editions and between Windows and Wine).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/diskfull.h"
#include "base/error.h"
#include "base/time.h"

namespace velqor::platform::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The program's sentence for a Windows error code; "Windows error N" for the codes it
// has none for.
std::string ErrorText(DWORD code);
inline base::Error Error(DWORD code) { return base::Error(ErrorText(code)); }
// Whether a code means the disk is full (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL).
inline bool IsDiskFull(DWORD code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }
// "<step>: <sentence>"; for a full disk an error that Is(base::ErrDiskFull).
inline base::Error Error(std::string_view step, DWORD code) {
  std::string text = std::string(step) + ": " + ErrorText(code);
  if (IsDiskFull(code)) return base::DiskFull(std::move(text));
  return base::Error(std::move(text));
}

// Closes its handle when it goes; for the handles CloseHandle ends.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Whether the last element of a path names one of the devices every folder has
// ("CON", "NUL", "COM1", "LPT1", ... with any extension), or the path is a device
// path ("\\.\..."): opening such a name reaches the device, not a file.
bool IsDeviceName(std::wstring_view path);

// The Windows time of a base::Time (100-nanosecond steps since 1601) and back.
FILETIME ToFileTime(base::Time t);
base::Time FromFileTime(const FILETIME& ft);

}  // namespace velqor::platform::win
