// Serving a handler over HTTP/1.1 (Boost.Beast on Asio stays inside listen.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "internal/api/http.h"

namespace velqor::api {

struct ListenOptions {
  // Handlers running at once, each on a worker thread; more wait for a free worker.
  // Workers start as requests come and end after idle_worker. Connections waiting for
  // a request, and bodies still arriving, hold no worker: one network thread reads
  // every connection.
  int threads = 2048;
  std::chrono::milliseconds idle_worker{2000};
  std::chrono::seconds keep_alive{5};     // an open connection's wait for its next request
  std::chrono::seconds read_timeout{10};  // the longest wait for any byte of a head or body
  std::chrono::seconds write_timeout{30};
  // The largest body any route takes; a larger one is refused unread. Routes apply
  // their own, smaller limits.
  int64_t max_body = int64_t(1) << 31;
  // A request's line and headers together: a longer head is refused with 431. A
  // chunked body's framing lines (sizes with their extensions, and the trailers) are
  // held to 17 KiB past max_chunk_extension, and refused with 400 past it.
  size_t max_head = 64 << 10;
  // The head must be complete this long after its first byte, however it trickles.
  std::chrono::milliseconds head_timeout{5000};
  // After body_grace, a body must keep arriving at min_body_rate bytes a second; a
  // slower one is answered 408.
  std::chrono::milliseconds body_grace{5000};
  int64_t min_body_rate = 16 << 10;
  // Connections open at once, from any address; 0 derives the cap from the
  // process's limit of open descriptors, which Listen first raises as far as it may
  // go (ConnectionCap in limits.h). A new one past the cap (or past the system's
  // limit of open sockets, which then lowers the cap) takes the place of the
  // connection that has waited longest for its request, else of the slowest body
  // still arriving before its handler has seen it; it is refused with 503 only when
  // every one is being served.
  int max_connections = 0;
  // The memory all connections together may hold in bodies read before their
  // handler could check them (BodyBudget in limits.h): past it the slowest such
  // bodies give way, answered 503, and when none can, the new one is refused so.
  int64_t read_ahead_budget = int64_t(64) << 20;
  // The longest extension a chunk of a chunked body may carry; a longer one is
  // refused with 400. Framing beyond that is bounded by BodyPace.
  size_t max_chunk_extension = 4 << 10;
};

class HTTPServer {
 public:
  // Binds host:port (port 0 takes a free one). The server listens until Shutdown.
  static base::Result<std::unique_ptr<HTTPServer>> Listen(const std::string& host, int port, HandlerFunc handler,
                                                          ListenOptions opts = {});
  // Binds 127.0.0.1 at the preferred port or, when it is taken, at a free one.
  static base::Result<std::unique_ptr<HTTPServer>> ListenLoopback(int preferred_port, HandlerFunc handler,
                                                                  ListenOptions opts = {});
  ~HTTPServer();

  int Port() const;
  // Serves until Shutdown; an error when serving could not go on.
  base::Status Serve();
  // Stops accepting and ends the requests' contexts; Serve then returns once the
  // requests in progress have finished, or once limit has passed: requests still
  // running then are abandoned (each finishes on its own, its answer still goes out
  // while its connection lasts, and the server's state is kept until the last ends).
  void Shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

 private:
  struct Impl;
  explicit HTTPServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velqor::api
