#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/pathtext.h"
#include "internal/platform/file.h"
#include "internal/platform/paths.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace {

base::Error SysError(const char* op, const std::filesystem::path& path, DWORD err) {
  base::Error e = win::Error(std::string(op) + " " + base::PathText(path), err);
  if (err == ERROR_TOO_MANY_OPEN_FILES) return base::Error(e.What(), ErrTooManyFiles);
  return e;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Hands the handle to the C run time's table, so File keeps its descriptor form.
base::Result<int> Adopt(HANDLE h, int flags, const std::filesystem::path& path) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(SysError("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return fd;
}

// The account this process runs as, as a SID copied out of its token.
std::unique_ptr<char[]> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  win::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buf = std::make_unique<char[]>(size);
  if (!::GetTokenInformation(token, TokenUser, buf.get(), size, &size)) return nullptr;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid;
  DWORD len = ::GetLengthSid(sid);
  auto out = std::make_unique<char[]>(len);
  if (!::CopySid(len, out.get(), sid)) return nullptr;
  return out;
}

// The path the system gives an open handle, without the "\\?\" it puts first.
std::optional<std::filesystem::path> FinalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  return std::filesystem::path(buf);
}

// One folder on the way to a file, opened itself (a reparse point is not followed).
HANDLE OpenStep(const std::filesystem::path& p, DWORD share) {
  return ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

base::Status KeepPrivate(const std::filesystem::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return base::Ok();
    return base::Fail(SysError("stat", path, e));
  }
  // The rights of a link would be set on what it points to.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return base::Ok();
  const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;

  BYTE system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD n1 = sizeof system_sid, n2 = sizeof admins_sid;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &n1) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &n2)) {
    return base::Fail(SysError("set the access rights of", path, ::GetLastError()));
  }
  auto user = CurrentUserSid();
  if (!user) return base::Fail(SysError("set the access rights of", path, ::GetLastError()));

  EXPLICIT_ACCESS_W grants[3] = {};
  PSID sids[3] = {system_sid, admins_sid, user.get()};
  for (int i = 0; i < 3; ++i) {
    grants[i].grfAccessPermissions = GENERIC_ALL;
    grants[i].grfAccessMode = SET_ACCESS;
    grants[i].grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    grants[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grants[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    grants[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  DWORD rc = ::SetEntriesInAclW(3, grants, nullptr, &acl);
  if (rc != ERROR_SUCCESS) return base::Fail(SysError("set the access rights of", path, rc));
  std::wstring name = path.wstring();
  // Protected: the rights of the folders above no longer reach it.
  rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                               nullptr);
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS) return base::Fail(SysError("set the access rights of", path, rc));
  return base::Ok();
}

base::Result<bool> IsPrivate(const std::filesystem::path& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(SysError("read the access rights of", path, rc));
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision)) {
    return base::Fail(SysError("read the access rights of", path, ::GetLastError()));
  }
  // No list at all lets everyone in; an unprotected one takes the rights from above.
  if (acl == nullptr || !(control & SE_DACL_PROTECTED) || acl->AceCount == 0) return false;
  BYTE system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD n1 = sizeof system_sid, n2 = sizeof admins_sid;
  auto user = CurrentUserSid();
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &n1) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &n2) || !user) {
    return base::Fail(SysError("read the access rights of", path, ::GetLastError()));
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!::GetAce(acl, i, reinterpret_cast<void**>(&ace))) {
      return base::Fail(SysError("read the access rights of", path, ::GetLastError()));
    }
    if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE) continue;  // takes rights away only
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &ace->SidStart;
    if (!::EqualSid(sid, system_sid) && !::EqualSid(sid, admins_sid) && !::EqualSid(sid, user.get())) return false;
  }
  return true;
}

base::Result<File> File::OpenRead(const std::filesystem::path& path) {
  std::wstring name = path.wstring();
  if (win::IsDeviceName(name)) return base::Fail(SysError("open", path, ERROR_BAD_PATHNAME));
  // The last element's link or junction is opened itself, not what it points to;
  // folders open too (Stat tells them apart).
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(SysError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return base::Fail(SysError("open", path, ERROR_BAD_PATHNAME));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(h);
    return base::Fail(SysError("open", path, ERROR_CANT_RESOLVE_FILENAME));
  }
  auto fd = Adopt(h, _O_RDONLY, path);
  if (!fd) return base::Fail(fd.error());
  return File(*fd, path);
}

