#include "corvimbel/socket/frame_socket.h"

#include <fmt/format.h>

#include <cstring>

#include "base/check.h"
#include "corvimbel/socket/frame_reader.h"
#include "corvimbel/socket/reaper.h"

namespace corvimbel::socket {

const base::Error ErrFrameTooLarge("frame too large");
const base::Error ErrSocketClosed("frame socket is closed");
const base::Error ErrClosedByPeer("the websocket was closed by the server");
const base::Error ErrSocketAlreadyOpen("frame socket is already open");
const base::Error ErrDial("failed to dial whatsapp web websocket");

Frame Frame::Copy(std::span<const uint8_t> bytes) {
  auto buf = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  return Frame(buf, buf->data(), buf->size());
}

bool FrameQueue::HasRoomFor(size_t size) const {
  return count_ == 0 || (count_ < Capacity && bytes_ + size <= ByteBudget);
}

base::Result<Frame> FrameQueue::Receive(const base::Context& ctx) {
  base::MutexLock lk(mu_);
  if (count_ == 0 && !closed_ && !ctx.Done()) {
    consumer_asleep_ = true;
    ctx.Wait(lk.Native(), not_empty_, [&]() REQUIRES(mu_) { return count_ > 0 || closed_; });
    consumer_asleep_ = false;
  }
  if (closed_) return base::Fail(ErrSocketClosed);
  if (ctx.Done() || count_ == 0) return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  Frame f = std::move(ring_[head_]);
  head_ = (head_ + 1) % Capacity;
  count_--;
  bytes_ -= f.size();
  // The producer is woken once the queue has drained to half (or empty, for a
  // drain), so it refills several frames per wake-up.
  bool wake = producer_asleep_ && (count_ == 0 || (count_ <= Capacity / 2 && bytes_ <= ByteBudget / 2));
  lk.Unlock();
  if (wake) room_.notify_one();
  return f;
}

bool FrameQueue::Put(Frame f, const base::Context& ctx) {
  base::MutexLock lk(mu_);
  if (closed_ || ctx.Done()) return false;
  size_t size = f.size();
  if (!Direct() && !HasRoomFor(size)) {
    producer_asleep_ = true;
    ctx.Wait(lk.Native(), room_, [&]() REQUIRES(mu_) { return closed_ || Direct() || HasRoomFor(size); });
    producer_asleep_ = false;
    if (closed_ || (!Direct() && !HasRoomFor(size))) return false;
  }
  if (Direct()) {
    CallSink(lk, std::move(f));
    return true;
  }
  ring_[(head_ + count_) % Capacity] = std::move(f);
  count_++;
  bytes_ += size;
  bool wake = consumer_asleep_;
  lk.Unlock();
  if (wake) not_empty_.notify_one();
  return true;
}

bool FrameQueue::SetSink(std::shared_ptr<Sink> sink) {
  base::MutexLock g(mu_);
  sink_ = std::move(sink);
  abandoned_ = false;
  backlog_ = count_ > 0;
  return backlog_;
}

void FrameQueue::DeliverWaiting() {
  base::MutexLock lk(mu_);
  while (backlog_ && sink_ && !closed_ && count_ > 0) {
    Frame f = std::move(ring_[head_]);
    head_ = (head_ + 1) % Capacity;
    count_--;
    bytes_ -= f.size();
    bool wake = producer_asleep_ && (count_ == 0 || (count_ <= Capacity / 2 && bytes_ <= ByteBudget / 2));
    if (wake) room_.notify_one();
    CallSink(lk, std::move(f));
  }
  // From here on the pump delivers; it may be waiting for room to do so.
  backlog_ = false;
  lk.Unlock();
  room_.notify_all();
}

void FrameQueue::CallSink(base::MutexLock& lk, Frame f) {
  std::shared_ptr<Sink> sink = sink_;
  in_sink_ = std::this_thread::get_id();
  lk.Unlock();
  (*sink)(std::move(f));
  // The frame goes before the lock is taken again: it may hold the last reference
  // to a message.
  f = Frame();
  sink.reset();
  lk.Lock();
  in_sink_ = std::thread::id();
  sink_idle_.notify_all();
  // A drain waits for this call too.
  if (producer_asleep_) room_.notify_all();
}

void FrameQueue::RemoveSink(const std::shared_ptr<Sink>& sink, bool wait) {
  base::MutexLock lk(mu_);
  if (sink_ && sink_ == sink) {
    sink_ = nullptr;
    abandoned_ = true;
    room_.notify_all();
  }
  if (!wait) return;
  // Only ever one call at a time; one on this thread cannot be waited for.
  sink_idle_.wait(lk.Native(), [&]() REQUIRES(mu_) {
    return in_sink_ == std::thread::id() || in_sink_ == std::this_thread::get_id();
  });
}

bool FrameQueue::InSinkOnThisThread() const {
  base::MutexLock g(mu_);
  return in_sink_ == std::this_thread::get_id();
}

void FrameQueue::Drain(const base::Context& ctx) {
  base::MutexLock lk(mu_);
  // A frame taken from the queue is not through until the sink returns: the frames
  // that waited are handed over on a thread of their own, and the last of them (the
  // server's refusal right before it closes) would otherwise race the end.
  auto through = [&]()
                     REQUIRES(mu_) { return (count_ == 0 && in_sink_ == std::thread::id()) || closed_ || abandoned_; };
  if (through()) return;
  producer_asleep_ = true;
  ctx.Wait(lk.Native(), room_, through);
  producer_asleep_ = false;
}

void FrameQueue::Close() {
  std::array<Frame, Capacity> dropped;
  {
    base::MutexLock g(mu_);
    closed_ = true;
    // Released outside the lock: a frame may hold the last reference to a message.
    dropped.swap(ring_);
    head_ = count_ = bytes_ = 0;
  }
  not_empty_.notify_all();
  room_.notify_all();
}

std::shared_ptr<FrameSocket> NewFrameSocket(base::Logger log, HTTPClientConfig client) {
  return detail::OwnedShared(new FrameSocket(std::move(log), std::move(client)));
}

FrameSocket::FrameSocket(base::Logger log, HTTPClientConfig client)
    : URL(DefaultURL),
      HTTPHeaders{{"Origin", {DefaultOrigin}}, {"Cache-Control", {"no-cache"}}, {"Pragma", {"no-cache"}}},
      HTTPClient(std::move(client)),
      Header(WAConnHeader.begin(), WAConnHeader.end()),
      Dial(DialWebSocket),
      log_(std::move(log)),
      reader_(std::make_unique<FrameReader>()) {}

FrameSocket::~FrameSocket() {
  {
    // Nobody can run a hook for a socket that is going away.
    base::MutexLock g(state_mu_);
    on_disconnect_ = nullptr;
  }
  // Ends the read pump. Never on one of the threads joined here: NewFrameSocket's
  // owner hands a socket let go of there to the reaper.
  Close(0);
  if (pump_.joinable()) pump_.join();
  std::vector<std::jthread> tasks;
  {
    base::MutexLock g(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

bool FrameSocket::OnOwnThread() const {
  auto me = std::this_thread::get_id();
  if (pump_.get_id() == me) return true;
  {
    base::MutexLock g(tasks_mu_);
    for (const auto& t : tasks_)
      if (t.get_id() == me) return true;
  }
  auto conn = dialed_.lock();
  return conn && conn->OnOwnThread();
}

void FrameSocket::StartTask(std::function<void()> f) {
  base::MutexLock g(tasks_mu_);
  // Only the disconnect hook runs here, at most once per socket: Close hands it over
  // only with the connection it took, and a closed socket is never connected again.
  CHECK(tasks_.empty(), "a second disconnect task on one frame socket");
  tasks_.emplace_back(std::move(f));
}

std::shared_ptr<MessageConn> FrameSocket::LoadConn() const {
  base::MutexLock g(state_mu_);
  return conn_;
}

bool FrameSocket::IsConnected() const { return LoadConn() != nullptr; }

std::optional<base::Context> FrameSocket::Context() const {
  base::MutexLock g(state_mu_);
  return cancel_ctx_;
}

void FrameSocket::SetDisconnectHook(DisconnectHook hook) {
  base::MutexLock g(state_mu_);
  on_disconnect_ = std::move(hook);
}

base::Status FrameSocket::Connect(const base::Context& ctx) {
  base::MutexLock g(lock_);
  if (LoadConn()) return base::Fail(ErrSocketAlreadyOpen);
  if (closed_) return base::Fail(ErrSocketClosed);  // a closed frame socket is not connected again
  auto [cctx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock s(state_mu_);
    parent_ctx_ = ctx;
    cancel_ctx_ = cctx;
    cancel_ = cancel;
  }
  log_.Debug("Dialing " + URL);
  DialRequest req{URL, HTTPHeaders, HTTPClient};
  base::Result<std::shared_ptr<MessageConn>> conn =
      Dial ? Dial(ctx, req) : base::Result<std::shared_ptr<MessageConn>>(base::Fail("no dialer set"));
  if (!conn) {
    cancel();
    return base::Fail(base::Error(ErrDial.What() + ": " + conn.error().What(), conn.error()));
  }
  std::shared_ptr<MessageConn> c = *conn;
  {
    base::MutexLock s(state_mu_);
    conn_ = c;
  }
  dialed_ = c;
  // Reads run under the given context: when it ends the connection is dropped,
  // which ends the read pump.
  parent_cb_ = ctx.OnDone([c] { (void)c->CloseNow(); });
  pump_ = std::jthread([this, c, ctx] { ReadPump(c, ctx); });
  return {};
}

base::Status FrameSocket::SendFrameAsync(std::span<const uint8_t> data, std::function<void(base::Status)> done) {
  auto conn = LoadConn();
  if (!conn) return base::Fail(ErrSocketClosed);
  if (data.size() >= FrameMaxSize) {
    return base::Fail(
        base::Error(fmt::format("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge.What(), data.size(), FrameMaxSize),
                    ErrFrameTooLarge));
  }
  std::vector<uint8_t> buf;
  buf.reserve(Header.size() + FrameLengthSize + data.size());
  buf.insert(buf.end(), Header.begin(), Header.end());
  // Emptied before writing, so the header goes out once even if this write fails.
  Header.clear();
  buf.push_back(static_cast<uint8_t>(data.size() >> 16));
  buf.push_back(static_cast<uint8_t>(data.size() >> 8));
  buf.push_back(static_cast<uint8_t>(data.size()));
  buf.insert(buf.end(), data.begin(), data.end());
  conn->WriteMessage(std::move(buf), std::move(done));
  return {};
}

base::Status FrameSocket::SendFrame(std::span<const uint8_t> data) {
  struct Wait {
    base::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    base::Status result GUARDED_BY(mu);
  };
  auto w = std::make_shared<Wait>();
  auto ctx = Context();
  if (auto st = SendFrameAsync(data,
                               [w](base::Status st) {
                                 base::MutexLock g(w->mu);
                                 w->result = std::move(st);
                                 w->done = true;
                                 w->cv.notify_all();
                               });
      !st) {
    return st;
  }
  base::MutexLock lk(w->mu);
  base::Context c = ctx ? *ctx : base::Context::Background();
  if (c.Wait(lk.Native(), w->cv, [&]() REQUIRES(w->mu) { return w->done; })) return w->result;
  return base::Fail(c.Err());
}

void FrameSocket::ReadPump(const std::shared_ptr<MessageConn>& conn, const base::Context& ctx) {
  log_.Debug(fmt::format("Frame websocket read pump starting {}", fmt::ptr(this)));
  while (true) {
    auto msg = conn->ReadMessage();
    if (!msg) {
      if (!closed_ && !ctx.Done()) {
        // The server ends a connection it wants made anew (the reconnect after pairing)
        // with the close handshake: that is no error, and the reconnect follows.
        if (msg.error().Is(ErrClosedByPeer)) {
          log_.Info("Websocket closed by the server: " + msg.error().What());
        } else {
          log_.Error("Error reading from websocket: " + msg.error().What());
        }
      }
      // What arrived before the end is the consumer's before the end is reported,
      // as it would be had each frame been handed over on its own.
      if (!closed_) frames_.Drain(ctx);
      break;
    }
    if (msg->type != 2) {
      log_.Warn(fmt::format("Got unexpected websocket message type {}", msg->type));
      continue;
    }
    if (!ProcessData(std::move(msg->owner), msg->data, ctx)) break;
  }
  log_.Debug(fmt::format("Frame websocket read pump exiting {}", fmt::ptr(this)));
  // A frame in progress goes with the connection.
  reader_->Reset();
  Close(0);
}

bool FrameSocket::ProcessData(std::shared_ptr<void> owner, std::span<uint8_t> data, const base::Context& ctx) {
  bool more = reader_->Feed(std::move(owner), data, [&](Frame f) { return FrameComplete(std::move(f), ctx); });
  if (more && reader_->HoldsPartialHeader()) log_.Warn("Received partial header (report if this happens often)");
  return more;
}

bool FrameSocket::FrameComplete(Frame f, const base::Context& ctx) { return frames_.Put(std::move(f), ctx); }

void FrameSocket::Close(int code) {
  base::MutexLock g(lock_);
  std::shared_ptr<MessageConn> conn;
  std::optional<base::Context> parent;
  base::CancelFunc cancel;
  base::Context::CallbackId cb = 0;
  {
    base::MutexLock s(state_mu_);
    conn = std::move(conn_);
    conn_ = nullptr;
    if (!conn) return;
    parent = parent_ctx_;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    cb = parent_cb_;
    parent_cb_ = 0;
  }
  closed_ = true;
  if (code > 0) {
    if (auto st = conn->CloseWithCode(code); !st) log_.Warn("Error sending close to websocket: " + st.error().What());
  } else {
    if (auto st = conn->CloseNow(); !st) log_.Debug("Error force closing websocket: " + st.error().What());
  }
  if (cancel) cancel();
  frames_.Close();
  if (parent && cb) parent->RemoveOnDone(cb);
  DisconnectHook hook;
  {
    base::MutexLock s(state_mu_);
    hook = std::move(on_disconnect_);
    on_disconnect_ = nullptr;
  }
  if (hook) {
    bool remote = code <= 0;
    base::Context pctx = *parent;
    StartTask([hook = std::move(hook), pctx, remote] { hook(pctx, remote); });
  }
}

}  // namespace corvimbel::socket
