// The client's connection to the server: the WebSocket and the Noise handshake with
// the server certificate check, connect and disconnect, the automatic reconnect with
// its back-off, the sockets retired until their threads can be joined, the info
// queries with the waiters for their answers, and what the server says about the
// login and the stream (outcome.cpp). It also owns the client's tasks, which every
// part starts its background work on. The client owns one and hands it what it needs
// through Deps; the frames of each socket go to the client's HandlerQueue (handler.h).
// Implemented by connect.cpp, handshake.cpp, request.cpp and outcome.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/handler.h"
#include "corvimbel/client/options.h"
#include "corvimbel/client/tasks.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/log/log.h"
#include "corvimbel/socket/noise_socket.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"

namespace corvimbel {

inline constexpr base::Duration HandshakeResponseTimeout = 20s;

// Callbacks from the socket's threads hold this shared while they run; the client's
// destructor takes it exclusively once, after which every callback returns at once.
struct AliveGuard {
  base::SharedMutex mu;
  bool alive GUARDED_BY(mu) = true;
};

class Transport {
 public:
  using Waiter = std::shared_ptr<base::Chan<binary::Node>>;
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    log::LoggerPtr send_log;  // every node sent, at debug level
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // The client's background context: it ends only when the client is destroyed.
    base::Context background;
    // Hands an event to the application's handlers on this thread; true when a
    // handler reported failure.
    std::function<bool(const Event&)> dispatch;
    // The frame handler: each frame of a socket, and the queue loop of its connection.
    std::function<void(const std::shared_ptr<Connection>&, socket::Frame)> handle_frame;
    std::function<void(const base::Context&, const std::shared_ptr<Connection>&)> run_queue;
    // Pings while the socket whose context this is stays open.
    std::function<void(const base::Context& socket_ctx)> keep_alive;
    // Ends the client's background work that must not outlive a connection, before
    // Disconnect reaps the tasks.
    std::function<void()> stop_connection_work;
    // The steps of a login: the own LID's mapping, the expiry of privacy tokens and
    // the pre-keys' stock on the server.
    std::function<void(const base::Context&, const types::JID& lid, const types::JID& pn)> store_lid_pn_mapping;
    std::function<void()> delete_expired_privacy_tokens;
    std::function<base::Result<int>(const base::Context&)> server_pre_key_count;
    std::function<void(const base::Context&, bool initial)> upload_pre_keys;
  };

  explicit Transport(Deps deps);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- Connect and disconnect (connect.cpp) ----
  base::Status Connect(const base::Context& ctx, FirstAttemptFailure on_failure);
  void Disconnect();
  void ResetConnection();
  // The end of the client: no socket callback runs after this, and every task is joined.
  void Close();
  // Drops the retired sockets, joining their threads: outside every lock, never on a
  // socket's own thread.
  void ReleaseRetired();
  bool IsConnected() const;
  bool IsLoggedIn() const { return is_logged_in_.load(); }
  bool WaitForConnection(base::Duration timeout);
  base::Time LastSuccessfulConnect() const;
  int AutoReconnectErrors() const { return auto_reconnect_errors_.load(); }
  std::shared_ptr<socket::NoiseSocket> CurrentSocket() const;

  // What pairing and the frame handler change of the login's state.
  bool Paired() const { return paired_.load(); }
  void SetPaired(bool paired) { paired_ = paired; }
  // The end of this connection is expected: no Disconnected event, no reconnect.
  void ExpectDisconnect();
  bool DisconnectExpected() const { return expected_disconnect_.IsSet(); }
  // Ends when a disconnect is expected.
  base::Context ExpectedDisconnectCtx() const { return expected_disconnect_.Ctx(); }
  void SetServerTime(base::Time server_now);

