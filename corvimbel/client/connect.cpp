#include <fmt/format.h>

#include <cstdlib>

#include "base/rand.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/group.h"
#include "corvimbel/client/history.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/keepalive.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/privacytoken.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/client/retry.h"
#include "corvimbel/client/send.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/events/events.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace corvimbel {

namespace {

// Handler ids are unique across every client of the process.
std::atomic<uint32_t> next_handler_id{0};

// Feeds the frame socket's levelled log lines into the client's logger.
class LogSink final : public base::Sink {
 public:
  explicit LogSink(log::LoggerPtr log) : log_(std::move(log)) {}
  void Write(const base::Record& r) override {
    if (!log_->Enabled(r.level)) return;
    std::string line = r.message;
    for (const auto& f : r.fields) {
      line += " " + f.key + "=";
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              line += v;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              line += "[";
              for (size_t i = 0; i < v.size(); ++i) line += (i ? " " : "") + v[i];
              line += "]";
            } else {
              line += fmt::format("{}", v);
            }
          },
          f.value);
    }
    log_->Write(r.level, line);
  }

 private:
  log::LoggerPtr log_;
};

}  // namespace

binary::Node StreamEndNode() { return binary::Node{StreamEndTag, {}, {}}; }

std::unique_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> device, ClientOptions opts) {
  return std::unique_ptr<Client>(new Client(std::move(device), std::move(opts)));
}

