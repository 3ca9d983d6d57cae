#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "internal/platform/console.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace {
DWORD StdHandleId(StdStream s) {
  switch (s) {
    case StdStream::Input:
      return STD_INPUT_HANDLE;
    case StdStream::Output:
      return STD_OUTPUT_HANDLE;
    case StdStream::Error:
      return STD_ERROR_HANDLE;
  }
  return STD_OUTPUT_HANDLE;
}

HANDLE StdHandle(StdStream s) { return ::GetStdHandle(StdHandleId(s)); }

FILE* CStream(StdStream s) {
  switch (s) {
    case StdStream::Input:
      return stdin;
    case StdStream::Output:
      return stdout;
    case StdStream::Error:
      return stderr;
  }
  return stdout;
}

// A handle that names an open file, pipe, device or console.
bool Live(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// What the C runtime writes through: a windowed program started without handles has
// none behind its streams, whatever the system's standard handles say after attaching.
bool CRuntimeUsable(StdStream s) {
  int fd = ::_fileno(CStream(s));
  if (fd < 0) return false;
  intptr_t h = ::_get_osfhandle(fd);
  if (h == -1 || h == -2 || h == 0) return false;
  return Live(reinterpret_cast<HANDLE>(h));
}

bool OpenConsoleDevice(StdStream s, const std::string& device, const std::string& mode) {
  FILE* f = CStream(s);
  std::fflush(f);
  std::wstring wide = win::Wide(device);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_TEXT | (s == StdStream::Input ? _O_RDONLY : 0));
  if (fd < 0) {
    ::CloseHandle(h);
    return false;
  }
  if (int own = ::_fileno(f); own >= 0) {
    // The stream keeps its descriptor, now on the console.
    bool moved = ::_dup2(fd, own) == 0;
    ::_close(fd);
    if (!moved) return false;
  } else {
#if defined(_UCRT)
    ::_close(fd);
    if (!std::freopen(device.c_str(), mode.c_str(), f)) return false;
#else
    // A windowed program's stream that was given no handle has no descriptor at all
    // (-2), and msvcrt's freopen refuses such a stream: it takes over a stream opened
    // on the console instead.
    FILE* console = ::_fdopen(fd, mode.c_str());
    if (!console) {
      ::_close(fd);
      return false;
    }
    *f = *console;
#endif
  }
  // Programs this one starts, and the checks of IsTerminal, see the console too.
  intptr_t now = ::_get_osfhandle(::_fileno(f));
  if (now != -1 && now != -2) ::SetStdHandle(StdHandleId(s), reinterpret_cast<HANDLE>(now));
  return true;
}
}  // namespace

// A console answers for its mode; a file, pipe or the null device does not.
bool IsTerminal(StdStream s) {
  HANDLE h = StdHandle(s);
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// A program started without a console (a service, the tray) has no standard
// handles at all.
bool IsOpen(StdStream s) { return Live(StdHandle(s)); }

const ConsoleCalls& SystemConsole() {
  static const ConsoleCalls calls{
      // Refused with "access denied" when this process is attached to a console already
      // (Wine hands a windowed child its parent's console): that one is used the same way.
      [] { return ::AttachConsole(ATTACH_PARENT_PROCESS) != FALSE || ::GetLastError() == ERROR_ACCESS_DENIED; },
      [](StdStream s) { return CRuntimeUsable(s); },
      OpenConsoleDevice,
      [](unsigned cp) -> unsigned {
        UINT old = ::GetConsoleOutputCP();
        if (old == 0 || !::SetConsoleOutputCP(cp)) return 0;
        return old;
      },
  };
  return calls;
}

}  // namespace velqor::platform