  // ---- Requests (request.cpp) ----
  base::Result<binary::Node> SendIQ(const base::Context& ctx, IqRequest query);
  // Sends without waiting: the waiter's channel and the bytes sent. The id is
  // written back into query.
  struct SentIQ {
    Waiter waiter;
    binary::Bytes data;
  };
  base::Result<SentIQ> SendIQAsync(const base::Context& ctx, IqRequest& query);
  // The bytes sent (flag byte and encoding).
  base::Result<binary::Bytes> SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  std::string GenerateRequestID();
  // The resend after a reconnect, shared with message sending.
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& kind, const std::string& id,
                                        const binary::Node& ended_by, base::Duration timeout,
                                        const binary::Bytes& data);
  Waiter WaitResponse(const std::string& id) EXCLUDES(response_waiters_lock_);
  void CancelResponse(const std::string& id, const Waiter& ch) EXCLUDES(response_waiters_lock_);
  // Hands an iq or ack to its waiter; false when none waits for it.
  bool ReceiveResponse(const base::Context& ctx, const binary::Node& node) EXCLUDES(response_waiters_lock_);

  // ---- The certificate check of the handshake (handshake.cpp) ----
  base::Status VerifyServerCert(std::span<const uint8_t> cert_bytes, std::span<const uint8_t> static_key) const;

  // ---- Login outcomes (outcome.cpp) ----
  void HandleConnectSuccess(const base::Context& ctx, const binary::Node& node);
  void HandleConnectFailure(const base::Context& ctx, const binary::Node& node);
  void HandleStreamError(const base::Context& ctx, const binary::Node& node);
  void HandleIB(const base::Context& ctx, const binary::Node& node);
  base::Status SetPassive(const base::Context& ctx, bool passive);
  void SendUnifiedSession(bool rate_limited);
  std::string UnifiedSessionID() const;

  // The client's tasks: every part starts its background work here. Disconnect reaps
  // the finished ones; Close joins them all.
  TaskGroup tasks_;

 private:
  base::Status connect(const base::Context& ctx);
  base::Status unlockedConnect(const base::Context& ctx);
  void unlockedDisconnect();
  void onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  void autoReconnect(const base::Context& ctx);
  void closeSocketWaitChan();
  void goDispatch(Event evt);
  void retire(std::shared_ptr<socket::NoiseSocket> ns);
  void clearResponseWaiters(const binary::Node& node) EXCLUDES(response_waiters_lock_);
  base::Result<std::shared_ptr<Connection>> doHandshake(const base::Context& ctx,
                                                        const std::shared_ptr<socket::FrameSocket>& fs,
                                                        const keys::KeyPair& ephemeral);
  base::Status checkCertValidity(uint64_t not_before, uint64_t not_after) const;
  void postLogin(base::Context ctx);
  // The post-login task of one login. Its context ends on Disconnect, which also waits
  // for it: what it writes to the store is done before a log-out deletes the device.
  struct LoginTask {
    base::Context ctx;
    base::CancelFunc cancel;
    std::thread::id thread;  // under login_tasks_mu_: the worker running it
  };
  void runLoginTask(const std::shared_ptr<LoginTask>& task) EXCLUDES(login_tasks_mu_);
  void finishLoginTask(const std::shared_ptr<LoginTask>& task) EXCLUDES(login_tasks_mu_);
  // Ends the context of every running post-login task.
  void cancelLoginTasks() EXCLUDES(login_tasks_mu_);
  // Waits for every post-login task to finish, except one that is the calling thread
  // itself (an event handler of its own that disconnects).
  void joinLoginTasks() EXCLUDES(login_tasks_mu_);
  // Runs f unless the client is being destroyed; callbacks from the socket's threads
  // go through here so none touches a client that is gone.
  template <class F>
  void guarded(F&& f) {
    base::ReadLock l(alive_->mu);
    if (!alive_->alive) return;
    f();
  }

  Deps deps_;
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
  std::map<std::string, Waiter> response_waiters_ GUARDED_BY(response_waiters_lock_);
  std::string unique_id_;
  std::atomic<uint64_t> id_counter_{0};

  std::shared_ptr<AliveGuard> alive_ = std::make_shared<AliveGuard>();
  base::Mutex login_tasks_mu_;
  std::condition_variable login_tasks_cv_;  // a post-login task has finished
  std::vector<std::shared_ptr<LoginTask>> login_tasks_ GUARDED_BY(login_tasks_mu_);
  base::Mutex retired_mu_;
  std::vector<std::shared_ptr<socket::NoiseSocket>> retired_ GUARDED_BY(retired_mu_);
};

}  // namespace corvimbel