Client::Client(std::shared_ptr<store::Device> device, ClientOptions opts)
    : store_(std::move(device)),
      opts_(std::move(opts)),
      connection_(std::make_unique<ConnectionState>()),
      sending_(std::make_unique<SendingState>()),
      tokens_(std::make_unique<TokenState>()),
      retries_(std::make_unique<RetryState>()) {
  connection_->alive_ = std::make_shared<AliveGuard>();
  clock_ = opts_.Clock ? opts_.Clock : SystemClock();
  log_ = opts_.Log ? opts_.Log : log::Noop();
  recv_log_ = log_->Sub("Recv");
  send_log_ = log_->Sub("Send");
  uint8_t rnd[2];
  base::SecureRandom(rnd, sizeof rnd);
  connection_->unique_id_ = fmt::format("{}.{}-", rnd[0], rnd[1]);
  std::tie(background_ctx_, connection_->cancel_background_) = base::WithCancel(base::Context::Background());
  connection_->paired_ = store_->ID().has_value();
  // The hooks the options leave unset go to the client's own parts.
  AccountHooks& hooks = opts_.Hooks;
  // Pre-key top-ups asked for by the server's count.
  if (!hooks.UploadPreKeys) hooks.UploadPreKeys = [this](const base::Context& ctx) { pre_keys_->Upload(ctx, false); };
  // App-state key requests go to the own phone as peer messages.
  if (!hooks.SendToOwnDevices) {
    hooks.SendToOwnDevices = [this](const base::Context& ctx, const WAWebProtobufsE2E::Message& m) -> base::Status {
      auto r = SendPeerMessage(ctx, m);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
  }
  // App-state snapshots and large patches are external blobs on the media hosts.
  if (!hooks.DownloadAppStateBlob) {
    hooks.DownloadAppStateBlob = [this](const base::Context& ctx,
                                        const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
      return Download(ctx, ref);
    };
  }
  makeParts();
  using Method = void (Client::*)(const base::Context&, const binary::Node&);
  auto bind = [this](Method h) -> NodeHandler {
    return [this, h](const base::Context& ctx, const binary::Node& n) { (this->*h)(ctx, n); };
  };
  connection_->node_handlers_ = {
      {"message", bind(&Client::handleEncryptedMessage)},
      {"appdata", bind(&Client::handleEncryptedMessage)},
      {"status", bind(&Client::handleUnencryptedMessage)},
      {"receipt", bind(&Client::handleReceipt)},
      {"call", bind(&Client::handleCallEvent)},
      {"chatstate", bind(&Client::handleChatState)},
      {"presence", bind(&Client::handlePresence)},
      {"notification", bind(&Client::handleNotification)},
      {"success", bind(&Client::handleConnectSuccess)},
      {"failure", bind(&Client::handleConnectFailure)},
      {"stream:error", bind(&Client::handleStreamError)},
      {"iq", [this](const base::Context& ctx, const binary::Node& n) { pairing_->HandleIQ(ctx, n); }},
      {"ib", bind(&Client::handleIB)},
  };
}

void Client::makeParts() {
  AppStateSync::Deps app_state;
  app_state.store = store_;
  app_state.clock = clock_;
  app_state.log = log_;
  app_state.opts = &opts_;
  app_state.background = background_ctx_;
  app_state.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  app_state.dispatch = [this](const Event& evt) { return DispatchEvent(evt); };
  app_state.go = [this](std::function<void()> f) { connection_->tasks_.Go(std::move(f)); };
  app_state.store_nct_salt = [this](const base::Context& ctx, const std::string& salt) {
    return storeNCTSalt(ctx, salt);
  };
  app_state.clear_nct_salt = [this](const base::Context& ctx) { return clearNCTSalt(ctx); };
  app_state_ = std::make_unique<AppStateSync>(std::move(app_state));
  UserQueries::Deps users;
  users.store = store_;
  users.log = log_;
  users.opts = &opts_;
  users.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  users.request_id = [this] { return GenerateRequestID(); };
  users.ensure_tc_token = [this](const base::Context& ctx, const types::JID& jid) { return ensureTCToken(ctx, jid); };
  users.update_business_name = [this](const base::Context& ctx, const types::JID& user, const types::JID& alt,
                                      const std::string& name) {
    updateBusinessName(ctx, user, alt, std::nullopt, name);
  };
  users_ = std::make_unique<UserQueries>(std::move(users));
  KeepAlive::Deps keep_alive;
  keep_alive.clock = clock_;
  keep_alive.log = log_;
  keep_alive.opts = &opts_;
  keep_alive.send_async = [this](const base::Context& ctx, IqRequest& q) -> base::Result<KeepAlive::Waiter> {
    auto sent = SendIQAsyncAndGetData(ctx, q);
    if (!sent) return base::Fail(sent.error());
    return sent->Waiter;
  };
  keep_alive.cancel_response = [this](const std::string& id, const KeepAlive::Waiter& waiter) {
    cancelResponse(id, waiter);
  };
  keep_alive.dispatch = [this](Event evt) { goDispatch(std::move(evt)); };
  keep_alive.reset_connection = [this] { ResetConnection(); };
  keep_alive_ = std::make_unique<KeepAlive>(std::move(keep_alive));
  PreKeys::Deps pre_keys;
  pre_keys.store = store_;
  pre_keys.clock = clock_;
  pre_keys.log = log_;
  pre_keys.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  pre_keys.uploaded = &pre_keys_uploaded_;
  pre_keys_ = std::make_unique<PreKeys>(std::move(pre_keys));
  Pairing::Deps pairing;
  pairing.store = store_;
  pairing.clock = clock_;
  pairing.log = log_;
  pairing.opts = &opts_;
  pairing.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  pairing.send_node = [this](const base::Context& ctx, const binary::Node& n) { return SendNode(ctx, n); };
  pairing.dispatch = [this](const Event& evt) { DispatchEvent(evt); };
  pairing.go = [this](std::function<void()> f) { connection_->tasks_.Go(std::move(f)); };
  pairing.disconnect = [this] { Disconnect(); };
  pairing.set_paired = [this](bool paired) { connection_->paired_ = paired; };
  pairing.expect_disconnect = [this] {
    connection_->force_auto_reconnect_ = false;
    connection_->expected_disconnect_.Raise();
  };
  pairing.set_server_time = [this](base::Time t) {
    auto rounded = std::chrono::round<std::chrono::seconds>(clock_->Now() - base::Time{});
    connection_->server_time_offset_ = ((t - base::Time{}) - rounded).count();
  };
  pairing.store_lid_pn_mapping = [this](const base::Context& ctx, const types::JID& first, const types::JID& second) {
    users_->StoreLIDPNMapping(ctx, first, second);
  };
  pairing.send_unified_session = [this] { sendUnifiedSession(false); };
  pairing_ = std::make_unique<Pairing>(std::move(pairing));
  RetryRequests::Deps retry_requests;
  retry_requests.store = store_;
  retry_requests.clock = clock_;
  retry_requests.log = log_;
  retry_requests.opts = &opts_;
  retry_requests.background = background_ctx_;
  retry_requests.send_node = [this](const base::Context& ctx, const binary::Node& n) { return SendNode(ctx, n); };
  retry_requests.device_identity = [this] { return makeDeviceIdentityNode(); };
  retry_requests.ask_phone = [this](const base::Context& ctx, const types::MessageInfo& info) -> base::Status {
    auto sent = SendPeerMessage(ctx, BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID));
    if (!sent) return base::Fail(sent.error());
    return base::Ok();
  };
  retry_requests.go_background = [this](std::function<void(const base::Context&)> f) {
    return goStoreTask(std::move(f));
  };
  retry_requests_ = std::make_unique<RetryRequests>(std::move(retry_requests));
  Groups::Deps groups;
  groups.store = store_;
  groups.log = log_;
  groups.opts = &opts_;
  groups.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  groups_ = std::make_unique<Groups>(std::move(groups));
  HistorySyncer::Deps history;
  history.store = store_;
  history.clock = clock_;
  history.log = log_;
  history.opts = &opts_;
  history.download = [this](const base::Context& ctx, const HistorySyncer::Notification& n) {
    return Download(ctx, n);
  };
  history.delete_media = [this](const base::Context& ctx, const HistorySyncer::Notification& n) {
    return DeleteMedia(ctx, MediaHistory, n.directpath(), n.enchandle(), n.fileencsha256());
  };
  history.dispatch = [this](const Event& evt) { (void)DispatchEvent(evt); };
  history.go_background = [this](std::function<void(const base::Context&)> f) { return goStoreTask(std::move(f)); };
  history.store_nct_salt = [this](const base::Context& ctx, const std::string& salt) {
    return storeNCTSalt(ctx, salt);
  };
  history.store_push_names = [this](const base::Context& ctx, const std::vector<HistoricalPushName>& names) {
    handleHistoricalPushNames(ctx, names);
  };
  history_ = std::make_unique<HistorySyncer>(std::move(history));
  makeReceiver();
  makeNotifications();
}

