#include <fmt/format.h>

#include "base/check.h"
#include "base/rand.h"
#include "corvimbel/binary/codec.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/handler.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

std::string Hex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

HandlerQueue::HandlerQueue(Deps deps) : deps_(std::move(deps)) {}

void HandlerQueue::SetHandler(const std::string& tag, NodeHandler handler) { node_handlers_[tag] = std::move(handler); }

void HandlerQueue::HandleFrame(const std::shared_ptr<Connection>& conn, socket::Frame frame) {
  frames_received_.fetch_add(1, std::memory_order_relaxed);
  auto payload = binary::Unpack(frame.Bytes());
  if (!payload) {
    deps_.log->Warnf("Failed to decompress frame: {}", payload.error().What());
    if (deps_.log->Enabled(base::Level::Debug)) deps_.log->Debugf("Errored frame hex: {}", Hex(frame.Bytes()));
    return;
  }
  auto node = binary::Unmarshal(*payload);
  if (!node) {
    deps_.log->Warnf("Failed to decode node in frame: {}", node.error().What());
    if (deps_.log->Enabled(base::Level::Debug)) deps_.log->Debugf("Errored frame hex: {}", Hex(*payload));
    return;
  }
  if (deps_.recv_log->Enabled(base::Level::Debug)) deps_.recv_log->Debugf("{}", node->String());
  if (node->Tag == StreamEndTag) {
    if (!deps_.disconnect_expected()) deps_.log->Warnf("Received stream end frame");
    return;
  }
  if (deps_.receive_response(conn->socket_ctx, *node)) return;
  bool ends =
      (node->Tag == "failure" && RefusalEndsConnection(static_cast<int>(node->AttrGetter().OptionalInt("reason")))) ||
      (node->Tag == "stream:error" && StreamErrorEndsConnection(*node, deps_.opts->DisableLoginAutoReconnect));
  if (ends) {
    // The server closes the connection right after refusing the login or ending the
    // stream, and the close is judged on a task of its own, often before the handler
    // gets to the node: that it ends the connection must hold by then, or the number
    // would be reconnected (refused again, or taking itself back from the session
    // that replaced it) and reported disconnected instead.
    deps_.expect_disconnect();
  }
  if (!node_handlers_.contains(node->Tag)) {
    if (node->Tag != "ack") deps_.log->Debugf("Didn't handle WhatsApp node {}", node->Tag);
    return;
  }
  base::MutexLock lk(conn->overflow_mu);
  // While older nodes wait in the overflow, newer ones queue up behind them.
  // Only this task fills the queue while the overflow is empty, so room seen here
  // stays room until the node is in.
  // The overflow task moves its nodes into the queue one by one; while it runs, a new
  // node goes behind them, or it would overtake the one in its hands.
  bool draining = !conn->overflow.empty() || conn->overflow_running;
  if (!draining && conn->queue.Size() < HandlerQueueSize && conn->queue.TrySend(std::move(*node))) return;
  if (!draining) deps_.log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  if (conn->overflow.size() >= HandlerOverflowSize) {
    // Both full: hold the socket's reader until there is room, so the server is
    // slowed down rather than nodes piling up without bound.
    conn->socket_ctx.Wait(lk.Native(), conn->overflow_cv,
                          [&]() REQUIRES(conn->overflow_mu) { return conn->overflow.size() < HandlerOverflowSize; });
    if (conn->socket_ctx.Done()) return;
  }
  conn->overflow.push_back(std::move(*node));
  if (!conn->overflow_running) {
    conn->overflow_running = true;
    lk.Unlock();
    if (!deps_.go([this, conn] { overflowLoop(conn); })) {
      base::MutexLock g(conn->overflow_mu);
      conn->overflow_running = false;
    }
  }
}

void HandlerQueue::overflowLoop(const std::shared_ptr<Connection>& conn) {
  base::MutexLock lk(conn->overflow_mu);
  while (!conn->overflow.empty() && !conn->socket_ctx.Done()) {
    binary::Node n = std::move(conn->overflow.front());
    conn->overflow.pop_front();
    conn->overflow_cv.notify_all();
    lk.Unlock();
    bool sent = conn->queue.Send(std::move(n), conn->socket_ctx);
    lk.Lock();
    if (!sent) break;
  }
  conn->overflow_running = false;
  conn->overflow_cv.notify_all();
}

