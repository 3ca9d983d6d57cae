// The frame socket: one WebSocket to WhatsApp's web endpoint carrying 3-byte
// length-prefixed frames in both directions. It knows nothing of what frames hold.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace corvimbel::socket {

using namespace std::chrono_literals;

// "WA" and the bytes 6 and 3: sent once, in front of the first frame this side sends.
inline constexpr std::array<uint8_t, 4> WAConnHeader = {'W', 'A', 6, 3};
// Frames are at most 2^24 - 1 bytes: the length is three big-endian bytes.
inline constexpr size_t FrameMaxSize = size_t{1} << 24;
inline constexpr size_t FrameLengthSize = 3;
// The largest WebSocket message read: the frame size limit plus one.
inline constexpr uint64_t ReadLimit = FrameMaxSize + 1;
inline constexpr int CloseNormal = 1000;

inline constexpr const char* DefaultURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr const char* DefaultOrigin = "https://web.whatsapp.com";

extern const base::Error ErrFrameTooLarge;      // "frame too large"
extern const base::Error ErrSocketClosed;       // "frame socket is closed"
extern const base::Error ErrSocketAlreadyOpen;  // "frame socket is already open"
extern const base::Error ErrDial;               // "failed to dial whatsapp web websocket"
// Carried (Error::Is) by the read error of a connection the server closed with the
// close handshake: the planned end of a connection, not a failure of it.
extern const base::Error ErrClosedByPeer;  // "the websocket was closed by the server"

// Carried (Error::As) by a failed dial to which the server gave an HTTP answer; the
// client treats 408 and 500 to 504 as worth retrying.
struct ErrWithStatusCode {
  int StatusCode = 0;
};

// One received frame. It owns (shares) the storage it lies in, which may be the
// WebSocket message it arrived in; its bytes belong to whoever holds it, so the
// Noise layer decrypts them in place.
class Frame {
 public:
  Frame() = default;
  Frame(std::shared_ptr<void> owner, uint8_t* data, size_t size) : owner_(std::move(owner)), data_(data), size_(size) {}
  static Frame Copy(std::span<const uint8_t> bytes);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> Bytes() { return {data_, size_}; }
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return Bytes(); }
  std::vector<uint8_t> ToVector() const { return {data_, data_ + size_}; }
  // The first n bytes, sharing the storage.
  Frame Prefix(size_t n) const { return Frame(owner_, data_, n < size_ ? n : size_); }

 private:
  std::shared_ptr<void> owner_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The hand-over of received frames from the read pump to their one consumer, in
// arrival order.
//
// During the handshake the consumer takes frames with Receive. The queue holds a
// few, so that a consumer busy with one frame does not leave the pump asleep and the
// pump need not wake the consumer for each; it is bounded in frames and in bytes, so
// a slow consumer still holds up the reading of the connection (back-pressure to the
// network).
//
// Afterwards the Noise socket sets a sink, and the read pump hands each frame to it
// directly, on its own thread, as soon as the frame is complete: no hand-over, no
// wake-up. A slow sink holds up the reading of the connection just the same.
class FrameQueue {
 public:
  // At most this many frames wait...
  static constexpr size_t Capacity = 16;
  // ...and at most this many bytes of them (a larger frame still passes alone).
  static constexpr size_t ByteBudget = size_t{1} << 20;

  using Sink = std::function<void(Frame)>;

  // The next frame. Fails with the context's error when ctx ends first, or with
  // ErrSocketClosed once the frame socket is closed. Not for use while a sink is set.
  base::Result<Frame> Receive(const base::Context& ctx);

  // The producer side (the read pump): hands the frame to the sink, or queues it,
  // waiting while the queue is full. False when the frame was not taken because the
  // socket closed or ctx ended.
  bool Put(Frame f, const base::Context& ctx);
  // Ends the hand-over: waiting frames are dropped, both sides return.
  void Close();

