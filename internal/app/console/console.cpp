#include "internal/app/console/console.h"

#include "internal/platform/console.h"

namespace velqor::app::console {

using platform::StdStream;

// Here a program always inherits its parent's terminal, if any: attaching means
// finding one on the standard streams. Redirected streams are kept as they are.
bool Attach() {
  return platform::IsTerminal(StdStream::Input) || platform::IsTerminal(StdStream::Output) ||
         platform::IsTerminal(StdStream::Error);
}

// A standard stream is usable when its descriptor is open.
bool FromShell() { return Attach() || platform::IsOpen(StdStream::Output); }

}  // namespace velqor::app::console
