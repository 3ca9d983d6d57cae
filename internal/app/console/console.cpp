#include "internal/app/console/console.h"

#include <fcntl.h>
#include <unistd.h>

namespace velqor::app::console {

namespace {
// A standard stream is usable when its descriptor is open.
bool Usable(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
}  // namespace

// Here a program always inherits its parent's terminal, if any: attaching means
// finding one on the standard streams. Redirected streams are kept as they are.
bool Attach() { return ::isatty(0) == 1 || ::isatty(1) == 1 || ::isatty(2) == 1; }

bool FromShell() { return Attach() || Usable(1); }

}  // namespace velqor::app::console