  // From now on every frame goes to sink, in arrival order, one at a time. Frames
  // already waiting go first: when there are any, SetSink returns true and the
  // caller runs DeliverWaiting on a thread of its own, while the pump queues newer
  // frames behind them; once they are through, the pump delivers by itself.
  bool SetSink(std::shared_ptr<Sink> sink);
  // Hands the waiting frames to the sink; returns when none wait, the sink was
  // removed or the queue closed.
  void DeliverWaiting();
  // Removes sink, if it is the one set. Later frames wait for Receive again, and the
  // end of the connection is no longer held up for frames that nobody will take.
  // With wait, returns only once a call of the sink under way on another thread has
  // returned, so its owner may go.
  void RemoveSink(const std::shared_ptr<Sink>& sink, bool wait);
  // True while the calling thread is inside a call of the sink.
  bool InSinkOnThisThread() const;

 private:
  friend class FrameSocket;
  // Waits until the consumer has taken every waiting frame and a call of the sink
  // under way has returned, the queue is closed,
  // the sink was removed, or ctx ends: the frames that came before the end of a
  // connection are delivered before it is reported.
  void Drain(const base::Context& ctx);
  bool HasRoomFor(size_t size) const REQUIRES(mu_);
  // The pump may hand a frame straight to the sink: nothing waits before it.
  bool Direct() const REQUIRES(mu_) { return sink_ && !backlog_ && count_ == 0; }
  // Calls the sink with the lock released, marking the call for RemoveSink. Not
  // analysed: it gives up and takes back the caller's scoped lock, which the analysis
  // cannot follow through a reference.
  void CallSink(base::MutexLock& lk, Frame f) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  mutable base::Mutex mu_;
  std::condition_variable not_empty_;  // the consumer sleeps here
  std::condition_variable room_;       // the producer (and a drain) sleeps here
  std::array<Frame, Capacity> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set by each side while it sleeps, so the other signals only when needed: a
  // wake-up costs far more than queueing a frame.
  bool consumer_asleep_ GUARDED_BY(mu_) = false;
  bool producer_asleep_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Sink> sink_ GUARDED_BY(mu_);
  bool backlog_ GUARDED_BY(mu_) = false;     // DeliverWaiting is handing over the frames that waited
  bool abandoned_ GUARDED_BY(mu_) = false;   // a sink was removed: nobody takes what waits
  std::thread::id in_sink_ GUARDED_BY(mu_);  // the thread inside a call of the sink, if any
  std::condition_variable sink_idle_;
};

// How the upgrade request reaches the server. Tests point these at a loopback server.
struct HTTPClientConfig {
  // "http://[user:password@]host:port" tunnels through an HTTP proxy with CONNECT;
  // "" takes the system's proxy setting for the address (base/sysproxy.h), which may
  // be a direct connection.
  std::string Proxy;
  // PEM certificates trusted as well as the system's roots (base/systrust.h).
  std::string RootCAs;
  // Time limits of each step of a connect, so a stalled peer cannot hang it.
  std::chrono::nanoseconds DialTimeout = 20s;       // TCP connect (and proxy CONNECT)
  std::chrono::nanoseconds HandshakeTimeout = 20s;  // TLS handshake, and the WebSocket upgrade
  std::chrono::nanoseconds CloseTimeout = 5s;       // the close handshake
};

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// One WebSocket message as read.
struct Message {
  int type = 2;  // 1 text, 2 binary
  std::shared_ptr<void> owner;
  std::span<uint8_t> data;
};

// The connection under a frame socket: the WebSocket, or a stand-in for benchmarks.
// ReadMessage is called by one thread at a time; writes may be started from several
// threads and go out in the order they were started.
class MessageConn {
 public:
  virtual ~MessageConn() = default;
  // Blocks until a whole message arrived or the connection failed or was closed.
  virtual base::Result<Message> ReadMessage() = 0;
  // Queues one binary message; done runs (on an internal thread) once it was
  // written or failed. done must not block.
  virtual void WriteMessage(std::vector<uint8_t> data, std::function<void(base::Status)> done) = 0;
  // The close handshake with this code and an empty reason, bounded by a time limit.
  virtual base::Status CloseWithCode(int code) = 0;
  // Drops the connection at once; pending reads and writes fail.
  virtual base::Status CloseNow() = 0;
  // True on a thread of the connection's own, where write callbacks run. A frame
  // socket let go of there is destroyed elsewhere, since its destructor waits for
  // the connection.
  virtual bool OnOwnThread() const { return false; }
};

struct DialRequest {
  std::string URL;
  HeaderMap Headers;
  HTTPClientConfig Client;
};

