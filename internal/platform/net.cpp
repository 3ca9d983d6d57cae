#include "internal/platform/net.h"

#include <sys/socket.h>

namespace velqor::platform {

void ListenExclusively(std::intptr_t socket) {
  // Only SO_REUSEADDR: on this system it allows rebinding a port in TIME_WAIT but
  // not two live listeners, unlike SO_REUSEPORT, which load-balances between them.
  int yes = 1;
  (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace velqor::platform
