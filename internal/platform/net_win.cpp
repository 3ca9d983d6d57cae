#include <winsock2.h>

#include "internal/platform/net.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

// SO_REUSEADDR on Windows lets a second program bind the very same address and take
// connections meant for us, and it cannot be combined with the exclusive option, so
// it is cleared first. An exclusive socket can still bind a port some earlier
// connection left in TIME_WAIT, once that connection's owner has closed it.
void ListenExclusively(std::intptr_t socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  BOOL no = FALSE, yes = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&no), sizeof no);
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// Windows keeps the queue length of the first listen: a second one succeeds without
// changing it, so here the queue is whatever the socket's first listen asked for.
base::Status SetListenBacklog(intptr_t socket, int backlog) {
  SOCKET s = static_cast<SOCKET>(socket);
  if (::listen(s, backlog) != 0) {
    return base::Fail(std::string("set the listen queue: ") + win::ErrorText(static_cast<DWORD>(::WSAGetLastError())));
  }
  return base::Ok();
}

}  // namespace velqor::platform
