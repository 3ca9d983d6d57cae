// Settings of sockets that a library opened for us.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace velqor::platform {

// Makes a socket that is about to listen the only listener on its address: a
// second program binding the same port fails instead of sharing its connections
// (which would hand one service's requests to another). A port left in TIME_WAIT
// by an earlier run can still be bound again.
void ListenExclusively(std::intptr_t socket);

// Lets up to backlog connections wait on a listening socket for their accept; a
// short queue makes a burst of connections retry after a second or more.
base::Status SetListenBacklog(intptr_t socket, int backlog);

}  // namespace velqor::platform