Client::~Client() {
  Disconnect();
  connection_->cancel_background_();
  {
    // Wait for callbacks that are running on the socket's threads; later ones do nothing.
    base::WriteLock l(connection_->alive_->mu);
    connection_->alive_->alive = false;
  }
  connection_->tasks_.CloseAndJoin();
  // Background token work that a joined task started after Disconnect.
  stopStoreTasks();
  releaseRetired();
}

bool Client::IsLoggedIn() const { return connection_->is_logged_in_.load(); }

int Client::AutoReconnectErrors() const { return connection_->auto_reconnect_errors_.load(); }

base::Time Client::LastSuccessfulConnect() const {
  int64_t ns = connection_->last_successful_connect_.load();
  return ns == 0 ? base::Time{} : base::Time{} + std::chrono::nanoseconds(ns);
}

bool IsRetryableConnectError(const base::Error& err) {
  if (!err) return false;
  if (err.Is(ErrHandshakeTimedOut) || err.Is(socket::ErrSocketClosed) || err.Is(socket::ErrDial)) return true;
  if (const auto* sc = err.As<socket::ErrWithStatusCode>()) {
    int s = sc->StatusCode;
    if (s == 408 || (s >= 500 && s <= 504)) return true;
  }
  // The frame socket words its dial failures with the dial error's text in front.
  for (base::Error e = err; e; e = e.Cause()) {
    if (e.What().starts_with(socket::ErrDial.What())) return true;
  }
  return false;
}

