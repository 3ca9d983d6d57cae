// Shared pieces of the socket tests: a frame socket pointed at the loopback fake
// server, a captured log, and the client's side of the plain test handshake.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/socket/noise_handshake.h"
#include "testing/fakewa/noise.h"
#include "testing/fakewa/server.h"
#include "testing/testenv/wait.h"

namespace corvimbel::socket::testhelp {

namespace fakewa = velqor::testing::fakewa;

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A captured log that a test can wait on, instead of polling it.
class WaitableSink : public base::CaptureSink {
 public:
  void Write(const base::Record& r) override {
    base::CaptureSink::Write(r);
    base::MutexLock g(mu_);
    cv_.notify_all();
  }
  // True once a line holding needle was written, false when limit passed first.
  bool WaitForLine(std::string_view needle, std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) {
      auto lines = Lines();
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
};

struct Client {
  std::shared_ptr<WaitableSink> sink = std::make_shared<WaitableSink>();
  std::shared_ptr<FrameSocket> fs;

  explicit Client(const fakewa::Server& server) {
    base::Logger log(sink, base::Level::Debug, "Socket");
    HTTPClientConfig cfg;
    cfg.RootCAs = server.CA().CACertPEM;
    cfg.DialTimeout = testenv::kWait;
    cfg.HandshakeTimeout = testenv::kWait;
    cfg.CloseTimeout = 2s;
    fs = NewFrameSocket(log, cfg);
    fs->URL = server.URL();
  }

  size_t Count(std::string_view needle) const {
    auto lines = sink->Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  base::Result<std::vector<uint8_t>> Next(std::chrono::nanoseconds limit = testenv::kWait) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto f = fs->Frames().Receive(ctx);
    cancel();
    if (!f) return base::Fail(f.error());
    return f->ToVector();
  }
};

// Records disconnect reports.
struct HookLog {
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<bool> remote GUARDED_BY(mu);
  void Add(bool r) {
    base::MutexLock g(mu);
    remote.push_back(r);
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu);
    return cv.wait_for(lk.Native(), limit, [&]() REQUIRES(mu) { return remote.size() >= n; });
  }
  std::vector<bool> Get() {
    base::MutexLock g(mu);
    return remote;
  }
};

// Frames the Noise socket handed to the client.
struct Received {
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames GUARDED_BY(mu);
  FrameHandler Handler() {
    return [this](const base::Context&, const Frame& f) {
      base::MutexLock g(mu);
      frames.push_back(f.ToVector());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu);
    return cv.wait_for(lk.Native(), limit, [&]() REQUIRES(mu) { return frames.size() >= n; });
  }
};

struct ClientHandshake {
  std::shared_ptr<NoiseSocket> socket;
  std::vector<uint8_t> server_payload;
  std::vector<uint8_t> server_static;
};

// The client's side of the XX pattern, in the driver's order, over plain frames in
// the test layout of fakewa::RespondRaw.
inline base::Result<ClientHandshake> RunClientHandshake(const std::shared_ptr<FrameSocket>& fs,
                                                        const fakewa::KeyPair& static_key,
                                                        std::span<const uint8_t> payload, FrameHandler on_frame,
                                                        DisconnectHandler on_disconnect) {
  NoiseHandshake nh;
  nh.Start(NoiseStartPattern, WAConnHeader);
  auto e = fakewa::GenerateKeyPair();
  nh.Authenticate(e.Public);
  if (auto st = fs->SendFrame(e.Public); !st) return base::Fail(st.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testenv::kWait);
  auto hello = fs->Frames().Receive(ctx);
  cancel();
  if (!hello) return base::Fail(hello.error());
  auto b = hello->Bytes();
  if (b.size() < 32 + 48 + 16) return base::Fail("server hello too short");
  auto server_e = b.first(32);
  nh.Authenticate(server_e);
  if (auto st = nh.MixSharedSecretIntoKey(e.Private, server_e); !st) return base::Fail(st.error());
  auto s = nh.Decrypt(b.subspan(32, 48));
  if (!s) return base::Fail(base::Wrap("server static", s.error()));
  if (s->size() != 32) return base::Fail("server static key is not 32 bytes");
  if (auto st = nh.MixSharedSecretIntoKey(e.Private, *s); !st) return base::Fail(st.error());
  auto p = nh.Decrypt(b.subspan(80));
  if (!p) return base::Fail(base::Wrap("server payload", p.error()));
  auto enc_s = nh.Encrypt(static_key.Public);
  if (auto st = nh.MixSharedSecretIntoKey(static_key.Private, server_e); !st) return base::Fail(st.error());
  auto enc_p = nh.Encrypt(payload);
  std::vector<uint8_t> finish = enc_s;
  finish.insert(finish.end(), enc_p.begin(), enc_p.end());
  if (auto st = fs->SendFrame(finish); !st) return base::Fail(st.error());
  ClientHandshake out;
  out.server_payload = std::move(*p);
  out.server_static = std::move(*s);
  out.socket = nh.Finish(fs, std::move(on_frame), std::move(on_disconnect));
  return out;
}

}  // namespace corvimbel::socket::testhelp

