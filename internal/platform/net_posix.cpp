#include "internal/platform/net.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace velqor::platform {

void ListenExclusively(std::intptr_t socket) {
  // Only SO_REUSEADDR: on this system it allows rebinding a port in TIME_WAIT but
  // not two live listeners, unlike SO_REUSEPORT, which load-balances between them.
  int yes = 1;
  (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

base::Status SetListenBacklog(intptr_t socket, int backlog) {
  // Listening again on a listening socket only changes the length of its queue.
  if (::listen(static_cast<int>(socket), backlog) != 0) {
    return base::Fail(std::string("set the listen queue: ") + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace velqor::platform
