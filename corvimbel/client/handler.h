// The frame handler of the client's connections: each frame becomes a node, answers
// go to the requests that wait for them, and the other nodes queue up for their
// handlers, which a worker runs one after another. A watchdog warns about a handler
// that takes long and hands one that takes too long to the background, so the queue
// goes on with a new worker. Nodes that find the queue full wait in an overflow, in
// their order. The client owns one and hands it what it needs through Deps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/log/log.h"
#include "corvimbel/socket/frame_socket.h"

namespace corvimbel::socket {
class NoiseSocket;
}

namespace corvimbel {

inline constexpr size_t HandlerQueueSize = 2048;
// Nodes that arrived while the handler queue was full wait here, in order; when this
// is full too, the socket's reader waits, which slows the server down instead of
// piling up memory or threads.
inline constexpr size_t HandlerOverflowSize = 2048;

// One connection's pipeline from the Noise socket to the node handlers.
struct Connection {
  base::Chan<binary::Node> queue{HandlerQueueSize};
  base::Context socket_ctx;   // the frame socket's own; ends when it closes
  base::Context connect_ctx;  // the context the connect was given
  base::Context done_ctx;     // ends when the handler-queue task has finished
  base::CancelFunc done;

  // Nodes that found the queue full, in arrival order, fed into the queue by one task.
  base::Mutex overflow_mu;
  std::condition_variable overflow_cv;
  std::deque<binary::Node> overflow GUARDED_BY(overflow_mu);
  bool overflow_running GUARDED_BY(overflow_mu) = false;
};

class HandlerQueue {
 public:
  using NodeHandler = std::function<void(const base::Context&, const binary::Node&)>;
  struct Deps {
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    log::LoggerPtr recv_log;  // every node received, at debug level
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // Starts work on the client's tasks; false once they no longer take any.
    std::function<bool(std::function<void()>)> go;
    // Hands an iq or ack to the request waiting for it; false when none waits.
    std::function<bool(const base::Context&, const binary::Node&)> receive_response;
    // The socket the handlers' answers go out on.
    std::function<std::shared_ptr<socket::NoiseSocket>()> current_socket;
    // Whether the end of the connection is expected, and making it so.
    std::function<bool()> disconnect_expected;
    std::function<void()> expect_disconnect;
    // The handlers of a stream error and of a refusal of the login, also for those
    // left in the queue when the socket closed.
    NodeHandler handle_stream_error;
    NodeHandler handle_connect_failure;
  };

  explicit HandlerQueue(Deps deps);
  HandlerQueue(const HandlerQueue&) = delete;
  HandlerQueue& operator=(const HandlerQueue&) = delete;

  // The handler of the nodes with this tag. Set before the first connection: the
  // workers read the table without a lock.
  void SetHandler(const std::string& tag, NodeHandler handler);
  // Called by the socket for each frame, in order.
  void HandleFrame(const std::shared_ptr<Connection>& conn, socket::Frame frame);
  // The queue loop of one connection, until its socket closes; ends conn->done.
  void Run(const base::Context& ctx, const std::shared_ptr<Connection>& conn);
  // Frames received over all connections.
  uint64_t FramesReceived() const { return frames_received_.load(std::memory_order_relaxed); }

 private:
  struct HandlerState;
  struct HandlerWait;
  // The steps of the queue loop: a worker for the handlers, the watchdog of one slow
  // handler (called with the wait's lock held), and the stream errors and refusals
  // left at the close.
  enum class HandlerWatchEnd;
  std::shared_ptr<HandlerState> startHandlerWorker(const base::Context& ctx, const std::shared_ptr<Connection>& conn,
                                                   const std::shared_ptr<HandlerWait>& wait,
                                                   std::optional<binary::Node> first);
  HandlerWatchEnd watchSlowHandler(base::MutexLock& lk, const std::shared_ptr<HandlerWait>& wait, HandlerState& worker);
  void handleStreamErrorsAndFailuresLeftAtClose(const base::Context& ctx, Connection& conn,
                                                std::vector<binary::Node> left);
  void overflowLoop(const std::shared_ptr<Connection>& conn);
  void handlerWorker(const base::Context& ctx, const std::shared_ptr<HandlerState>& w);
  void runHandler(const base::Context& ctx, const binary::Node& node);

  Deps deps_;
  std::map<std::string, NodeHandler> node_handlers_;
  std::atomic<uint64_t> frames_received_{0};
};

}  // namespace corvimbel
