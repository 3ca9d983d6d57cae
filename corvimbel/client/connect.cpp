/*
 * Builds the client by wiring its parts together with callbacks, and runs the connection they
 * share. A connect dials, does the handshake and starts the handler queue and the keep-alive on
 * the new socket; a drop comes back through onDisconnect, which may start the reconnect loop.
 * socket_lock_ guards the current socket, while expected_disconnect_ and force_auto_reconnect_
 * decide whether its end calls for a new one. Replaced sockets are parked in a list and released
 * only after that lock is free.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "base/rand.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/dispatch.h"
#include "corvimbel/client/group.h"
#include "corvimbel/client/handler.h"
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

// Feeds the frame socket's levelled log lines into the client's logger.
class LogSink final : public base::Sink {
 public:
  explicit LogSink(log::LoggerPtr log) : log_(std::move(log)) {}
  void Write(const base::Record& r) override {
    // Asked before the line is built, so a record below the log's level costs no formatting.
    if (!log_->Enabled(r.level)) return;
    std::string line = r.message;
    for (const auto& f : r.fields) {
      line += " " + f.key + "=";
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Strings and string lists are joined by hand and the other types go through fmt. A
            // count of 3 under the key tries adds " tries=3", and a list of a and b under the key
            // k adds " k=[a b]".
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
    : store_(std::move(device)), opts_(std::move(opts)), tokens_(std::make_unique<TokenState>()) {
  // Clock and logs get their defaults before makeParts runs, because the parts copy these pointers
  // and would otherwise keep null ones.
  clock_ = opts_.Clock ? opts_.Clock : SystemClock();
  log_ = opts_.Log ? opts_.Log : log::Noop();
  recv_log_ = log_->Sub("Recv");
  send_log_ = log_->Sub("Send");
  std::tie(background_ctx_, cancel_background_) = base::WithCancel(base::Context::Background());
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
}

// Parts that need each other are joined by lambdas that hold the client and find the other part at
// call time. Here handler_queue_, keep_alive_, users_ and pre_keys_ do not exist yet, so none of
// these callbacks may run before makeParts has finished. The parts also get a pointer to opts_,
// not a copy, so the client must outlive them and stay at its address.
void Client::makeTransport() {
  Transport::Deps deps;
  deps.store = store_;
  deps.clock = clock_;
  deps.log = log_;
  deps.send_log = send_log_;
  deps.opts = &opts_;
  deps.background = background_ctx_;
  deps.dispatch = [this](const Event& evt) { return DispatchEvent(evt); };
  deps.handle_frame = [this](const std::shared_ptr<Connection>& conn, socket::Frame f) {
    handler_queue_->HandleFrame(conn, std::move(f));
  };
  deps.run_queue = [this](const base::Context& ctx, const std::shared_ptr<Connection>& conn) {
    handler_queue_->Run(ctx, conn);
  };
  deps.keep_alive = [this](const base::Context& sctx) { keep_alive_->Run(sctx); };
  deps.stop_connection_work = [this] {
    // Waiting phone requests end here; their tasks are joined with the other background work.
    retry_requests_->CancelPhoneRequests();
    // Background token work ends with the connection, before anyone closes the store.
    stopStoreTasks();
  };
  deps.store_lid_pn_mapping = [this](const base::Context& ctx, const types::JID& lid, const types::JID& pn) {
    users_->StoreLIDPNMapping(ctx, lid, pn);
  };
  deps.delete_expired_privacy_tokens = [this] { deleteExpiredPrivacyTokens(); };
  deps.server_pre_key_count = [this](const base::Context& ctx) { return pre_keys_->ServerCount(ctx); };
  deps.upload_pre_keys = [this](const base::Context& ctx, bool initial) { pre_keys_->Upload(ctx, initial); };
  connection_ = std::make_unique<Transport>(std::move(deps));
}

void Client::makeHandlerQueue() {
  HandlerQueue::Deps deps;
  deps.clock = clock_;
  deps.log = log_;
  deps.recv_log = recv_log_;
  deps.opts = &opts_;
  // Tasks of the handler queue run in the transport's task group, so the join in Transport::Close
  // covers them too.
  deps.go = [this](std::function<void()> f) { return connection_->tasks_.Go(std::move(f)); };
  deps.receive_response = [this](const base::Context& ctx, const binary::Node& n) {
    return connection_->ReceiveResponse(ctx, n);
  };
  deps.current_socket = [this] { return connection_->CurrentSocket(); };
  deps.disconnect_expected = [this] { return connection_->DisconnectExpected(); };
  deps.expect_disconnect = [this] { connection_->ExpectDisconnect(); };
  deps.handle_stream_error = [this](const base::Context& ctx, const binary::Node& n) {
    connection_->HandleStreamError(ctx, n);
  };
  deps.handle_connect_failure = [this](const base::Context& ctx, const binary::Node& n) {
    connection_->HandleConnectFailure(ctx, n);
  };
  handler_queue_ = std::make_unique<HandlerQueue>(std::move(deps));
  using Method = void (Client::*)(const base::Context&, const binary::Node&);
  // Turns a member function into a handler bound to this client, so that the table below can mix
  // the client's own methods with lambdas that go straight to another part.
  auto bind = [this](Method h) -> HandlerQueue::NodeHandler {
    return [this, h](const base::Context& ctx, const binary::Node& n) { (this->*h)(ctx, n); };
  };
  std::map<std::string, HandlerQueue::NodeHandler> table = {
      {"message", bind(&Client::handleEncryptedMessage)},
      {"appdata", bind(&Client::handleEncryptedMessage)},
      {"status", bind(&Client::handleUnencryptedMessage)},
      {"receipt", bind(&Client::handleReceipt)},
      {"call", bind(&Client::handleCallEvent)},
      {"chatstate", bind(&Client::handleChatState)},
      {"presence", bind(&Client::handlePresence)},
      {"notification", bind(&Client::handleNotification)},
      {"success",
       [this](const base::Context& ctx, const binary::Node& n) { connection_->HandleConnectSuccess(ctx, n); }},
      {"failure",
       [this](const base::Context& ctx, const binary::Node& n) { connection_->HandleConnectFailure(ctx, n); }},
      {"stream:error",
       [this](const base::Context& ctx, const binary::Node& n) { connection_->HandleStreamError(ctx, n); }},
      {"iq", [this](const base::Context& ctx, const binary::Node& n) { pairing_->HandleIQ(ctx, n); }},
      {"ib", [this](const base::Context& ctx, const binary::Node& n) { connection_->HandleIB(ctx, n); }},
  };
  for (auto& [tag, h] : table) handler_queue_->SetHandler(tag, std::move(h));
}

// The transport comes early because the other parts run their tasks and queries through it. The
// order of the rest is loose, as their callbacks look up the other parts only when called; a
// part's constructor must therefore not call its own callbacks.
void Client::makeParts() {
  event_handlers_ = std::make_unique<EventDispatcher>(log_);
  makeTransport();
  makeHandlerQueue();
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
  users.request_id = [this] { return connection_->GenerateRequestID(); };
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
    auto sent = connection_->SendIQAsync(ctx, q);
    if (!sent) return base::Fail(sent.error());
    return sent->waiter;
  };
  keep_alive.cancel_response = [this](const std::string& id, const KeepAlive::Waiter& waiter) {
    connection_->CancelResponse(id, waiter);
  };
  // The event is moved into a task of its own, so a slow event handler does not hold up the
  // keep-alive loop and its next ping.
  keep_alive.dispatch = [this](Event evt) {
    connection_->tasks_.Go([this, evt = std::move(evt)] { DispatchEvent(evt); });
  };
  keep_alive.reset_connection = [this] { ResetConnection(); };
  keep_alive_ = std::make_unique<KeepAlive>(std::move(keep_alive));
  PreKeys::Deps pre_keys;
  pre_keys.store = store_;
  pre_keys.clock = clock_;
  pre_keys.log = log_;
  pre_keys.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  // A pointer to the client's own field, not a copy: what either side writes there is seen by the
  // other.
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
  pairing.set_paired = [this](bool paired) { connection_->SetPaired(paired); };
  pairing.expect_disconnect = [this] { connection_->ExpectDisconnect(); };
  pairing.set_server_time = [this](base::Time t) { connection_->SetServerTime(t); };
  pairing.store_lid_pn_mapping = [this](const base::Context& ctx, const types::JID& first, const types::JID& second) {
    users_->StoreLIDPNMapping(ctx, first, second);
  };
  pairing.send_unified_session = [this] { connection_->SendUnifiedSession(false); };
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
  makeSender();
  makeMedia();
  makeReceiver();
  makeNotifications();
}

// The order matters. Disconnect closes the socket and marks the end as expected, and cancelling
// the background context wakes a reconnect loop that sleeps. Only then can Close join the tasks
// without waiting out a delay. Retired sockets go last, when no task is left that could retire
// another.
Client::~Client() {
  Disconnect();
  cancel_background_();
  // Callbacks that run on the sockets' threads end here, and every task is joined.
  connection_->Close();
  // Background token work that a joined task started after Disconnect.
  stopStoreTasks();
  connection_->ReleaseRetired();
}

// ---- What the client's other parts and its applications call of the connection ----

uint64_t Client::FramesReceived() const { return handler_queue_->FramesReceived(); }
bool Client::IsLoggedIn() const { return connection_->IsLoggedIn(); }
int Client::AutoReconnectErrors() const { return connection_->AutoReconnectErrors(); }
base::Time Client::LastSuccessfulConnect() const { return connection_->LastSuccessfulConnect(); }
base::Status Client::ConnectContext(const base::Context& ctx, FirstAttemptFailure on_failure) {
  return connection_->Connect(ctx, on_failure);
}
void Client::Disconnect() { connection_->Disconnect(); }
void Client::ResetConnection() { connection_->ResetConnection(); }
bool Client::IsConnected() const { return connection_->IsConnected(); }
bool Client::WaitForConnection(base::Duration timeout) { return connection_->WaitForConnection(timeout); }
base::Status Client::SetPassive(const base::Context& ctx, bool passive) {
  return connection_->SetPassive(ctx, passive);
}
base::Result<binary::Node> Client::SendIQ(const base::Context& ctx, IqRequest query) {
  return connection_->SendIQ(ctx, std::move(query));
}
base::Result<binary::Bytes> Client::SendNodeAndGetData(const base::Context& ctx, const binary::Node& node) {
  return connection_->SendNodeAndGetData(ctx, node);
}
base::Status Client::SendNode(const base::Context& ctx, const binary::Node& node) {
  return connection_->SendNode(ctx, node);
}
base::Result<binary::Node> Client::RetryFrame(const base::Context& ctx, const std::string& kind, const std::string& id,
                                              const binary::Node& ended_by, base::Duration timeout,
                                              const binary::Bytes& data) {
  return connection_->RetryFrame(ctx, kind, id, ended_by, timeout, data);
}
std::shared_ptr<base::Chan<binary::Node>> Client::waitResponse(const std::string& id) {
  return connection_->WaitResponse(id);
}
void Client::cancelResponse(const std::string& id, const std::shared_ptr<base::Chan<binary::Node>>& ch) {
  connection_->CancelResponse(id, ch);
}
std::shared_ptr<socket::NoiseSocket> Client::currentSocket() const { return connection_->CurrentSocket(); }
uint32_t Client::AddEventHandler(EventHandler handler) {
  // A plain handler has no result to give, so the wrapper reports success for each event it has
  // passed on.
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const Event& e) {
    h(e);
    return true;
  });
}
uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  return event_handlers_->Add(std::move(handler));
}
bool Client::RemoveEventHandler(uint32_t id) { return event_handlers_->Remove(id); }
bool Client::DispatchEvent(const Event& evt) { return event_handlers_->Dispatch(evt); }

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
  // The server is asked first. If the query fails, the connection and the stored device are left
  // as they were, and the caller can try the log-out again.
  if (auto r = SendIQ(ctx, std::move(q)); !r) {
    return base::Fail(base::Error("error sending logout request: " + r.error().What(), r.error()));
  }
  // Disconnect also ends and waits for the post-login task: its pre-key writes would
  // otherwise meet the device deleted here.
  Disconnect();
  // By now the server has answered the removal and the socket is closed, so an error from here
  // concerns only the local data.
  if (auto st = store_->Delete(ctx); !st) {
    return base::Fail(base::Error("error deleting data from store: " + st.error().What(), st.error()));
  }
  return {};
}

// ---- The connection ----

Transport::Transport(Deps deps) : deps_(std::move(deps)) {
  uint8_t rnd[2];
  base::SecureRandom(rnd, sizeof rnd);
  // fmt prints uint8_t values as numbers, so the bytes 17 and 203 give the prefix "17.203-".
  unique_id_ = fmt::format("{}.{}-", rnd[0], rnd[1]);
  paired_ = deps_.store->ID().has_value();
}

base::Time Transport::LastSuccessfulConnect() const {
  // Zero stands for no successful connect so far and is returned as the zero time; other values
  // are nanoseconds since that zero.
  int64_t ns = last_successful_connect_.load();
  return ns == 0 ? base::Time{} : base::Time{} + std::chrono::nanoseconds(ns);
}

// Raising the signal does two jobs: onDisconnect then takes the coming close as wanted, and
// sleeping calls of autoReconnect and WaitForConnection wake and give up. The forced reconnect is
// cleared first, so a reset asked for earlier does not bring the connection back.
void Transport::ExpectDisconnect() {
  force_auto_reconnect_ = false;
  expected_disconnect_.Raise();
}

void Transport::SetServerTime(base::Time t) {
  // The own time is rounded to whole seconds before it is subtracted. With 100.6 s here and 103 s
  // at the server, 101 is taken from 103 and the offset is 2 s, positive when the server is ahead.
  // The stored count is in the unit of base::Time, not in seconds.
  auto rounded = std::chrono::round<std::chrono::seconds>(deps_.clock->Now() - base::Time{});
  server_time_offset_ = ((t - base::Time{}) - rounded).count();
}

void Transport::Close() {
  {
    // Wait for callbacks that are running on the socket's threads; later ones do nothing.
    base::WriteLock l(alive_->mu);
    alive_->alive = false;
  }
  // Joined only after the running callbacks have ended, since onDisconnect may still hand over a
  // task. Go reports false for a task it does not take.
  tasks_.CloseAndJoin();
}

// Decides whether a failed first connect is worth repeating in the background. Timeouts, closed
// sockets and dial errors count, and of the HTTP answers 408 and 500 to 504: a 503 is tried again,
// a 403 is not unless its error chain also names a dial failure. No error at all gives false.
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

base::Status Transport::Connect(const base::Context& ctx, FirstAttemptFailure on_failure) {
  base::Status st;
  {
    base::WriteLock l(socket_lock_);
    st = unlockedConnect(ctx);
  }
  // Called once socket_lock_ is free. Releasing a socket joins its threads, and one of them may be
  // in onDisconnect waiting for that same lock, so doing it inside the block could hang both.
  ReleaseRetired();
  // A dial or handshake that the caller's context ended failed on no network: there
  // is nothing to try again for a caller that has stopped.
  if (!st && !ctx.Done() && IsRetryableConnectError(st.error()) &&
      on_failure == FirstAttemptFailure::RetryInBackground && deps_.opts->EnableAutoReconnect) {
    // From here the caller gets success although no connection stands yet. The Disconnected event
    // tells the application, and autoReconnect carries on with the same ctx, so ending that
    // context also ends the retries.
    deps_.log->Errorf("Initial connection failed but reconnecting in background ({})", st.error().What());
    goDispatch(events::Disconnected{});
    tasks_.Go([this, ctx] { autoReconnect(ctx); });
    return {};
  }
  // Ending the context closes the socket, and which of the two a waiting step sees
  // first is a race: the caller learns either way that the connect ended because it
  // stopped, with the step's own words kept.
  if (!st && ctx.Done() && !st.error().Is(ctx.Err())) return base::Fail(base::Error(st.error().What(), ctx.Err()));
  return st;
}

// One attempt without the background retry of Connect. autoReconnect uses this form because it
// loops itself; with the other one, a failed attempt could start a second loop beside it.
base::Status Transport::connect(const base::Context& ctx) {
  base::Status st;
  {
    base::WriteLock l(socket_lock_);
    st = unlockedConnect(ctx);
  }
  ReleaseRetired();
  return st;
}

base::Status Transport::unlockedConnect(const base::Context& ctx) {
  socket_lock_.AssertHeld();  // Connect's
  if (deps_.store->Deleted()) return base::Fail(store::ErrDeviceDeleted);
  if (!deps_.opts->CertRootPublicKey) return base::Fail(ErrNoRootKey);
  // A socket that is still held but no longer connected is cleared away first, including the wait
  // for its handler queue, so that two queues do not normally overlap. A live one is left alone
  // and reported as an error.
  if (socket_) {
    if (socket_->IsConnected()) return base::Fail(ErrAlreadyConnected);
    unlockedDisconnect();
  }
  // A new connection starts with no wish left over from the last one. Without the reset, the
  // signal raised by an earlier Disconnect would make onDisconnect take the next real drop as
  // expected and not reconnect.
  force_auto_reconnect_ = false;
  expected_disconnect_.Reset();

  socket::HTTPClientConfig http;
  http.Proxy = deps_.opts->Proxy;
  http.RootCAs = deps_.opts->TrustedCertificates;
  http.DialTimeout = deps_.opts->DialTimeout;
  http.HandshakeTimeout = deps_.opts->TLSHandshakeTimeout;
  http.CloseTimeout = deps_.opts->CloseTimeout;
  // The socket's logger is set to Trace so that the choice of level is left to LogSink, which asks
  // the client's log for each record.
  auto fs = socket::NewFrameSocket(
      base::Logger(std::make_shared<LogSink>(deps_.log->Sub("Socket")), base::Level::Trace), http);
  fs->URL = deps_.opts->WebSocketURL;
  std::string origin = deps_.opts->Origin;
  std::string ua = deps_.opts->UserAgent;
  if (deps_.opts->MessengerConfig) {
    fs->URL = deps_.opts->MessengerConfig->WebsocketURL;
    origin = deps_.opts->MessengerConfig->BaseURL;
    ua = deps_.opts->MessengerConfig->UserAgent;
  }
  fs->HTTPHeaders["Origin"] = {origin};
  if (!ua.empty()) fs->HTTPHeaders["User-Agent"] = {ua};
  // Set last, so a header given in the options replaces the Origin or User-Agent written above
  // under the same key.
  for (const auto& [k, v] : deps_.opts->WebSocketHeaders) fs->HTTPHeaders[k] = v;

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
  // Made from the background context and not from ctx: it must end when the queue's work is over,
  // not when the caller stops. As a child of ctx it would let unlockedDisconnect go on while the
  // queue is still handling a node.
  std::tie(c->done_ctx, c->done) = base::WithCancel(base::Context::Background());
  c->connect_ctx = ctx;
  handler_queue_wait_ = c->done_ctx;
  // If the task group is already closed, the queue never runs and could not report its end.
  // Calling done here keeps a later unlockedDisconnect from waiting its full 5 seconds for
  // nothing.
  if (!tasks_.Go([this, ctx, c] { deps_.run_queue(ctx, c); })) c->done();
  // Keep-alive pings for as long as this socket is open.
  if (deps_.opts->KeepAlive) tasks_.Go([this, sctx = c->socket_ctx] { deps_.keep_alive(sctx); });
  return {};
}

void Transport::unlockedDisconnect() {
  socket_lock_.AssertHeld();  // its callers'
  // A login belongs to its socket: the next one is not logged in before its own
  // <success>, and a resend waiting for the login must not go out on it earlier.
  is_logged_in_ = false;
  if (socket_) {
    // In contrast to ResetConnection, the disconnect hook is not kept, so this close is not
    // reported to onDisconnect as a drop.
    socket_->Stop(true, false);
    // Parked and not released, because the caller holds socket_lock_ here. The public callers
    // empty the list once they have let go of it.
    retire(std::move(socket_));
    socket_ = nullptr;
    conn_ = nullptr;
    // Queries still waiting for an answer on this socket get the stream-end node in its place, so
    // they wake now and not at their own time-outs.
    clearResponseWaiters(StreamEndNode());
  }
  if (handler_queue_wait_) {
    // The 5 seconds run on the client's clock, so under a manual clock they pass only when a test
    // advances it.
    auto [t, cancel] = deps_.clock->After(base::Context::Background(), 5s);
    AnyOf any(*handler_queue_wait_, {t});
    any.ctx().WaitDone();
    cancel();
    // Only a queue that has ended clears the field. After a time-out it stays set, and the next
    // call waits for the same queue again unless a new connection has replaced it by then.
    if (handler_queue_wait_->Done()) {
      handler_queue_wait_.reset();
    } else {
      deps_.log->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

void Transport::Disconnect() {
  // The post-login task learns first that its connection ends, so a query of its that
  // the close interrupts reads as stopped, not as failed.
  cancelLoginTasks();
  {
    base::WriteLock l(socket_lock_);
    // The flag, the signal and the close change under one hold of socket_lock_. onDisconnect reads
    // them under the same lock, so it sees either the state before the disconnect or the finished
    // one, and cannot start a reconnect from a mix of both.
    force_auto_reconnect_ = false;
    expected_disconnect_.Raise();
    unlockedDisconnect();
  }
  ReleaseRetired();
  // The post-login task writes pre-keys to the store: it is done before the caller
  // goes on (a log-out deletes the device right after).
  joinLoginTasks();
  // Background work that ends with the connection: waiting phone requests, token work.
  deps_.stop_connection_work();
  tasks_.Reap();
  // Workers kept for the next task go with the connection; the next connect starts anew.
  tasks_.ReleaseIdle();
}

void Transport::ResetConnection() {
  base::WriteLock l(socket_lock_);
  // Marks the coming close as one to recover from. The close is a local one, which onDisconnect
  // would otherwise take for a manual disconnect and leave at that.
  force_auto_reconnect_ = true;
  is_logged_in_ = false;
  // socket_ stays in place after the stop. onDisconnect ignores any socket other than the current
  // one, so clearing the field here would lose the reconnect.
  if (socket_) {
    // The hook stays: the close is then reported to onDisconnect like a drop.
    socket_->Stop(true, true);
    clearResponseWaiters(StreamEndNode());
  }
}

void Transport::onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  guarded([&] {
    ns->Stop(false, false);
    bool unexpected = false;
    {
      base::WriteLock l(socket_lock_);
      // A late report from a socket that has been replaced or dropped must not touch the state of
      // the present one, or it would log out and retire a healthy connection.
      if (ns != socket_) {
        deps_.log->Debugf("Ignoring OnDisconnect on different socket");
        return;
      }
      retire(std::move(socket_));
      socket_ = nullptr;
      conn_ = nullptr;
      is_logged_in_ = false;
      clearResponseWaiters(StreamEndNode());
      // An expected end is never followed by a reconnect. Otherwise a remote drop always is, and a
      // local close only when ResetConnection set the flag. The exchange clears it, so one reset
      // gives one reconnect. On a remote drop the exchange is skipped and the flag is cleared by
      // the next unlockedConnect.
      unexpected = !expected_disconnect_.IsSet() && (remote || force_auto_reconnect_.exchange(false));
    }
    if (unexpected) {
      deps_.log->Debugf("Emitting Disconnected event");
      goDispatch(events::Disconnected{});
      // Run as a task because this method is called by the socket, whose thread must not sleep
      // through the delays of the loop.
      tasks_.Go([this, ctx] { autoReconnect(ctx); });
    } else if (remote) {
      deps_.log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    } else {
      deps_.log->Debugf("OnDisconnect() called after manual disconnection");
    }
  });
}

void Transport::autoReconnect(const base::Context& ctx) {
  // A device without an ID is not paired, so there is no login to restore and the loop does not
  // start.
  if (!deps_.opts->EnableAutoReconnect || !deps_.store->ID()) return;
  while (true) {
    // fetch_add returns the count before the increase, so counting from 0 the delays are 0 s, 2 s,
    // 4 s and so on. The counter is a member and not a local, so a later call goes on from the
    // value it finds.
    int errors = auto_reconnect_errors_.fetch_add(1);
    base::Duration delay = std::chrono::seconds(2) * errors;
    deps_.log->Debugf("Automatically reconnecting after {}", base::FormatDuration(delay));
    {
      auto [t, cancel] = deps_.clock->After(base::Context::Background(), delay);
      // Whichever ends first ends the sleep: the delay, the caller's context, an expected
      // disconnect or the client's shutdown. The checks below find out which it was.
      AnyOf any(t, {ctx, expected_disconnect_.Ctx(), deps_.background});
      any.ctx().WaitDone();
      cancel();
    }
    // Has to be checked before connect, because unlockedConnect resets this signal. A Disconnect
    // made during the sleep would otherwise be forgotten and the connection would come back
    // against the caller's wish.
    if (expected_disconnect_.IsSet() || deps_.background.Done()) {
      deps_.log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (ctx.Done()) {
      deps_.log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    auto st = connect(ctx);
    // Someone else connected during the sleep. That connection has its own onDisconnect, so this
    // loop is no longer needed.
    if (!st && st.error().Is(ErrAlreadyConnected)) {
      deps_.log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (st) return;
    // ExpectDisconnect does not take socket_lock_, so the signal can be raised in the middle of an
    // attempt. After a failed attempt it is therefore looked at once more.
    if (expected_disconnect_.IsSet()) {
      deps_.log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    // The attempt was ended by its context, not by the network.
    if (ctx.Done()) {
      deps_.log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    deps_.log->Errorf("Error reconnecting after autoreconnect sleep: {}", st.error().What());
    // The hook can end the loop by returning false. Without a hook the attempts go on until one
    // succeeds or one of the checks above stops them.
    if (deps_.opts->AutoReconnectHook && !deps_.opts->AutoReconnectHook(st.error())) {
      deps_.log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Transport::IsConnected() const {
  base::ReadLock l(socket_lock_);
  return socket_ && socket_->IsConnected();
}

bool Transport::WaitForConnection(base::Duration timeout) {
  // Made once, before the loop, so the timeout covers all rounds together and a wake-up does not
  // start it again.
  auto [timer, cancel] = deps_.clock->After(base::Context::Background(), timeout);
  while (true) {
    base::Context wake;
    {
      base::ReadLock l(socket_lock_);
      // An open socket is not enough, the login must be done as well. As this test comes before
      // the wait, a ready connection gives true even with a timeout of zero.
      if (socket_ && socket_->IsConnected() && is_logged_in_) {
        cancel();
        return true;
      }
      // Taken under the same lock as the test above. closeSocketWaitChan needs the write lock, so
      // it cannot raise the signal between the two, and a change after the test is sure to end
      // this context.
      wake = socket_wait_.Ctx();
    }
    AnyOf any(timer, {expected_disconnect_.Ctx(), wake, deps_.background});
    any.ctx().WaitDone();
    // When none of these has ended, the wake signal did it. The loop then tests the connection
    // again and takes a fresh context, since the old one has ended for good.
    if (expected_disconnect_.IsSet() || timer.Done() || deps_.background.Done()) {
      cancel();
      return false;
    }
  }
}

void Transport::closeSocketWaitChan() {
  base::WriteLock l(socket_lock_);
  // Raise wakes those who wait now, and Reset at once puts in a new signal for those who come
  // later. Without the Reset, WaitForConnection would get an ended context each round and spin.
  socket_wait_.Raise();
  socket_wait_.Reset();
}

void Transport::retire(std::shared_ptr<socket::NoiseSocket> ns) {
  if (!ns) return;
  // A lock of its own, because the callers already hold socket_lock_ when they hand a socket over.
  base::MutexLock g(retired_mu_);
  retired_.push_back(std::move(ns));
}

void Transport::ReleaseRetired() {
  // Dropping a socket joins its threads, so it happens here, outside every lock of
  // the client and never on one of that socket's own threads.
  std::vector<std::shared_ptr<socket::NoiseSocket>> old;
  {
    base::MutexLock g(retired_mu_);
    // The swap empties the shared list under the lock, but the sockets are destroyed with old at
    // the end of the function, after retired_mu_ is free. A socket thread that calls retire
    // meanwhile is not blocked by the join.
    old.swap(retired_);
  }
}

std::shared_ptr<socket::NoiseSocket> Transport::CurrentSocket() const {
  base::ReadLock l(socket_lock_);
  // The result is null when there is no connection. Otherwise the shared pointer keeps the socket
  // object alive for the caller, even if it is retired and released here in the meantime.
  return socket_;
}

void Transport::goDispatch(Event evt) {
  // The event is moved into the task, so it outlives the caller, and handlers run without the
  // caller's locks. They may therefore call back into the client, for example Disconnect, which
  // takes socket_lock_.
  tasks_.Go([this, evt = std::move(evt)] { deps_.dispatch(evt); });
}

}  // namespace corvimbel
