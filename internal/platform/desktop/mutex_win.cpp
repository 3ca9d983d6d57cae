#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "internal/platform/desktop/desktop.h"
#include "internal/platform/process.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace fs = std::filesystem;

// The user's own "%LOCALAPPDATA%\Velqor\run" (the named mutexes are the system's
// own objects, so nothing else needs to move it).
fs::path RuntimeDir() {
  fs::path dir;
  PWSTR local = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
    dir = fs::path(local) / "Velqor" / "run";
  } else {
    dir = fs::temp_directory_path() / "Velqor";
  }
  ::CoTaskMemFree(local);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

const base::Error ErrAlreadyExists("Cannot create a file when that file already exists.");

NamedMutex::~NamedMutex() {
  if (holder_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(holder_));
  if (handle_ != -1 && handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// The shared memory beside the mutex that holds its holder's process id.
std::wstring HolderName(const std::string& name) { return win::Wide(name + ".holder"); }

// Made by the mutex's new holder, with its id in it; null when it cannot be made
// (the mutex holds all the same, and Holder then cannot tell who has it).
HANDLE PublishHolder(const std::string& name) {
  HANDLE h =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), HolderName(name).c_str());
  if (!h) return nullptr;
  if (void* view = ::MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
    const DWORD pid = ::GetCurrentProcessId();
    std::memcpy(view, &pid, sizeof pid);
    ::UnmapViewOfFile(view);
  }
  return h;
}

}  // namespace

// The mutex is never waited for: holding a handle on it is what holds it, and its
// first creator is its owner. The handle is not passed on to programs we start.
base::Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(const std::string& name) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, win::Wide(name).c_str());
  DWORD err = ::GetLastError();
  if (!h) {
    if (err == ERROR_ACCESS_DENIED) return base::Fail(ErrAlreadyExists);  // another account's
    return base::Fail(base::Error("cannot create the mutex " + name + ": " + win::ErrorText(err)));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return base::Fail(ErrAlreadyExists);
  }
  HANDLE holder = PublishHolder(name);
  return std::unique_ptr<NamedMutex>(
      new NamedMutex(reinterpret_cast<std::intptr_t>(h), reinterpret_cast<std::intptr_t>(holder)));
}

int NamedMutex::Holder(const std::string& name) {
  if (!Held(name)) return 0;
  HANDLE h = ::OpenFileMappingW(FILE_MAP_READ, FALSE, HolderName(name).c_str());
  if (!h) return 0;
  DWORD pid = 0;
  if (const void* view = ::MapViewOfFile(h, FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
    std::memcpy(&pid, view, sizeof pid);
    ::UnmapViewOfFile(view);
  }
  ::CloseHandle(h);
  return pid > 0 && pid <= static_cast<DWORD>(INT32_MAX) ? static_cast<int>(pid) : 0;
}

bool NamedMutex::Held(const std::string& name) {
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, win::Wide(name).c_str());
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  ::CloseHandle(h);
  return true;
}

bool WaitForProcess(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    if (::GetLastError() != ERROR_ACCESS_DENIED) return true;  // no such process
    // Not ours to wait on: look until it is gone.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(std::min<int64_t>(timeout.count(), INFINITE - 1)));
  ::CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

// The loader's path of the program stays the one it was started from, which is where
// an update puts the new file after moving the running one aside.
base::Result<std::string> CurrentProgramFile() { return Executable(); }

}  // namespace velqor::platform