base::Status Client::ConnectContext(const base::Context& ctx, FirstAttemptFailure on_failure) {
  base::Status st;
  {
    base::WriteLock l(connection_->socket_lock_);
    st = unlockedConnect(ctx);
  }
  releaseRetired();
  if (!st && IsRetryableConnectError(st.error()) && on_failure == FirstAttemptFailure::RetryInBackground &&
      opts_.EnableAutoReconnect) {
    log_->Errorf("Initial connection failed but reconnecting in background ({})", st.error().What());
    goDispatch(events::Disconnected{});
    connection_->tasks_.Go([this, ctx] { autoReconnect(ctx); });
    return {};
  }
  return st;
}

base::Status Client::connect(const base::Context& ctx) {
  base::Status st;
  {
    base::WriteLock l(connection_->socket_lock_);
    st = unlockedConnect(ctx);
  }
  releaseRetired();
  return st;
}

base::Status Client::unlockedConnect(const base::Context& ctx) {
  connection_->socket_lock_.AssertHeld();  // Connect's
  if (store_->Deleted()) return base::Fail(store::ErrDeviceDeleted);
  if (!opts_.CertRootPublicKey) return base::Fail(ErrNoRootKey);
  if (connection_->socket_) {
    if (connection_->socket_->IsConnected()) return base::Fail(ErrAlreadyConnected);
    unlockedDisconnect();
  }
  connection_->force_auto_reconnect_ = false;
  connection_->expected_disconnect_.Reset();

  socket::HTTPClientConfig http;
  http.Proxy = opts_.Proxy;
  http.RootCAs = opts_.TrustedCertificates;
  http.DialTimeout = opts_.DialTimeout;
  http.HandshakeTimeout = opts_.TLSHandshakeTimeout;
  http.CloseTimeout = opts_.CloseTimeout;
  auto fs =
      socket::NewFrameSocket(base::Logger(std::make_shared<LogSink>(log_->Sub("Socket")), base::Level::Trace), http);
  fs->URL = opts_.WebSocketURL;
  std::string origin = opts_.Origin;
  std::string ua = opts_.UserAgent;
  if (opts_.MessengerConfig) {
    fs->URL = opts_.MessengerConfig->WebsocketURL;
    origin = opts_.MessengerConfig->BaseURL;
    ua = opts_.MessengerConfig->UserAgent;
  }
  fs->HTTPHeaders["Origin"] = {origin};
  if (!ua.empty()) fs->HTTPHeaders["User-Agent"] = {ua};
  for (const auto& [k, v] : opts_.WebSocketHeaders) fs->HTTPHeaders[k] = v;

  if (auto st = fs->Connect(ctx); !st) {
    fs->Close(0);
    return st;
  }
  auto conn = doHandshake(ctx, fs, keys::NewKeyPair());
  if (!conn) {
    fs->Close(0);
    return base::Fail(base::Error("noise handshake failed: " + conn.error().What(), conn.error()));
  }
  auto c = *conn;
  std::tie(c->done_ctx, c->done) = base::WithCancel(base::Context::Background());
  c->connect_ctx = ctx;
  connection_->handler_queue_wait_ = c->done_ctx;
  if (!connection_->tasks_.Go([this, ctx, c] { handlerQueueLoop(ctx, c); })) c->done();
  // Keep-alive pings for as long as this socket is open.
  if (opts_.KeepAlive) connection_->tasks_.Go([this, sctx = c->socket_ctx] { keep_alive_->Run(sctx); });
  return {};
}

