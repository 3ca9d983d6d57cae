#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>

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

// select takes any socket on this system (its sets hold handles, not a bit per
// number), so one socket's wait needs nothing newer.
int WaitSocket(intptr_t socket, bool write, std::chrono::milliseconds timeout) {
  SOCKET s = static_cast<SOCKET>(socket);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  int64_t ms = std::max<int64_t>(0, timeout.count());
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // A failed connect or a reset shows in the exception set; it counts as ready so that
  // the next call reports it.
  int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &tv);
  return n == SOCKET_ERROR ? -1 : (n > 0 ? 1 : 0);
}

void ShutdownSocket(intptr_t socket, bool both) {
  (void)::shutdown(static_cast<SOCKET>(socket), both ? SD_BOTH : SD_SEND);
}

SocketEnd SocketAddress(intptr_t socket, bool local) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  SOCKET s = static_cast<SOCKET>(socket);
  int rc = local ? ::getsockname(s, sa, &len) : ::getpeername(s, sa, &len);
  SocketEnd end;
  if (rc != 0) return end;
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    end.ip = host;
    end.port = std::atoi(serv);
  }
  return end;
}

// Sockets and file handles have no per-process count to raise here (see net.h).
std::optional<uint64_t> RaiseOpenFileLimit() { return std::nullopt; }

}  // namespace velqor::platform
