// Client: one linked device's connection to WhatsApp. It dials the WebSocket, runs
// the Noise XX login with the server certificate check, turns incoming frames into
// nodes for the request layer and the node handlers, reconnects after drops, and
// reports what it notices to the application's event handlers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/errors.h"
#include "corvimbel/client/tasks.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/socket/noise_socket.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/events/event.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"
#include "corvimbel/util/keys/keys.h"
#include "corvimbel/util/log/log.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace corvimbel {

using namespace std::chrono_literals;

// Everything about the other side that the client cannot know by itself, and the
// hooks that tests point elsewhere. The production values come from the service's
// configuration.
struct ClientOptions {
  // The WhatsApp web WebSocket endpoint and the Origin the upgrade request carries.
  std::string WebSocketURL = "wss://web.whatsapp.com/ws/chat";
  std::string Origin = "https://web.whatsapp.com";
  // PEM certificates trusted for the TLS connection instead of the system's roots.
  std::string TrustedCertificates;
  // "" dials directly; "http://[user:password@]host:port" goes through a proxy.
  std::string Proxy;
  // The Curve25519 public key that signs the server's intermediate certificate.
  // Without it the client cannot tell WhatsApp from an impostor and does not connect.
  std::optional<keys::Key> CertRootPublicKey;
  // The three signature prefixes of the device-identity checks of pairing.
  std::array<std::string, 3> SignaturePrefixes;
  // When not empty, media transfers go to this host instead of the one the server names.
  std::string MediaHostOverride;
  // Time limits of the connect steps before the Noise handshake.
  std::chrono::nanoseconds DialTimeout = 20s;
  std::chrono::nanoseconds TLSHandshakeTimeout = 20s;
  std::chrono::nanoseconds CloseTimeout = 5s;
  // The time source of every wait; the system clock unless a test sets its own.
  std::shared_ptr<corvimbel::Clock> Clock;
  // The client's logger (discards when unset).
  log::LoggerPtr Log;

  // Login outcomes and pairing: the host of the linked-devices link that every QR text
  // starts with, and the general (not cryptographic) random source of the keep-alive
  // interval: a uniform value from 0 to n-1 (base::RandInt when unset).
  std::string QRLinkHost = "wa.me";
  std::function<int64_t(int64_t n)> Rand;
  // Keep-alive pings while connected; tests of the other timers turn them off.
  bool KeepAlive = true;
};

// Which of ClientOptions::SignaturePrefixes signs what: the phone's account signature,
// the account signature of a hosted device (also put before the details in the HMAC of
// a hosted container), and the companion's own device signature.
inline constexpr size_t AccountSignaturePrefix = 0;
inline constexpr size_t HostedAccountSignaturePrefix = 1;
inline constexpr size_t DeviceSignaturePrefix = 2;

// The request descriptor of an info query.
struct IqRequest {
  std::string ID;  // filled in when empty
  std::string Namespace;
  std::string Type;
  types::JID To;
  types::JID Target;
  std::string SMaxID;
  binary::Value Content;
  base::Duration Timeout{};  // 0 means 75 s
  bool NoRetry = false;
};

inline constexpr base::Duration DefaultRequestTimeout = 75s;
inline constexpr base::Duration HandshakeResponseTimeout = 20s;
inline constexpr size_t HandlerQueueSize = 2048;
// Nodes that arrived while the handler queue was full wait here, in order; when this
// is full too, the socket's reader waits, which slows the server down instead of
// piling up memory or threads.
inline constexpr size_t HandlerOverflowSize = 2048;

// An event holds one of the records of corvimbel/types/events.
using Event = events::Event;
using EventHandler = std::function<void(const Event&)>;
// False marks the event as failed and stops the later handlers.
using EventHandlerWithSuccessStatus = std::function<bool(const Event&)>;

struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

struct ClientTestPeer;
// Login outcomes and pairing
struct LoginTestPeer;
struct QRChannelItem;
struct PreKeyBundle;
struct PreKeyResp;
struct PhoneLinkingCache;
struct PasskeyLinkingCache;

class Client {
 public:
  using NodeHandler = std::function<void(const base::Context&, const binary::Node&)>;

  // A client over the device. The options' missing clock becomes the system clock and
  // the missing logger one that discards everything.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, ClientOptions opts = {});
  // Disconnects and joins every task the client started.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Options (set before the first connect, never changed afterwards) ----
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  std::function<bool(const base::Error&)> AutoReconnectHook;
  bool SynchronousAck = false;
  bool DisableLoginAutoReconnect = false;
  base::Duration UnifiedSessionInterval{};
  std::function<std::optional<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  std::optional<corvimbel::MessengerConfig> MessengerConfig;
  std::string UserAgent;
  socket::HeaderMap WebSocketHeaders;
  // The context of background work. It never ends while the client lives; the client
  // ends it when it is destroyed.
  base::Context BackgroundEventCtx;

  const std::shared_ptr<store::Device>& Store() const { return store_; }
  const log::LoggerPtr& Log() const { return log_; }
  const ClientOptions& Options() const { return opts_; }

