#include <windows.h>

#include "internal/platform/console.h"

namespace velqor::platform {

namespace {
HANDLE StdHandle(StdStream s) {
  switch (s) {
    case StdStream::Input: return ::GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::Output: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::Error: return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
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
bool IsOpen(StdStream s) {
  HANDLE h = StdHandle(s);
  if (!h || h == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

}  // namespace velqor::platform
