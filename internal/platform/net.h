// Settings of sockets that a library opened for us.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

// Waits until a connected socket can be read (or written, when write is set) without
// blocking: 1 when it can (also when the peer closed or the socket failed, which the
// next call then reports), 0 when the timeout passed first, -1 when waiting failed.
int WaitSocket(intptr_t socket, bool write, std::chrono::milliseconds timeout);

// Ends sending on a connection (the peer reads its end), or both directions, which also
// wakes a thread waiting on the socket. The socket stays open until it is closed.
void ShutdownSocket(intptr_t socket, bool both);

// The numeric address and port of a connection's peer (or its own end, when local is
// set); an empty address when the socket has none.
struct SocketEnd {
  std::string ip;
  int port = 0;
};
SocketEnd SocketAddress(intptr_t socket, bool local);

// Raises this process's limit of open descriptors (sockets and files together) as far
// as it may go, and gives the limit now in force. On POSIX systems the soft limit is
// raised to the hard one: it usually starts at 1,024, which a few hundred local
// clients use up. Nothing when the process has no such limit: on Windows sockets and
// files are kernel handles with no per-process count (the C run time's own table,
// which _setmaxstdio sizes, holds only the few files the program adopts into it), so
// there is nothing to raise.
std::optional<uint64_t> RaiseOpenFileLimit();

}  // namespace velqor::platform
