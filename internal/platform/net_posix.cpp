#include "internal/platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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
    return base::Fail(std::string("set the listen queue: ") + std::generic_category().message(errno));
  }
  return base::Ok();
}

int WaitSocket(intptr_t socket, bool write, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(socket), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout.count(), INT32_MAX)));
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
  }
}

void ShutdownSocket(intptr_t socket, bool both) {
  (void)::shutdown(static_cast<int>(socket), both ? SHUT_RDWR : SHUT_WR);
}

SocketEnd SocketAddress(intptr_t socket, bool local) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int rc =
      local ? ::getsockname(static_cast<int>(socket), sa, &len) : ::getpeername(static_cast<int>(socket), sa, &len);
  SocketEnd end;
  if (rc != 0) return end;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) end.ip = text;
    end.port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text)) end.ip = text;
    end.port = ntohs(in->sin6_port);
  }
  return end;
}

std::optional<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Some systems refuse a soft limit past their own ceiling even when the hard one
    // is unlimited; the limit then stays as it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace velqor::platform
