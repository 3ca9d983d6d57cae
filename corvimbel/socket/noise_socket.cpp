#include "corvimbel/socket/noise_socket.h"

#include "corvimbel/socket/reaper.h"

namespace corvimbel::socket {

const base::Error ErrNonceExhausted("noise nonce counter exhausted");

std::array<uint8_t, 12> GenerateIV(uint32_t counter) {
  std::array<uint8_t, 12> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

std::shared_ptr<NoiseSocket> NewNoiseSocket(std::shared_ptr<FrameSocket> fs,
                                            std::shared_ptr<util::gcmutil::Cipher> write_key,
                                            std::shared_ptr<util::gcmutil::Cipher> read_key, FrameHandler on_frame,
                                            DisconnectHandler on_disconnect) {
  auto s = detail::OwnedShared(new NoiseSocket());
  s->fs_ = std::move(fs);
  s->write_key_ = std::move(write_key);
  s->write_->key = s->write_key_;
  s->write_->fs = s->fs_;
  s->read_key_ = std::move(read_key);
  s->on_frame_ = std::move(on_frame);
  s->on_disconnect_ = std::move(on_disconnect);
  std::weak_ptr<NoiseSocket> weak = s;
  s->fs_->SetDisconnectHook([weak](const base::Context& ctx, bool remote) {
    if (auto sp = weak.lock()) {
      if (sp->on_disconnect_) sp->on_disconnect_(ctx, sp, remote);
    }
  });
  // A frame socket that never connected has no connection context: nothing to receive.
  if (auto conn_ctx = s->fs_->Context()) {
    s->conn_ctx_ = *conn_ctx;
    // The destructor removes the sink and waits for a call of it under way, so the
    // socket outlives every call.
    NoiseSocket* raw = s.get();
    s->sink_ = std::make_shared<FrameQueue::Sink>([raw](Frame f) { raw->ReceiveEncryptedFrame(std::move(f)); });
    if (s->fs_->Frames().SetSink(s->sink_)) {
      // Frames came in before this socket took over (the server may answer the
      // handshake at once); the read pump may be waiting for the next message, so
      // they are handed over here, in order, before the pump takes over.
      s->backlog_ = std::jthread([raw] { raw->fs_->Frames().DeliverWaiting(); });
    }
  }
  return s;
}

NoiseSocket::~NoiseSocket() {
  if (!destroyed_.exchange(true)) fs_->SetDisconnectHook(nullptr);
  FlushWrites();
  // Neither waits for the calling thread: NewNoiseSocket's owner hands a socket let
  // go of inside its frame handler, or on the thread of the frames that waited, to
  // the reaper.
  fs_->Frames().RemoveSink(sink_, true);
  if (backlog_.joinable()) backlog_.join();
}

bool NoiseSocket::OnOwnThread() const {
  return backlog_.get_id() == std::this_thread::get_id() || (sink_ && fs_->Frames().InSinkOnThisThread());
}

bool NoiseSocket::IsConnected() const { return fs_->IsConnected(); }

void NoiseSocket::ReceiveEncryptedFrame(Frame frame) {
  if (destroyed_.load(std::memory_order_relaxed)) return;
  if (read_counter_ > MaxNonceCounter) {
    // The peer should have ended the connection long ago; reusing a nonce is not an option.
    fs_->Log().Warn("Dropping connection: receive nonce counter exhausted");
    fs_->Close(0);
    return;
  }
  auto iv = GenerateIV(static_cast<uint32_t>(read_counter_));
  auto plain = read_key_->OpenInPlace(iv, frame.Bytes());
  read_counter_++;
  if (!plain) {
    fs_->Log().Warn("Failed to decrypt frame: " + plain.error().What());
    return;
  }
  if (on_frame_) on_frame_(conn_ctx_, frame.Prefix(plain->size()));
}

void NoiseSocket::WriteFrom(const std::shared_ptr<WriteState>& w, base::MutexLock& lk,
                            std::span<const uint8_t> plaintext, std::function<void(base::Status)> done) {
  std::vector<uint8_t> owned;  // the plaintext of a queued frame taken up below
  while (true) {
    base::Status failed;
    auto fs = w->fs.lock();
    if (!fs) {
      failed = base::Fail(ErrSocketClosed);
    } else if (w->counter > MaxNonceCounter) {
      lk.Unlock();
      fs->Log().Warn("Dropping connection: send nonce counter exhausted");
      fs->Close(0);
      lk.Lock();
      failed = base::Fail(ErrNonceExhausted);
    } else {
      auto iv = GenerateIV(static_cast<uint32_t>(w->counter));
      auto sealed = w->key->Seal(iv, plaintext);
      // The nonce is used up from here on, whatever happens to the write.
      w->counter++;
      if (sealed) {
        lk.Unlock();
        // The write's callback hands the turn on; it may run before this returns.
        auto st = fs->SendFrameAsync(*sealed, [w, done](base::Status r) {
          if (done) done(std::move(r));
          base::MutexLock l(w->mu);
          WriteNext(w, l);
        });
        fs.reset();
        lk.Lock();
        if (st) return;
        failed = st;
      } else {
        failed = base::Fail(sealed.error());
      }
    }
    // Refused before reaching the wire: reported, and the next one goes.
    fs.reset();
    lk.Unlock();
    if (done) done(std::move(failed));
    lk.Lock();
    auto next = TakeNext(*w);
    if (!next) return;
    owned = std::move(next->plaintext);
    plaintext = owned;
    done = std::move(next->done);
  }
}

std::optional<NoiseSocket::WriteState::Queued> NoiseSocket::TakeNext(WriteState& w) {
  if (w.queue.empty()) {
    w.busy = false;
    w.cv.notify_all();
    return std::nullopt;
  }
  WriteState::Queued next = std::move(w.queue.front());
  w.queue.pop_front();
  return next;
}

void NoiseSocket::WriteNext(const std::shared_ptr<WriteState>& w, base::MutexLock& lk) {
  auto next = TakeNext(*w);
  if (next) WriteFrom(w, lk, next->plaintext, std::move(next->done));
}

void NoiseSocket::SendFrameAsync(std::span<const uint8_t> plaintext, std::function<void(base::Status)> done) {
  auto w = write_;
  base::MutexLock lk(w->mu);
  if (w->busy || w->held) {
    w->queue.push_back({std::vector<uint8_t>(plaintext.begin(), plaintext.end()), std::move(done), ++w->tickets});
    return;
  }
  w->busy = true;
  WriteFrom(w, lk, plaintext, std::move(done));
}

void NoiseSocket::HoldWrites() {
  base::MutexLock g(write_->mu);
  write_->held = true;
}

void NoiseSocket::FlushWrites() {
  auto w = write_;
  base::MutexLock lk(w->mu);
  w->held = false;
  if (w->busy || w->queue.empty()) return;
  w->busy = true;
  WriteNext(w, lk);
}

base::Status NoiseSocket::SendFrame(const base::Context& ctx, std::span<const uint8_t> plaintext) {
  auto w = write_;
  base::MutexLock lk(w->mu);
  if (ctx.Done()) return base::Fail(ctx.Err());
  struct Pending {
    bool done = false;
    base::Status result;
  };
  auto pending = std::make_shared<Pending>();
  auto done = [w, pending](base::Status r) {
    base::MutexLock g(w->mu);
    pending->result = std::move(r);
    pending->done = true;
    w->cv.notify_all();
  };
  uint64_t ticket = 0;
  if (w->busy || !w->queue.empty()) {
    // Behind the frames sent before it, also those whose callers gave up on them, so
    // the peer sees the frames in counter order. Frames held back go now, with it.
    ticket = ++w->tickets;
    w->queue.push_back({std::vector<uint8_t>(plaintext.begin(), plaintext.end()), std::move(done), ticket});
    if (!w->busy) {
      w->busy = true;
      WriteNext(w, lk);
    }
  } else {
    w->busy = true;
    WriteFrom(w, lk, plaintext, std::move(done));
  }
  if (ctx.Wait(lk.Native(), w->cv, [&] { return pending->done; })) return pending->result;
  // Given up: a frame still waiting for its turn goes unsealed, using no counter; one
  // on its way finishes by itself.
  if (ticket != 0) {
    for (auto it = w->queue.begin(); it != w->queue.end(); ++it) {
      if (it->ticket == ticket) {
        w->queue.erase(it);
        break;
      }
    }
  }
  return base::Fail(ctx.Err());
}

void NoiseSocket::Stop(bool disconnect, bool keep_hook) {
  if (destroyed_.exchange(true)) return;
  // Frames held back go (or fail) as any other would.
  FlushWrites();
  // Not waiting: Stop may come from the frame handler itself.
  fs_->Frames().RemoveSink(sink_, false);
  if (!keep_hook) fs_->SetDisconnectHook(nullptr);
  if (disconnect) fs_->Close(CloseNormal);
}

}  // namespace corvimbel::socket
