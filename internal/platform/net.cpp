#include "internal/platform/net.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace velqor::platform {

base::Status SetListenBacklog(intptr_t socket, int backlog) {
  // Listening again on a listening socket only changes the length of its queue.
  if (::listen(static_cast<int>(socket), backlog) != 0) {
    return base::Fail(std::string("set the listen queue: ") + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace velqor::platform