void Client::unlockedDisconnect() {
  connection_->socket_lock_.AssertHeld();  // its callers'
  // A login belongs to its socket: the next one is not logged in before its own
  // <success>, and a resend waiting for the login must not go out on it earlier.
  connection_->is_logged_in_ = false;
  if (connection_->socket_) {
    connection_->socket_->Stop(true, false);
    retire(std::move(connection_->socket_));
    connection_->socket_ = nullptr;
    connection_->conn_ = nullptr;
    clearResponseWaiters(StreamEndNode());
  }
  if (connection_->handler_queue_wait_) {
    auto [t, cancel] = clock_->After(base::Context::Background(), 5s);
    AnyOf any(*connection_->handler_queue_wait_, {t});
    any.ctx().WaitDone();
    cancel();
    if (connection_->handler_queue_wait_->Done()) {
      connection_->handler_queue_wait_.reset();
    } else {
      log_->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

void Client::Disconnect() {
  {
    base::WriteLock l(connection_->socket_lock_);
    connection_->force_auto_reconnect_ = false;
    connection_->expected_disconnect_.Raise();
    unlockedDisconnect();
  }
  releaseRetired();
  // Waiting phone requests end here; their tasks are joined with the other background work.
  retry_requests_->CancelPhoneRequests();
  // Background token work ends with the connection, before anyone closes the store.
  stopStoreTasks();
  connection_->tasks_.Reap();
  // Workers kept for the next task go with the connection; the next connect starts anew.
  connection_->tasks_.ReleaseIdle();
}

void Client::ResetConnection() {
  base::WriteLock l(connection_->socket_lock_);
  connection_->force_auto_reconnect_ = true;
  connection_->is_logged_in_ = false;
  if (connection_->socket_) {
    // The hook stays: the close is then reported to onDisconnect like a drop.
    connection_->socket_->Stop(true, true);
    clearResponseWaiters(StreamEndNode());
  }
}

void Client::onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  guarded([&] {
    ns->Stop(false, false);
    bool unexpected = false;
    {
      base::WriteLock l(connection_->socket_lock_);
      if (ns != connection_->socket_) {
        log_->Debugf("Ignoring OnDisconnect on different socket");
        return;
      }
      retire(std::move(connection_->socket_));
      connection_->socket_ = nullptr;
      connection_->conn_ = nullptr;
      connection_->is_logged_in_ = false;
      clearResponseWaiters(StreamEndNode());
      unexpected =
          !connection_->expected_disconnect_.IsSet() && (remote || connection_->force_auto_reconnect_.exchange(false));
    }
    if (unexpected) {
      log_->Debugf("Emitting Disconnected event");
      goDispatch(events::Disconnected{});
      connection_->tasks_.Go([this, ctx] { autoReconnect(ctx); });
    } else if (remote) {
      log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    } else {
      log_->Debugf("OnDisconnect() called after manual disconnection");
    }
  });
}

void Client::autoReconnect(const base::Context& ctx) {
  if (!opts_.EnableAutoReconnect || !store_->ID()) return;
  while (true) {
    int errors = connection_->auto_reconnect_errors_.fetch_add(1);
    base::Duration delay = std::chrono::seconds(2) * errors;
    log_->Debugf("Automatically reconnecting after {}", base::FormatDuration(delay));
    {
      auto [t, cancel] = clock_->After(base::Context::Background(), delay);
      AnyOf any(t, {ctx, connection_->expected_disconnect_.Ctx(), background_ctx_});
      any.ctx().WaitDone();
      cancel();
    }
    if (connection_->expected_disconnect_.IsSet() || background_ctx_.Done()) {
      log_->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (ctx.Done()) {
      log_->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    auto st = connect(ctx);
    if (!st && st.error().Is(ErrAlreadyConnected)) {
      log_->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (st) return;
    if (connection_->expected_disconnect_.IsSet()) {
      log_->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log_->Errorf("Error reconnecting after autoreconnect sleep: {}", st.error().What());
    if (opts_.AutoReconnectHook && !opts_.AutoReconnectHook(st.error())) {
      log_->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Client::IsConnected() const {
  base::ReadLock l(connection_->socket_lock_);
  return connection_->socket_ && connection_->socket_->IsConnected();
}

bool Client::WaitForConnection(base::Duration timeout) {
  auto [timer, cancel] = clock_->After(base::Context::Background(), timeout);
  while (true) {
    base::Context wake;
    {
      base::ReadLock l(connection_->socket_lock_);
      if (connection_->socket_ && connection_->socket_->IsConnected() && connection_->is_logged_in_) {
        cancel();
        return true;
      }
      wake = connection_->socket_wait_.Ctx();
    }
    AnyOf any(timer, {connection_->expected_disconnect_.Ctx(), wake, background_ctx_});
    any.ctx().WaitDone();
    if (connection_->expected_disconnect_.IsSet() || timer.Done() || background_ctx_.Done()) {
      cancel();
      return false;
    }
  }
}

void Client::closeSocketWaitChan() {
  base::WriteLock l(connection_->socket_lock_);
  connection_->socket_wait_.Raise();
  connection_->socket_wait_.Reset();
}

base::Status Client::Logout(const base::Context& ctx) {
  if (opts_.MessengerConfig) return base::Fail(ErrMessengerLogout);
  auto own = store_->ID();
  if (!own) return base::Fail(ErrNotLoggedIn);
  IqRequest q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{
      binary::Node{"remove-companion-device", {{"jid", *own}, {"reason", "user_initiated"}}, {}}};
  if (auto r = SendIQ(ctx, std::move(q)); !r) {
    return base::Fail(base::Error("error sending logout request: " + r.error().What(), r.error()));
  }
  Disconnect();
  if (auto st = store_->Delete(ctx); !st) {
    return base::Fail(base::Error("error deleting data from store: " + st.error().What(), st.error()));
  }
  return {};
}

void Client::retire(std::shared_ptr<socket::NoiseSocket> ns) {
  if (!ns) return;
  base::MutexLock g(connection_->retired_mu_);
  connection_->retired_.push_back(std::move(ns));
}

void Client::releaseRetired() {
  // Dropping a socket joins its threads, so it happens here, outside every lock of
  // the client and never on one of that socket's own threads.
  std::vector<std::shared_ptr<socket::NoiseSocket>> old;
  {
    base::MutexLock g(connection_->retired_mu_);
    old.swap(connection_->retired_);
  }
}

std::shared_ptr<socket::NoiseSocket> Client::currentSocket() const {
  base::ReadLock l(connection_->socket_lock_);
  return connection_->socket_;
}

// ---- Events ----

uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const Event& e) {
    h(e);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  uint32_t id = next_handler_id.fetch_add(1) + 1;
  base::WriteLock l(connection_->event_handlers_lock_);
  connection_->event_handlers_.push_back({std::move(handler), id});
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  base::WriteLock l(connection_->event_handlers_lock_);
  for (auto it = connection_->event_handlers_.begin(); it != connection_->event_handlers_.end(); ++it) {
    if (it->id == id) {
      connection_->event_handlers_.erase(it);
      return true;
    }
  }
  return false;
}

bool Client::DispatchEvent(const Event& evt) {
  base::ReadLock l(connection_->event_handlers_lock_);
  for (const auto& h : connection_->event_handlers_) {
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      log_->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.Name(), e.what(), "(no stack trace)");
      return false;
    } catch (...) {
      log_->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.Name(), "unknown exception",
                   "(no stack trace)");
      return false;
    }
  }
  return false;
}

void Client::goDispatch(Event evt) {
  connection_->tasks_.Go([this, evt = std::move(evt)] { DispatchEvent(evt); });
}

}  // namespace corvimbel
