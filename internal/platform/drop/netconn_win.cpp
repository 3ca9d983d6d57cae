// Network connections (the WNet calls) and drive types.
#include <windows.h>
// After windows.h:
#include <winnetwk.h>

#include "internal/platform/drop/drop.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

const base::Error ErrNetNotSupported("network folders (\\\\SERVER\\Share) are not supported on this system");

namespace {

bool isNetworkPath(std::string_view p) {
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

}  // namespace

// No flags: not remembered for the next sign-in (that takes CONNECT_UPDATE_PROFILE)
// and without a drive letter. Not CONNECT_TEMPORARY either, which marks a browsing
// connection the system may drop soon, while the service keeps using the share.
base::Result<uint32_t> AddConnection(std::string_view remote, std::string_view user, std::string_view password) {
  if (!isNetworkPath(remote)) return uint32_t{0};  // a local folder needs no sign-in
  std::wstring r = win::Wide(remote), u = win::Wide(user), p = win::Wide(password);
  NETRESOURCEW res{};
  res.dwType = RESOURCETYPE_DISK;
  res.lpRemoteName = r.data();
  DWORD rc = ::WNetAddConnection2W(&res, password.empty() ? nullptr : p.c_str(), user.empty() ? nullptr : u.c_str(), 0);
  ::SecureZeroMemory(p.data(), p.size() * sizeof(wchar_t));
  return static_cast<uint32_t>(rc);
}

bool NetworkFolders() { return true; }

base::Result<uint32_t> CancelConnection(std::string_view remote) {
  if (!isNetworkPath(remote)) return uint32_t{0};
  return static_cast<uint32_t>(::WNetCancelConnection2W(win::Wide(remote).c_str(), 0, TRUE));
}

// The drive of any path: its volume's root ("C:\", "\\SERVER\Share\") is what the
// system types.
uint32_t DriveType(std::string_view root) {
  if (root.empty()) return kDriveNoRootDir;
  std::wstring w = win::Wide(root);
  std::wstring volume(w.size() + MAX_PATH, L'\0');
  if (::GetVolumePathNameW(w.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    volume.resize(wcslen(volume.c_str()));
  } else {
    volume = w;
    if (volume.back() != L'\\') volume += L'\\';
  }
  return ::GetDriveTypeW(volume.c_str());
}

}  // namespace velqor::platform