namespace corvimbel::socket::testhelp {

// Tells whether a thread has ended. Arming takes the lock and hands it to the
// runtime's at-thread-exit list, which lets go of it and wakes the waiters after
// everything the thread runs, its thread_local destructors included. (A thread_local
// object of our own with a destructor, set on a socket's task thread, corrupts the
// heap as that thread ends in a MinGW build.)
class ThreadEnd {
 public:
  void ArmOnThisThread() {
    base::MutexLock lk(state_->mu);
    state_->ended = true;
    Keep(state_);
    // The lock goes to the runtime with the standard lock inside lk; lk's own end
    // then lets go of nothing.
    std::notify_all_at_thread_exit(state_->cv, std::move(lk.Native()));
  }
  // Held by an armed thread until it ends.
  bool Ended() const {
    if (!state_->mu.try_lock()) return false;
    const bool ended = state_->ended;
    state_->mu.unlock();
    return ended;
  }
  bool WaitEnded(std::chrono::nanoseconds limit = testenv::kWait) const {
    base::MutexLock lk(state_->mu);
    return state_->cv.wait_for(lk.Native(), limit, [&]() REQUIRES(state_->mu) { return state_->ended; });
  }

 private:
  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    bool ended GUARDED_BY(mu) = false;
  };
  // The lock and the wake-up outlive this object when its thread outlives the test:
  // the state stays for them until the process ends, a few bytes per armed thread.
  static void Keep(std::shared_ptr<State> s) {
    static base::Mutex mu;
    static auto* kept = new std::vector<std::shared_ptr<State>>();
    base::MutexLock g(mu);
    kept->push_back(std::move(s));
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records, as a socket's members are destroyed, whether a given thread had ended by
// then: a destructor that joins its threads first sees it ended.
class DestroyedAfter {
 public:
  explicit DestroyedAfter(const ThreadEnd& t) : state_(std::make_shared<State>(t)) {}
  // To be captured by something the socket holds as a member.
  std::shared_ptr<void> Token() const {
    return std::shared_ptr<void>(state_.get(), [s = state_](void*) { s->Set(); });
  }
  // nullopt when the socket was not destroyed within limit; else whether the thread
  // had ended first.
  std::optional<bool> Wait(std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(state_->mu);
    if (!state_->cv.wait_for(lk.Native(), limit, [&]() REQUIRES(state_->mu) { return state_->done; }))
      return std::nullopt;
    return state_->thread_ended;
  }

 private:
  struct State {
    explicit State(const ThreadEnd& t) : thread(t) {}
    ThreadEnd thread;
    base::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    bool thread_ended GUARDED_BY(mu) = false;
    void Set() {
      base::MutexLock g(mu);
      done = true;
      thread_ended = thread.Ended();
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

// A dialer handing out conn that holds token for as long as the frame socket holds it.
inline DialFunc DialHolding(std::shared_ptr<MessageConn> conn, std::shared_ptr<void> token) {
  return [conn = std::move(conn), token = std::move(token)](
             const base::Context&, const DialRequest&) -> base::Result<std::shared_ptr<MessageConn>> { return conn; };
}

}  // namespace corvimbel::socket::testhelp
