#include <fcntl.h>
#include <unistd.h>

#include "internal/platform/console.h"

namespace velqor::platform {

bool IsTerminal(StdStream s) { return ::isatty(static_cast<int>(s)) == 1; }

bool IsOpen(StdStream s) { return ::fcntl(static_cast<int>(s), F_GETFD) != -1; }

const ConsoleCalls& SystemConsole() {
  static const ConsoleCalls calls{
      [] { return IsTerminal(StdStream::Input) || IsTerminal(StdStream::Output) || IsTerminal(StdStream::Error); },
      [](StdStream s) { return IsOpen(s); },
      // Nothing to open: the terminal's streams are inherited, never borrowed.
      [](StdStream, const std::string&, const std::string&) { return false; },
      // A terminal here shows the bytes it is given; UTF-8 needs no setting.
      [](unsigned) { return 0u; },
  };
  return calls;
}

}  // namespace velqor::platform
