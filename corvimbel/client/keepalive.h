// Keep-alive: a ping every 20 to 30 seconds while the socket is open, and a forced
// reconnect when no ping has succeeded for three minutes. The client owns one and runs
// it on a task of its own for each connection; it reaches the client only through
// Deps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/log/log.h"

namespace corvimbel {

class KeepAlive {
 public:
  using Waiter = std::shared_ptr<base::Chan<binary::Node>>;
  struct Deps {
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // Sends the ping without waiting for its answer: the channel the answer comes on.
    // The request's id is written back into it.
    std::function<base::Result<Waiter>(const base::Context&, IqRequest&)> send_async;
    // Stops waiting for the answer to the request.
    std::function<void(const std::string& id, const Waiter&)> cancel_response;
    // Hands an event to the application in a task of its own.
    std::function<void(Event)> dispatch;
    std::function<void()> reset_connection;
  };

  explicit KeepAlive(Deps deps);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Pings until the socket's context ends.
  void Run(const base::Context& socket_ctx);

 private:
  // Whether the ping was answered, and whether the loop goes on (false once the socket
  // closed).
  std::pair<bool, bool> ping(const base::Context& socket_ctx);

  Deps deps_;
};

}  // namespace corvimbel