namespace {
FolderID IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FolderID{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A folder opened where its path leads (links and junctions followed), held without
// keeping others from renaming or deleting it.
HANDLE OpenFolderFollowing(const std::filesystem::path& p) {
  return ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
}  // namespace

base::Result<FolderID> IdentifyFolder(const std::filesystem::path& folder) {
  HANDLE h = OpenFolderFollowing(folder);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(SysError("open", folder, ::GetLastError()));
  win::Handle owned(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return base::Fail(SysError("open", folder, ::GetLastError()));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(SysError("open", folder, ERROR_DIRECTORY));
  return IdentityOf(info);
}

base::Result<File> File::OpenBeneath(const std::filesystem::path& folder, const std::filesystem::path& path,
                                     std::optional<FolderID> pinned) {
  std::filesystem::path top = folder;
  auto below = ElementsBelow(top, path);
  if (!below) {
    // The folder as written, or where its links lead: the file may be named either way.
    std::error_code ec;
    top = std::filesystem::canonical(folder, ec);
    if (!ec) below = ElementsBelow(top, path);
  }
  const auto outside = [&] { return base::Fail(base::Error("open " + base::PathText(path), ErrNotBeneath)); };
  if (!below) return outside();
  // The folder itself is the operator's setting and may be reached through links,
  // but when its identity was pinned it must still be that folder.
  HANDLE r = OpenFolderFollowing(top);
  if (r == INVALID_HANDLE_VALUE) return base::Fail(SysError("open", folder, ::GetLastError()));
  win::Handle root(r);
  if (pinned) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(r, &info) || IdentityOf(info) != *pinned) {
      return base::Fail(base::Wrap("open " + base::PathText(path), ErrFolderReplaced));
    }
  }
  auto root_path = FinalPath(r);
  if (!root_path) return base::Fail(SysError("open", folder, ::GetLastError()));
  // Windows opens by whole paths only. The folders on the way are held open without
  // letting others delete them, so none can be renamed away or swapped for a
  // junction before the file is open; one that another program holds that way
  // already is taken with sharing, and the check of the opened file below still
  // holds.
  std::vector<win::Handle> held;
  std::filesystem::path at = top;
  for (size_t i = 0; i + 1 < below->size(); ++i) {
    at /= (*below)[i];
    HANDLE h = OpenStep(at, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
      h = OpenStep(at, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    }
    if (h == INVALID_HANDLE_VALUE) return base::Fail(SysError("open", path, ::GetLastError()));
    win::Handle step(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return base::Fail(SysError("open", path, ::GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return outside();
    }
    held.push_back(std::move(step));
  }
  at /= below->back();
  auto f = OpenRead(at);
  if (!f) {
    DWORD attrs = ::GetFileAttributesW(at.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return outside();
    return base::Fail(f.error());
  }
  // What was opened, by the system's own account of its path, lies under the folder.
  auto got = FinalPath(OsHandle(f->fd_));
  if (!got) return base::Fail(SysError("open", path, ::GetLastError()));
  if (!Within(*got, *root_path)) return outside();
  f->path_ = path;
  return f;
}

base::Result<File> File::OpenAppend(const std::filesystem::path& path) {
  std::wstring name = path.wstring();
  if (win::IsDeviceName(name)) return base::Fail(SysError("open", path, ERROR_BAD_PATHNAME));
  // Appending access alone puts every write at the end, also with other writers;
  // deleting and renaming stay open to others so a log can be rotated while in use.
  HANDLE h = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(SysError("open", path, ::GetLastError()));
  auto fd = Adopt(h, _O_WRONLY | _O_APPEND, path);
  if (!fd) return base::Fail(fd.error());
  return File(*fd, path);
}

void File::release() noexcept {
  if (fd_ >= 0) ::_close(std::exchange(fd_, -1));
}

base::Result<FileInfo> File::Stat() const {
  HANDLE h = OsHandle(fd_);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return base::Fail(SysError("stat", path_, ::GetLastError()));
  FileInfo info;
  info.Regular =
      ::GetFileType(h) == FILE_TYPE_DISK &&
      (bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  info.Size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  info.ModTime = win::FromFileTime(bi.ftLastWriteTime);
  return info;
}

base::Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) const {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(OsHandle(fd_), buf, want, &got, &ov)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail(SysError("read", path_, e));
  }
  return static_cast<size_t>(got);
}

base::Status File::WriteAll(std::string_view data, size_t& done) {
  done = 0;
  HANDLE h = OsHandle(fd_);
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(h, data.data() + done, want, &n, nullptr))
      return base::Fail(SysError("write", path_, ::GetLastError()));
    done += n;
  }
  return base::Ok();
}

base::Status File::Close() {
  if (fd_ < 0) return base::Fail(base::Error("invalid argument"));
  if (::_close(std::exchange(fd_, -1)) != 0) return base::Fail(SysError("close", path_, ERROR_INVALID_HANDLE));
  return base::Ok();
}

}  // namespace velqor::platform
