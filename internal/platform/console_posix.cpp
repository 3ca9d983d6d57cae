#include "internal/platform/console.h"

#include <fcntl.h>
#include <unistd.h>

namespace velqor::platform {

bool IsTerminal(StdStream s) { return ::isatty(static_cast<int>(s)) == 1; }

bool IsOpen(StdStream s) { return ::fcntl(static_cast<int>(s), F_GETFD) != -1; }

}  // namespace velqor::platform