  // ---- Connection ----
  base::Status ConnectContext(const base::Context& ctx);
  base::Status Connect() { return ConnectContext(BackgroundEventCtx); }
  bool IsConnected() const;
  bool IsLoggedIn() const { return is_logged_in_.load(); }
  bool WaitForConnection(base::Duration timeout);
  void Disconnect();
  void ResetConnection();
  base::Status Logout(const base::Context& ctx);

  // Time of the last login success, and reconnect attempts since then.
  base::Time LastSuccessfulConnect() const;
  int AutoReconnectErrors() const { return auto_reconnect_errors_.load(); }

  // ---- Events ----
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  bool RemoveEventHandler(uint32_t id);
  // True when a handler reported failure.
  bool DispatchEvent(const Event& evt);

  // ---- Requests ----
  base::Result<binary::Node> SendIQ(const base::Context& ctx, IqRequest query);
  // Sends without waiting: the waiter's channel and the bytes sent. The id is
  // written back into query.
  struct AsyncIQ {
    std::shared_ptr<base::Chan<binary::Node>> Waiter;
    binary::Bytes Data;
  };
  base::Result<AsyncIQ> SendIQAsyncAndGetData(const base::Context& ctx, IqRequest& query);
  // The bytes sent (flag byte and encoding).
  base::Result<binary::Bytes> SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  std::string GenerateRequestID();
  // The resend after a reconnect, shared with message sending.
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& kind, const std::string& id,
                                        const binary::Node& ended_by, base::Duration timeout,
                                        const binary::Bytes& data);

  // ---- Login outcomes, keep-alive, pre-keys and pairing ----
  // Tells the server whether this connection takes no offline delivery (passive) or is active.
  base::Status SetPassive(const base::Context& ctx, bool passive);
  // Asked before a pairing is stored (new JID, phone platform, business name); false refuses it.
  std::function<bool(const types::JID&, const std::string&, const std::string&)> PrePairCallback;
  // The one-character client type code at the end of QR texts; empty: from the device properties.
  std::string QRClientType;
  // Messenger logins only: renews the crypto auth token after a 413/414 refusal.
  std::function<base::Status(const base::Context&)> RefreshCAT;
  // Raised after every successful pre-key upload.
  Signal PreKeysUploaded;
  // The pairing items of one attempt (QR codes, then a final status). Only before
  // connecting a device that has no ID.
  base::Result<std::shared_ptr<base::Chan<QRChannelItem>>> GetQRChannel(const base::Context& ctx);
  // Sends the encrypted pairing request of a passkey pairing whose code was confirmed.
  base::Status SendPasskeyConfirmation(const base::Context& ctx);
  // Stores a LID and phone-number pair given in either order; other pairs are ignored.
  void StoreLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second);
  // Server time minus local time, from the last login or pairing.
  base::Duration ServerTimeOffset() const { return std::chrono::nanoseconds(server_time_offset_.load()); }

  // The certificate check of the handshake (exposed for tests of its texts).
  base::Status VerifyServerCert(std::span<const uint8_t> cert_bytes, std::span<const uint8_t> static_key) const;

 private:
  friend struct ClientTestPeer;
  struct Connection;
  struct HandlerState;

  Client(std::shared_ptr<store::Device> device, ClientOptions opts);

  // connect.cpp
  base::Status connect(const base::Context& ctx);
  base::Status unlockedConnect(const base::Context& ctx);
  void unlockedDisconnect();
  void onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  void autoReconnect(const base::Context& ctx);
  void closeSocketWaitChan();
  void goDispatch(Event evt);
  void retire(std::shared_ptr<socket::NoiseSocket> ns);
  void releaseRetired();

  // handshake.cpp
  base::Result<std::shared_ptr<Connection>> doHandshake(const base::Context& ctx,
                                                        const std::shared_ptr<socket::FrameSocket>& fs,
                                                        const keys::KeyPair& ephemeral);
  base::Status checkCertValidity(uint64_t not_before, uint64_t not_after) const;

  // handler.cpp
  void handleFrame(const std::shared_ptr<Connection>& conn, socket::Frame frame);
  void handlerQueueLoop(base::Context ctx, std::shared_ptr<Connection> conn);
  void overflowLoop(std::shared_ptr<Connection> conn);
  void handlerWorker(base::Context ctx, std::shared_ptr<HandlerState> w);
  void runHandler(const base::Context& ctx, const binary::Node& node);
  void handleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleReceipt(const base::Context& ctx, const binary::Node& node);
  void handleCallEvent(const base::Context& ctx, const binary::Node& node);
  void handleChatState(const base::Context& ctx, const binary::Node& node);
  void handlePresence(const base::Context& ctx, const binary::Node& node);
  void handleNotification(const base::Context& ctx, const binary::Node& node);
  void handleConnectSuccess(const base::Context& ctx, const binary::Node& node);
  void handleConnectFailure(const base::Context& ctx, const binary::Node& node);
  void handleStreamError(const base::Context& ctx, const binary::Node& node);
  void handleIQ(const base::Context& ctx, const binary::Node& node);
  void handleIB(const base::Context& ctx, const binary::Node& node);
  void sendAck(const base::Context& ctx, const binary::Node& node);

  // request.cpp
  std::shared_ptr<base::Chan<binary::Node>> waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const std::shared_ptr<base::Chan<binary::Node>>& ch);
  bool receiveResponse(const base::Context& ctx, const binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;

  // ---- Login outcomes, keep-alive, pre-keys and pairing ----
  friend struct LoginTestPeer;
  friend class QRChannel;
  // outcome.cpp
  void postLogin(base::Context ctx);
  void sendUnifiedSession(bool rate_limited);
  std::string getUnifiedSessionID() const;
  bool routeLoginNotification(const base::Context& ctx, const binary::Node& node);
  // keepalive.cpp
  void keepAliveLoop(base::Context ctx, base::Context socket_ctx);
  std::pair<bool, bool> sendKeepAlive(const base::Context& socket_ctx);
  // prekeys.cpp
  base::Result<int> getServerPreKeyCount(const base::Context& ctx);
  void uploadPreKeys(const base::Context& ctx, bool initial);
  base::Result<std::map<types::JID, PreKeyResp>> fetchPreKeys(const base::Context& ctx,
                                                              const std::vector<types::JID>& users);
  std::optional<std::map<types::JID, std::optional<PreKeyBundle>>> fetchPreKeysNoError(
      const base::Context& ctx, const std::vector<types::JID>& users);
  void handlePreKeyCountNotification(const base::Context& ctx, const binary::Node& node);
  // pair.cpp
  void handlePairDevice(const base::Context& ctx, const binary::Node& node);
  void handlePairSuccess(const base::Context& ctx, const binary::Node& node);
  base::Status handlePair(const base::Context& ctx, const std::string& device_identity_bytes, const std::string& req_id,
                          const std::string& business_name, const std::string& platform, const types::JID& jid,
                          const types::JID& lid);
  std::string makeQRData(const std::string& ref) const;
  std::string getQRClientType() const;
  void rotateADVSecret(const base::Context& ctx);
  void sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text);
  void handleCompanionRegRefreshNotification(const base::Context& ctx, const binary::Node& node);
  // pair_code.cpp
  void tryHandleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  base::Status handleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  // pair_passkey.cpp
  void handlePasskeyNotification(const base::Context& ctx, const binary::Node& node);
  base::Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const base::Context& ctx);
  void tryHandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  base::Status handlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);

  std::mutex upload_prekeys_lock_;
  std::atomic<int64_t> last_prekey_upload_{0};   // Unix nanoseconds of the clock, 0 for never
  std::atomic<int64_t> last_unified_session_{0};  // the same
  std::atomic<std::shared_ptr<PhoneLinkingCache>> phone_linking_cache_;
  std::atomic<std::shared_ptr<PasskeyLinkingCache>> passkey_linking_cache_;
  std::atomic<bool> passkey_skip_handoff_ux_{false};

  // Runs f unless the client is being destroyed; callbacks from the socket's threads
  // go through here so none touches a client that is gone.
  template <class F>
  void guarded(F&& f);

  std::shared_ptr<store::Device> store_;
  ClientOptions opts_;
  std::shared_ptr<corvimbel::Clock> clock_;
  log::LoggerPtr log_, recv_log_, send_log_;

  mutable std::shared_mutex socket_lock_;  // guards socket_, conn_ and serialises connect and disconnect
  std::shared_ptr<socket::NoiseSocket> socket_;
  std::shared_ptr<Connection> conn_;
  Signal socket_wait_;  // raised and replaced when a login completes
  std::optional<base::Context> handler_queue_wait_;

  std::atomic<bool> is_logged_in_{false};
  std::atomic<bool> paired_{false};
  Signal expected_disconnect_;
  std::atomic<bool> force_auto_reconnect_{false};
  std::atomic<int64_t> last_successful_connect_{0};  // Unix nanoseconds, 0 for never
  std::atomic<int> auto_reconnect_errors_{0};
  std::atomic<int64_t> server_time_offset_{0};  // nanoseconds

  std::mutex response_waiters_lock_;
  std::map<std::string, std::shared_ptr<base::Chan<binary::Node>>> response_waiters_;
  std::string unique_id_;
  std::atomic<uint64_t> id_counter_{0};

  std::map<std::string, NodeHandler> node_handlers_;

  struct WrappedHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  mutable std::shared_mutex event_handlers_lock_;
  std::vector<WrappedHandler> event_handlers_;

  base::CancelFunc cancel_background_;
  std::shared_ptr<struct AliveGuard> alive_;
  std::mutex retired_mu_;
  std::vector<std::shared_ptr<socket::NoiseSocket>> retired_;
  TaskGroup tasks_;
};

// Whether a connect error is worth another attempt: network failures, the dial
// error, an upgrade answered 408 or 500 to 504, the handshake time-out and a closed
// frame socket.
bool IsRetryableConnectError(const base::Error& err);

}  // namespace corvimbel