void HandlerQueue::runHandler(const base::Context& ctx, const binary::Node& node) {
  auto it = node_handlers_.find(node.Tag);
  if (it != node_handlers_.end()) it->second(ctx, node);
}

namespace {

// Most handlers finish within this much real time; only a handler that takes longer
// gets the watchdog's timer, so the common node costs no timer at all.
constexpr auto HandlerWatchdogGrace = std::chrono::seconds(1);

// While nodes wait behind the one being handled, the answers the handlers queue
// (receipts, acks) are held back and go out together, at most this many nodes'
// worth at a time: a burst of messages then wakes the connection's thread once per
// run rather than once per answer. The last node before the queue runs dry sends at
// once, and so does a handler that takes longer than the watchdog's grace.
constexpr int HeldAnswerNodes = 16;

}  // namespace

// What the watchdog and the workers share, behind one lock: the socket's end, the
// watchdog's ticks and whether it sleeps, the nodes taken just as the socket closed.
struct HandlerQueue::HandlerWait {
  base::Mutex mu;
  std::condition_variable cv;
  bool closing GUARDED_BY(mu) = false;  // the socket's context has ended
  uint64_t ticks GUARDED_BY(mu) = 0;    // watchdog ticks seen
  bool idle GUARDED_BY(mu) = false;     // the watchdog sleeps until a node is handled
  bool stopped GUARDED_BY(mu) = false;  // the queue loop is ending: no worker takes another node
  int taking GUARDED_BY(mu) = 0;        // workers waiting for a node
  std::vector<binary::Node> left GUARDED_BY(mu);
};

// The thread that takes nodes from the queue and runs their handlers one after
// another, telling the watchdog which one runs. A handler that outlives the
// watchdog keeps its worker, which then leaves; the queue goes on with a new one.
struct HandlerQueue::HandlerState {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<HandlerWait> wait;
  std::optional<binary::Node> first;  // taken by the queue loop, handled first
  // Under wait->mu:
  bool running = false;                // a handler runs
  uint64_t seq = 0;                    // the number of the node it handles
  base::Time start;                    // when it started
  const binary::Node* node = nullptr;  // the node, while running
  bool watched = false;                // the watchdog waits for this handler to end
  bool released = false;               // the worker leaves after this handler
};

void HandlerQueue::handlerWorker(const base::Context& ctx, const std::shared_ptr<HandlerState>& w) {
  HandlerWait& wait = *w->wait;
  const base::Context& sctx = w->conn->socket_ctx;
  auto& queue = w->conn->queue;
  std::optional<binary::Node> node = std::move(w->first);
  // The socket whose answers are held back, and for how many nodes so far.
  std::shared_ptr<socket::NoiseSocket> held;
  int held_nodes = 0;
  auto flush = [&] {
    if (held) held->FlushWrites();
    held.reset();
    held_nodes = 0;
  };
  struct FlushOnExit {
    decltype(flush)& f;
    ~FlushOnExit() { f(); }
  } flush_on_exit{flush};
  base::MutexLock lk(wait.mu);
  while (true) {
    if (!node) {
      if (wait.stopped || w->released) return;
      wait.taking++;
      lk.Unlock();
      // A node already waiting is taken without registering for the context's end.
      node = queue.TryRecv();
      if (!node) {
        flush();
        node = queue.Recv(sctx);
      }
      lk.Lock();
      CHECK(wait.taking > 0, "a worker stopped waiting for a node it was not counted for");
      wait.taking--;
      if (wait.stopped) wait.cv.notify_all();
      if (!node) return;
      if (sctx.Done()) {
        // Not handled, but kept: a stream error still decides what happens next.
        deps_.log->Debugf("Closing handler queue loop before node handling");
        wait.left.push_back(std::move(*node));
        return;
      }
    }
    // Answers wait only while more nodes do: the last one's go at once.
    size_t behind = queue.Size();
    bool flush_now = (behind == 0 && held) || held_nodes >= HeldAnswerNodes;
    bool hold_now = behind > 0 && (!held || flush_now);
    if (flush_now || hold_now) {
      lk.Unlock();
      if (flush_now) flush();
      if (hold_now) {
        held = deps_.current_socket();
        if (held) held->HoldWrites();
      }
      lk.Lock();
    }
    if (held) held_nodes++;
    base::Time start = deps_.clock->Now();
    w->running = true;
    w->seq++;
    w->start = start;
    w->node = &*node;
    if (wait.idle) wait.cv.notify_all();
    lk.Unlock();
    runHandler(ctx, *node);
    base::Duration took = deps_.clock->Now() - start;
    if (took > 5s) deps_.log->Warnf("Node handling took {} for {}", base::FormatDuration(took), node->String());
    lk.Lock();
    w->running = false;
    w->node = nullptr;
    if (w->watched) wait.cv.notify_all();
    lk.Unlock();
    node.reset();
    lk.Lock();
  }
}

