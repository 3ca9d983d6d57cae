// The connection and request layer: the handshake's time-out and the handler queue's
// sizes, and its state: the socket and its handler pipeline, the login flags, the
// info-query waiters, the node and event handlers and the client's own tasks. Owned by
// connect.cpp, handshake.cpp, handler.cpp and request.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/handler.h"
#include "corvimbel/client/tasks.h"
#include "corvimbel/socket/noise_socket.h"

namespace corvimbel {

struct AliveGuard;

inline constexpr base::Duration HandshakeResponseTimeout = 20s;

struct Client::ConnectionState {
  // Serialises connect and disconnect.
  mutable base::SharedMutex socket_lock_;
  std::shared_ptr<socket::NoiseSocket> socket_ GUARDED_BY(socket_lock_);
  std::shared_ptr<Connection> conn_ GUARDED_BY(socket_lock_);
  Signal socket_wait_;  // raised and replaced when a login completes
  std::optional<base::Context> handler_queue_wait_;

  std::atomic<bool> is_logged_in_{false};
  std::atomic<bool> paired_{false};
  Signal expected_disconnect_;
  std::atomic<bool> force_auto_reconnect_{false};
  std::atomic<int64_t> last_successful_connect_{0};  // Unix nanoseconds, 0 for never
  std::atomic<int> auto_reconnect_errors_{0};
  std::atomic<int64_t> server_time_offset_{0};    // nanoseconds
  std::atomic<int64_t> last_unified_session_{0};  // Unix nanoseconds of the clock, 0 for never

  base::Mutex response_waiters_lock_;
  std::map<std::string, std::shared_ptr<base::Chan<binary::Node>>> response_waiters_ GUARDED_BY(response_waiters_lock_);
  std::string unique_id_;
  std::atomic<uint64_t> id_counter_{0};

  struct WrappedHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  mutable base::SharedMutex event_handlers_lock_;
  std::vector<WrappedHandler> event_handlers_ GUARDED_BY(event_handlers_lock_);

  base::CancelFunc cancel_background_;
  std::shared_ptr<AliveGuard> alive_;
  base::Mutex retired_mu_;
  std::vector<std::shared_ptr<socket::NoiseSocket>> retired_ GUARDED_BY(retired_mu_);
  TaskGroup tasks_;
};

}  // namespace corvimbel
