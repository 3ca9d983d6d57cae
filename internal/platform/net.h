// Settings of sockets that a library opened for us.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace velqor::platform {

// Lets up to backlog connections wait on a listening socket for their accept; a
// short queue makes a burst of connections retry after a second or more.
base::Status SetListenBacklog(intptr_t socket, int backlog);

}  // namespace velqor::platform