// How the watchdog's wait for one slow handler ended.
enum class HandlerQueue::HandlerWatchEnd { Finished, Closing, TooLong };

void HandlerQueue::Run(const base::Context& ctx, const std::shared_ptr<Connection>& conn) {
  deps_.log->Debugf("Starting handler queue loop");
  const base::Context& sctx = conn->socket_ctx;
  auto wait = std::make_shared<HandlerWait>();
  auto on_close = sctx.OnDone([wait] {
    {
      base::MutexLock g(wait->mu);
      wait->closing = true;
    }
    wait->cv.notify_all();
  });
  std::shared_ptr<HandlerState> worker;
  // The first node is taken here; the worker takes the ones after it.
  if (auto node = conn->queue.Recv(sctx); !node) {
    deps_.log->Debugf("Closing handler queue loop");
  } else if (sctx.Done()) {
    deps_.log->Debugf("Closing handler queue loop before node handling");
    base::MutexLock g(wait->mu);
    wait->left.push_back(std::move(*node));
  } else {
    worker = startHandlerWorker(ctx, conn, wait, std::move(node));
  }

  base::MutexLock lk(wait->mu);
  while (worker) {
    if (wait->closing) {
      if (worker->running)
        deps_.log->Warnf("Closing handler queue loop in the middle of handling {}", worker->node->String());
      else
        deps_.log->Debugf("Closing handler queue loop");
      break;
    }
    if (!worker->running) {
      // Nothing runs: sleep without a timer until the worker starts a handler.
      wait->idle = true;
      wait->cv.wait(lk.Native(), [&]() REQUIRES(wait->mu) { return worker->running || wait->closing; });
      wait->idle = false;
      continue;
    }
    // While nodes keep coming, the worker does not wake the watchdog: it looks once
    // per grace period whether the same handler still runs.
    uint64_t seq = worker->seq;
    auto same = [&] { return worker->running && worker->seq == seq; };
    wait->cv.wait_for(lk.Native(), HandlerWatchdogGrace, [&]() REQUIRES(wait->mu) { return wait->closing || !same(); });
    if (wait->closing || !same()) continue;
    // The answers held back for the nodes before this slow one go now.
    lk.Unlock();
    if (auto sock = deps_.current_socket()) sock->FlushWrites();
    lk.Lock();
    if (wait->closing || !same()) continue;

    HandlerWatchEnd end = watchSlowHandler(lk, wait, *worker);
    if (end == HandlerWatchEnd::Closing) break;
    if (end == HandlerWatchEnd::TooLong) {
      worker->released = true;
      worker = nullptr;
      lk.Unlock();
      worker = startHandlerWorker(ctx, conn, wait, std::nullopt);
      lk.Lock();
    }
  }
  // No worker takes a node from here on; one waiting for a node returns at once, as
  // the socket's context has ended (or no worker runs).
  wait->stopped = true;
  wait->cv.wait(lk.Native(), [&]() REQUIRES(wait->mu) { return wait->taking == 0; });
  std::vector<binary::Node> left = std::move(wait->left);
  lk.Unlock();
  sctx.RemoveOnDone(on_close);
  handleStreamErrorsAndFailuresLeftAtClose(ctx, *conn, std::move(left));
  conn->done();
}

