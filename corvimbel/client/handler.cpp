#include <fmt/format.h>

#include "base/rand.h"
#include "corvimbel/binary/codec.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/types/events/events.h"

namespace corvimbel {

namespace {

std::string Hex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

void Client::handleFrame(const std::shared_ptr<Connection>& conn, socket::Frame frame) {
  auto payload = binary::Unpack(frame.Bytes());
  if (!payload) {
    log_->Warnf("Failed to decompress frame: {}", payload.error().What());
    if (log_->Enabled(base::Level::Debug)) log_->Debugf("Errored frame hex: {}", Hex(frame.Bytes()));
    return;
  }
  auto node = binary::Unmarshal(*payload);
  if (!node) {
    log_->Warnf("Failed to decode node in frame: {}", node.error().What());
    if (log_->Enabled(base::Level::Debug)) log_->Debugf("Errored frame hex: {}", Hex(*payload));
    return;
  }
  if (recv_log_->Enabled(base::Level::Debug)) recv_log_->Debugf("{}", node->String());
  if (node->Tag == StreamEndTag) {
    if (!connection_->expected_disconnect_.IsSet()) log_->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(conn->socket_ctx, *node)) return;
  if (!connection_->node_handlers_.contains(node->Tag)) {
    if (node->Tag != "ack") log_->Debugf("Didn't handle WhatsApp node {}", node->Tag);
    return;
  }
  std::unique_lock<std::mutex> lk(conn->overflow_mu);
  // While older nodes wait in the overflow, newer ones queue up behind them.
  // Only this task fills the queue while the overflow is empty, so room seen here
  // stays room until the node is in.
  // The overflow task moves its nodes into the queue one by one; while it runs, a new
  // node goes behind them, or it would overtake the one in its hands.
  bool draining = !conn->overflow.empty() || conn->overflow_running;
  if (!draining && conn->queue.Size() < HandlerQueueSize && conn->queue.TrySend(std::move(*node))) return;
  if (!draining) log_->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  if (conn->overflow.size() >= HandlerOverflowSize) {
    // Both full: hold the socket's reader until there is room, so the server is
    // slowed down rather than nodes piling up without bound.
    conn->socket_ctx.Wait(lk, conn->overflow_cv, [&] { return conn->overflow.size() < HandlerOverflowSize; });
    if (conn->socket_ctx.Done()) return;
  }
  conn->overflow.push_back(std::move(*node));
  if (!conn->overflow_running) {
    conn->overflow_running = true;
    lk.unlock();
    if (!connection_->tasks_.Go([this, conn] { overflowLoop(conn); })) {
      std::lock_guard<std::mutex> g(conn->overflow_mu);
      conn->overflow_running = false;
    }
  }
}

void Client::overflowLoop(std::shared_ptr<Connection> conn) {
  std::unique_lock<std::mutex> lk(conn->overflow_mu);
  while (!conn->overflow.empty() && !conn->socket_ctx.Done()) {
    binary::Node n = std::move(conn->overflow.front());
    conn->overflow.pop_front();
    conn->overflow_cv.notify_all();
    lk.unlock();
    bool sent = conn->queue.Send(std::move(n), conn->socket_ctx);
    lk.lock();
    if (!sent) break;
  }
  conn->overflow_running = false;
  conn->overflow_cv.notify_all();
}

void Client::runHandler(const base::Context& ctx, const binary::Node& node) {
  auto it = connection_->node_handlers_.find(node.Tag);
  if (it != connection_->node_handlers_.end()) it->second(ctx, node);
}

namespace {

// One node's handling, handed to a worker.
struct HandlerJob {
  std::shared_ptr<binary::Node> node;
  base::Time start;
  uint64_t seq = 0;
};

// Most handlers finish within this much real time; only a handler that takes longer
// gets the watchdog's timer, so the common node costs no timer at all.
constexpr auto HandlerWatchdogGrace = std::chrono::seconds(1);

}  // namespace

// What the queue loop waits on while a node is handled: the handled jobs, the
// socket's end and the watchdog's ticks, all behind one lock.
struct Client::HandlerWait {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t finished = 0;  // the highest job number handled
  bool closing = false;   // the socket's context has ended
  uint64_t ticks = 0;     // watchdog ticks seen
};

// The thread that runs node handlers one after another. A handler that outlives the
// watchdog keeps its worker; the queue goes on with a new one.
struct Client::HandlerState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HandlerJob> job;
  bool quit = false;
  std::shared_ptr<HandlerWait> wait;
};

void Client::handlerWorker(base::Context ctx, std::shared_ptr<HandlerState> w) {
  while (true) {
    HandlerJob job;
    {
      std::unique_lock<std::mutex> lk(w->mu);
      w->cv.wait(lk, [&] { return w->job.has_value() || w->quit; });
      if (!w->job) return;
      job = std::move(*w->job);
      w->job.reset();
    }
    runHandler(ctx, *job.node);
    base::Duration took = clock_->Now() - job.start;
    {
      std::lock_guard<std::mutex> g(w->wait->mu);
      // A worker released by the watchdog finishes an older job than the current one.
      w->wait->finished = std::max(w->wait->finished, job.seq);
    }
    w->wait->cv.notify_all();
    if (took > 5s) log_->Warnf("Node handling took {} for {}", base::FormatDuration(took), job.node->String());
  }
}

void Client::handlerQueueLoop(base::Context ctx, std::shared_ptr<Connection> conn) {
  log_->Debugf("Starting handler queue loop");
  const base::Context& sctx = conn->socket_ctx;
  auto wait = std::make_shared<HandlerWait>();
  auto on_close = sctx.OnDone([wait] {
    {
      std::lock_guard<std::mutex> g(wait->mu);
      wait->closing = true;
    }
    wait->cv.notify_all();
  });
  std::shared_ptr<HandlerState> worker;
  auto release = [&] {
    if (!worker) return;
    std::lock_guard<std::mutex> g(worker->mu);
    worker->quit = true;
    worker->cv.notify_all();
    worker = nullptr;
  };
  // The node taken just as the socket closed is not handled, but it is kept with the
  // ones still queued: the server closes right after a stream error such as the 515
  // that follows pairing, and dropping it would leave the client offline for good.
  std::vector<binary::Node> left;
  uint64_t seq = 0;
  while (true) {
    auto node = conn->queue.Recv(sctx);
    if (!node) {
      log_->Debugf("Closing handler queue loop");
      break;
    }
    if (sctx.Done()) {
      log_->Debugf("Closing handler queue loop before node handling");
      left.push_back(std::move(*node));
      break;
    }
    if (!worker) {
      worker = std::make_shared<HandlerState>();
      worker->wait = wait;
      if (!connection_->tasks_.Go([this, ctx, w = worker] { handlerWorker(ctx, w); })) {
        worker = nullptr;
        break;
      }
    }
    auto shared = std::make_shared<binary::Node>(std::move(*node));
    base::Time start = clock_->Now();
    ++seq;
    {
      std::lock_guard<std::mutex> g(worker->mu);
      worker->job = HandlerJob{shared, start, seq};
      worker->cv.notify_all();
    }
    auto handled = [&] { return wait->finished >= seq; };
    bool finished;
    {
      std::unique_lock<std::mutex> lk(wait->mu);
      wait->cv.wait_for(lk, HandlerWatchdogGrace, [&] { return handled() || wait->closing; });
      finished = handled();
    }
    if (finished) continue;
    // The watchdog: a tick every 30 s of the client's clock from the handler's start.
    bool closing = false;
    int ticks = 0;
    for (; ticks < 10; ticks++) {
      base::Time due = start + std::chrono::seconds(30) * (ticks + 1);
      auto [tick, stop_tick] = clock_->After(base::Context::Background(), due - clock_->Now());
      uint64_t seen;
      {
        std::lock_guard<std::mutex> g(wait->mu);
        seen = wait->ticks;
      }
      auto on_tick = tick.OnDone([wait] {
        {
          std::lock_guard<std::mutex> g(wait->mu);
          wait->ticks++;
        }
        wait->cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> lk(wait->mu);
        wait->cv.wait(lk, [&] { return handled() || wait->closing || wait->ticks != seen; });
        finished = handled();
        closing = !finished && wait->closing;
      }
      tick.RemoveOnDone(on_tick);
      stop_tick();
      if (finished) break;
      if (closing) {
        log_->Warnf("Closing handler queue loop in the middle of handling {}", shared->String());
        break;
      }
      log_->Warnf("Node handling is taking long for {} (started {} ago)", shared->String(),
                  base::FormatDuration(clock_->Now() - start));
    }
    if (closing) break;
    if (ticks == 10) {
      log_->Warnf("Continuing handling of {} in background as it's taking too long", shared->String());
      release();
    }
  }
  release();
  sctx.RemoveOnDone(on_close);
  // A stream error still decides what happens after this connection; the rest goes.
  while (auto n = conn->queue.TryRecv()) left.push_back(std::move(*n));
  {
    std::lock_guard<std::mutex> g(conn->overflow_mu);
    for (auto& n : conn->overflow) left.push_back(std::move(n));
    conn->overflow.clear();
    conn->overflow_cv.notify_all();
  }
  for (const auto& n : left) {
    if (n.Tag != "stream:error") continue;
    log_->Debugf("Handling stream:error node in handler queue loop after context cancellation");
    handleStreamError(ctx, n);
  }
  conn->done();
}

base::Result<binary::Bytes> Client::SendNodeAndGetData(const base::Context& ctx, const binary::Node& node) {
  auto sock = currentSocket();
  if (!sock) return base::Fail(ErrNotConnected);
  auto data = binary::Marshal(node);
  if (!data) return base::Fail(data.error());
  if (send_log_->Enabled(base::Level::Debug)) send_log_->Debugf("{}", node.String());
  if (auto st = sock->SendFrame(ctx, *data); !st) return base::Fail(st.error());
  return std::move(*data);
}

base::Status Client::SendNode(const base::Context& ctx, const binary::Node& node) {
  auto r = SendNodeAndGetData(ctx, node);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace corvimbel