using DialFunc = std::function<base::Result<std::shared_ptr<MessageConn>>(const base::Context&, const DialRequest&)>;

// Dials a WebSocket over TLS (Boost.Beast), offering per-message compression.
base::Result<std::shared_ptr<MessageConn>> DialWebSocket(const base::Context& ctx, const DialRequest& req);

class FrameReader;  // frame_reader.h

class FrameSocket {
 public:
  using DisconnectHook = std::function<void(const base::Context&, bool remote)>;

  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Settable before Connect.
  std::string URL;
  HeaderMap HTTPHeaders;
  HTTPClientConfig HTTPClient;
  // Bytes sent in front of the first frame; emptied once sent.
  std::vector<uint8_t> Header;
  // The dialer; DialWebSocket unless a benchmark or test puts a stand-in here.
  DialFunc Dial;

  // Dials and starts the read pump. Called once per frame socket.
  base::Status Connect(const base::Context& ctx);
  // Writes one frame as one WebSocket message. Not for concurrent calls with each
  // other (during the handshake one task sends; afterwards the Noise socket
  // serialises sends).
  base::Status SendFrame(std::span<const uint8_t> data);
  // The same without waiting: checks at once (closed, too large) and otherwise
  // queues the write; done runs with its result. Returns the check's error, in
  // which case done is not run.
  base::Status SendFrameAsync(std::span<const uint8_t> data, std::function<void(base::Status)> done);
  // code > 0 closes with the close handshake and that code; 0 (or less) drops the
  // connection at once. Safe to call any number of times from any thread.
  void Close(int code);
  bool IsConnected() const;
  // The connection context, cancelled by Close; absent before Connect.
  std::optional<base::Context> Context() const;
  FrameQueue& Frames() { return frames_; }
  const base::Logger& Log() const { return log_; }

  // The disconnect hook, run by Close in a thread of its own with the context given
  // to Connect and remote = (code == 0). Installed and removed by the Noise socket.
  void SetDisconnectHook(DisconnectHook hook);

  // True on a thread that the destructor joins (the read pump, a hook task) or on
  // the connection's own. Dropped there, the socket is destroyed by another thread.
  bool OnOwnThread() const;

 private:
  friend std::shared_ptr<FrameSocket> NewFrameSocket(base::Logger log, HTTPClientConfig client);
  FrameSocket(base::Logger log, HTTPClientConfig client);

  std::shared_ptr<MessageConn> LoadConn() const;
  void ReadPump(const std::shared_ptr<MessageConn>& conn, const base::Context& ctx);
  bool ProcessData(std::shared_ptr<void> owner, std::span<uint8_t> data, const base::Context& ctx);
  bool FrameComplete(Frame f, const base::Context& ctx);
  void StartTask(std::function<void()> f);

  base::Logger log_;
  base::Mutex lock_ ACQUIRED_BEFORE(state_mu_);  // serialises Connect and Close

  mutable base::Mutex state_mu_;
  std::optional<base::Context> parent_ctx_ GUARDED_BY(state_mu_);
  std::optional<base::Context> cancel_ctx_ GUARDED_BY(state_mu_);
  base::CancelFunc cancel_ GUARDED_BY(state_mu_);
  std::shared_ptr<MessageConn> conn_ GUARDED_BY(state_mu_);
  DisconnectHook on_disconnect_ GUARDED_BY(state_mu_);
  // Set by Connect and taken by Close, which serialise on lock_.
  base::Context::CallbackId parent_cb_ GUARDED_BY(lock_) = 0;

  std::atomic<bool> closed_{false};
  FrameQueue frames_;

  // Reassembly, touched only by the read pump.
  std::unique_ptr<FrameReader> reader_;

  std::weak_ptr<MessageConn> dialed_;  // the connection, for OnOwnThread after Close
  std::jthread pump_;
  mutable base::Mutex tasks_mu_;
  std::vector<std::jthread> tasks_ GUARDED_BY(tasks_mu_);
};

// Sets URL to WhatsApp's endpoint, the headers "Origin", "Cache-Control" and
// "Pragma", Header to the connection header and the HTTP client to the one given.
std::shared_ptr<FrameSocket> NewFrameSocket(base::Logger log, HTTPClientConfig client = {});

}  // namespace corvimbel::socket
