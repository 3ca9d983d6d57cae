// Listening sockets.
#pragma once

#include <cstdint>

namespace velqor::platform {

// Makes a socket that is about to listen the only listener on its address: a
// second program binding the same port fails instead of sharing its connections
// (which would hand one service's requests to another). A port left in TIME_WAIT
// by an earlier run can still be bound again.
void ListenExclusively(std::intptr_t socket);

}  // namespace velqor::platform
