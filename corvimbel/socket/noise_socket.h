// The Noise transport socket: seals every outgoing frame with the write key and a
// per-direction counter, and opens every incoming frame in place, on the frame
// socket's read pump as the frame is read, before handing it to the client's frame
// handler.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/util/gcmutil/gcmutil.h"

namespace corvimbel::socket {

class NoiseSocket;

// Receives each decrypted frame with the connection context, one frame at a time,
// in arrival order; runs on the frame socket's read pump (or, for frames that
// arrived before the socket was made, a short-lived thread of the socket's own), so
// the next frame is not read before it returns. The frame's bytes are its own.
using FrameHandler = std::function<void(const base::Context&, Frame)>;
// Runs with the context given to the frame socket's Connect, this socket, and
// remote = true when the connection ended by itself (the far side, the network or
// that context), false when it was closed locally with a close code. Runs in a
// thread of its own, never in the frame handler's or in the caller of Stop.
using DisconnectHandler = std::function<void(const base::Context&, const std::shared_ptr<NoiseSocket>&, bool remote)>;

// Nonce of a counter: eight zero bytes, then the counter big-endian.
std::array<uint8_t, 12> GenerateIV(uint32_t counter);

// The last nonce counter a direction may use; the connection is dropped before a
// counter would wrap, so a nonce is never used twice under one key.
inline constexpr uint64_t MaxNonceCounter = 0xFFFFFFFFull;
// "noise nonce counter exhausted": a send after 2^32 frames; the connection is dropped.
extern const base::Error ErrNonceExhausted;

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Seals and writes one frame; safe from any number of threads. Frames leave in
  // counter order: a send whose caller gave up (ctx ended) still finishes its write
  // before the next frame goes. Errors: ctx's error (when it had ended before,
  // nothing was sealed), or the frame socket's ("frame socket is closed",
  // "frame too large", the write's).
  base::Status SendFrame(const base::Context& ctx, std::span<const uint8_t> plaintext);
  // The same without waiting: the frame takes its place in the same order (sealed
  // when its turn comes) and done runs once with the write's result, on the
  // connection's thread or, when it fails at once, on the calling one. done must
  // not block.
  void SendFrameAsync(std::span<const uint8_t> plaintext, std::function<void(base::Status)> done);
  // While held, frames sent without waiting only take their place in the order;
  // none starts a write, so a run of answers made back to back leaves in one burst
  // that wakes the connection's thread once rather than once per frame. A send that
  // waits (SendFrame), a write already on its way, and FlushWrites take them along.
  void HoldWrites();
  // Ends the hold and starts the write of whatever waits.
  void FlushWrites();
  // Only the first call acts: no frame handler call starts afterwards (one under way
  // is not waited for), the disconnect hook is removed unless keep_hook, and the
  // frame socket is closed with code 1000 when disconnect.
  void Stop(bool disconnect, bool keep_hook);
  bool IsConnected() const;
  const std::shared_ptr<FrameSocket>& Frames() const { return fs_; }

  // True on the thread that delivers the frames which arrived before this socket
  // was made: its destructor joins that thread, so it is not destroyed there.
  bool OnOwnThread() const;

 private:
  friend std::shared_ptr<NoiseSocket> NewNoiseSocket(std::shared_ptr<FrameSocket> fs,
                                                     std::shared_ptr<util::gcmutil::Cipher> write_key,
                                                     std::shared_ptr<util::gcmutil::Cipher> read_key,
                                                     FrameHandler on_frame, DisconnectHandler on_disconnect);
  friend struct NoiseSocketTestPeer;
  NoiseSocket() = default;

  void ReceiveEncryptedFrame(Frame frame);

  // The outgoing side, shared with the write callbacks, which go on with the next
  // frame when one is written.
  struct WriteState {
    struct Queued {
      std::vector<uint8_t> plaintext;
      std::function<void(base::Status)> done;
      uint64_t ticket = 0;
    };
    base::Mutex mu;
    std::condition_variable cv;
    bool busy GUARDED_BY(mu) = false;     // a write is on its way (possibly abandoned by its caller)
    bool held GUARDED_BY(mu) = false;     // sends that do not wait start no write (HoldWrites)
    uint64_t counter GUARDED_BY(mu) = 0;  // nonce counter of the next outgoing frame
    // Frames behind the one on its way, in the order they were sent; each is sealed
    // only when its turn comes, so the counters follow the wire order.
    std::deque<Queued> queue GUARDED_BY(mu);
    uint64_t tickets GUARDED_BY(mu) = 0;
    std::shared_ptr<util::gcmutil::Cipher> key;
    std::weak_ptr<FrameSocket> fs;
  };
  // With the lock held and the turn taken (busy): seals and writes one frame, then
  // those queued behind it as each write ends. Returns with the lock held; it is
  // given up around the write through lk, which the analysis cannot follow into a
  // function that is handed the caller's scope (their bodies are not checked).
  static void WriteFrom(const std::shared_ptr<WriteState>& w, base::MutexLock& lk, std::span<const uint8_t> plaintext,
                        std::function<void(base::Status)> done) REQUIRES(w->mu) NO_THREAD_SAFETY_ANALYSIS;
  // After a write: the next queued frame, or the turn given back.
  static void WriteNext(const std::shared_ptr<WriteState>& w, base::MutexLock& lk)
      REQUIRES(w->mu) NO_THREAD_SAFETY_ANALYSIS;
  // The next queued frame, or none, and then the write side is idle.
  static std::optional<WriteState::Queued> TakeNext(WriteState& w) REQUIRES(w.mu);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler on_frame_;
  DisconnectHandler on_disconnect_;
  std::shared_ptr<util::gcmutil::Cipher> write_key_;
  std::shared_ptr<util::gcmutil::Cipher> read_key_;
  std::shared_ptr<WriteState> write_ = std::make_shared<WriteState>();
  // The connection context, handed to the frame handler.
  base::Context conn_ctx_;
  // Touched only by whoever delivers frames; the frame queue's lock orders the
  // hand-over from the first deliverer to the read pump.
  uint64_t read_counter_ = 0;
  std::atomic<bool> destroyed_{false};
  std::shared_ptr<FrameQueue::Sink> sink_;
  std::jthread backlog_;
};

// Called by NoiseHandshake::Finish; cannot fail. Installs the frame socket's
// disconnect hook and takes over the frame socket's incoming frames.
std::shared_ptr<NoiseSocket> NewNoiseSocket(std::shared_ptr<FrameSocket> fs,
                                            std::shared_ptr<util::gcmutil::Cipher> write_key,
                                            std::shared_ptr<util::gcmutil::Cipher> read_key, FrameHandler on_frame,
                                            DisconnectHandler on_disconnect);

}  // namespace corvimbel::socket
