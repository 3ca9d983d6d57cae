/*
 * Asks Windows for each folder or name and returns it as UTF-8. ProgramData and SystemDrive fall
 * back to the environment, then to a fixed path. HostName and SystemProgram return an empty string
 * when the system gives no answer.
 */
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "internal/platform/folders.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace {
std::string Env(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH);
  // When the buffer is too small, n is the size needed rather than the length written, so it must
  // not be used to read buf.
  if (n == 0 || n >= MAX_PATH) return "";
  return win::Utf8(std::wstring_view(buf, n));
}
}  // namespace

std::string ProgramData() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) out = win::Utf8(path);
  ::CoTaskMemFree(path);
  if (out.empty()) out = Env(L"ProgramData");
  if (out.empty()) out = "C:\\ProgramData";
  return out;
}

std::string SystemDrive() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
  // Keeps the drive alone: "C:\Windows" gives "C:", without a backslash.
  if (n >= 2 && n < MAX_PATH && dir[1] == L':') return win::Utf8(std::wstring_view(dir, 2));
  if (auto v = Env(L"SystemDrive"); !v.empty()) return v;
  return "C:";
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return win::Utf8(std::wstring_view(buf, n));
  // The failed call may have changed n, so it is set back to the buffer's capacity.
  n = 256;
  if (::GetComputerNameW(buf, &n)) return win::Utf8(std::wstring_view(buf, n));
  return "";
}

std::string SystemProgram(const std::string& name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return win::Utf8(std::wstring_view(dir, n)) + "\\" + name;
}

}  // namespace velqor::platform