std::shared_ptr<HandlerQueue::HandlerState> HandlerQueue::startHandlerWorker(const base::Context& ctx,
                                                                             const std::shared_ptr<Connection>& conn,
                                                                             const std::shared_ptr<HandlerWait>& wait,
                                                                             std::optional<binary::Node> first) {
  auto w = std::make_shared<HandlerState>();
  w->conn = conn;
  w->wait = wait;
  w->first = std::move(first);
  if (!deps_.go([this, ctx, w] { handlerWorker(ctx, w); })) return nullptr;
  return w;
}

// The analysis cannot follow the caller's lock through its scope object, which this
// gives up and takes back around each wait; the caller holds it on entry and on return.
HandlerQueue::HandlerWatchEnd HandlerQueue::watchSlowHandler(base::MutexLock& lk,
                                                             const std::shared_ptr<HandlerWait>& shared_wait,
                                                             HandlerState& worker) NO_THREAD_SAFETY_ANALYSIS {
  HandlerWait& wait = *shared_wait;
  CHECK(worker.running && worker.node, "the watchdog watches a worker that runs no handler");
  // The watchdog proper: a tick every 30 s of the client's clock from the handler's start.
  uint64_t seq = worker.seq;
  auto same = [&] { return worker.running && worker.seq == seq; };
  worker.watched = true;
  base::Time start = worker.start;
  std::string what = worker.node->String();
  bool finished = false, closing = false;
  int ticks = 0;
  for (; ticks < 10; ticks++) {
    uint64_t seen = wait.ticks;
    lk.Unlock();
    base::Time due = start + std::chrono::seconds(30) * (ticks + 1);
    auto [tick, stop_tick] = deps_.clock->After(base::Context::Background(), due - deps_.clock->Now());
    auto on_tick = tick.OnDone([w = shared_wait] {
      {
        base::MutexLock g(w->mu);
        w->ticks++;
      }
      w->cv.notify_all();
    });
    lk.Lock();
    wait.cv.wait(lk.Native(), [&]() REQUIRES(wait.mu) { return !same() || wait.closing || wait.ticks != seen; });
    finished = !same();
    closing = !finished && wait.closing;
    lk.Unlock();
    tick.RemoveOnDone(on_tick);
    stop_tick();
    lk.Lock();
    if (finished || closing) break;
    deps_.log->Warnf("Node handling is taking long for {} (started {} ago)", what,
                     base::FormatDuration(deps_.clock->Now() - start));
  }
  worker.watched = false;
  if (closing) {
    deps_.log->Warnf("Closing handler queue loop in the middle of handling {}", what);
    return HandlerWatchEnd::Closing;
  }
  if (ticks == 10) {
    deps_.log->Warnf("Continuing handling of {} in background as it's taking too long", what);
    return HandlerWatchEnd::TooLong;
  }
  return HandlerWatchEnd::Finished;
}

void HandlerQueue::handleStreamErrorsAndFailuresLeftAtClose(const base::Context& ctx, Connection& conn,
                                                            std::vector<binary::Node> left) {
  // A stream error, or the server's refusal of the login, still decides what happens
  // after this connection; the rest goes. The server sends either right before it
  // closes, so the close often ends the loop before the node is handled: a lost
  // "logged out" would leave the number reconnecting for ever instead of unlinked.
  while (auto n = conn.queue.TryRecv()) left.push_back(std::move(*n));
  {
    base::MutexLock g(conn.overflow_mu);
    for (auto& n : conn.overflow) left.push_back(std::move(n));
    conn.overflow.clear();
    conn.overflow_cv.notify_all();
  }
  for (const auto& n : left) {
    if (n.Tag == "stream:error") {
      deps_.log->Debugf("Handling stream:error node in handler queue loop after context cancellation");
      deps_.handle_stream_error(ctx, n);
    } else if (n.Tag == "failure") {
      deps_.log->Debugf("Handling failure node in handler queue loop after context cancellation");
      deps_.handle_connect_failure(ctx, n);
    }
  }
}

}  // namespace corvimbel
