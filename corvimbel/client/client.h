// Client: one linked device's connection to WhatsApp. It dials the WebSocket, runs
// the Noise XX login with the server certificate check, turns incoming frames into
// nodes for the request layer and the node handlers, reconnects after drops, and
// reports what it notices to the application's event handlers.
//
// This is the header applications and the service's session adapter include: the
// options, connect and disconnect, pairing, sending, events and queries. The client's
// own parts keep their types and state in headers beside the files that implement
// them (connect.h, pair.h, group.h, send.h, receive.h, appstate_sync.h, retry.h,
// privacytoken.h, usync.h, decrypt.h, msgsecret.h, media.h); the class below only
// names those records.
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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/errors.h"
#include "corvimbel/client/tasks.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/events/event.h"
#include "corvimbel/types/events/message.h"
#include "corvimbel/types/group.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"
#include "corvimbel/types/message.h"
#include "corvimbel/util/keys/keys.h"
#include "corvimbel/util/log/log.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace google::protobuf {
class Message;
}
namespace corvimbel::socket {
class NoiseSocket;
}
namespace WAWebProtobufsE2E {
class Message;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace WAWebProtobufsE2E
// Protocol messages and history sync
namespace WAWebProtobufsE2E {
class ProtocolMessage;
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsHistorySync {
class GlobalSettings;
}  // namespace WAWebProtobufsHistorySync
namespace WACommon {
class MessageKey;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport
namespace WAWebProtobufsServerSync {
class ExternalBlobReference;
}  // namespace WAWebProtobufsServerSync
namespace corvimbel::appstate {
class Processor;
struct PatchList;
struct Mutation;
struct HashState;
}  // namespace corvimbel::appstate
namespace corvimbel::types {
struct PrivacySettings;
}  // namespace corvimbel::types
namespace corvimbel::events {
struct PrivacySettings;
struct GroupInfo;
}  // namespace corvimbel::events

namespace corvimbel {

using namespace std::chrono_literals;

// ---- Sending and media ----
// Options of one SendMessage call.
struct SendOptions {
  std::string MessageID;      // empty: a fresh id from GenerateMessageID
  types::JID InlineBot;       // a bot invoked inline in a one-to-one chat; empty server: none
  bool PeerCategory = false;  // a peer message to the own devices; allows a device part
  base::Duration AckTimeout{};  // 0: 75 s; negative: no limit
  std::string NewsletterMediaID;
  std::optional<types::MsgMetaInfo> MetaInfo;
  std::optional<std::vector<binary::Node>> ExtraNodes;
  bool CheckGroupPermission = false;
};

// How long each step of a send took; zero for steps not taken.
struct SendTimings {
  base::Duration LIDLookup{}, LockWait{}, Marshal{}, Participants{}, Devices{}, GroupEncrypt{}, DeviceEncrypt{},
      NodeSend{}, AckWait{}, Retry{};
};

// The result of SendMessage, also returned beside an error.
struct SendOutcome {
  base::Time AckTime{};
  std::string MessageID;
  int64_t ServerMessageID = 0;
  SendTimings Timings;
  types::JID SenderJID;
  types::JID DestinationJID;
};

// The server refused a stanza ("server returned error <code>"): the code and the
// outcome filled from its answer, reached with err.As<ServerSendError>().
struct ServerSendError {
  int64_t Code = 0;
  SendOutcome Outcome;
};
// The ids of Messenger mode: Unix milliseconds shifted left by 22 bits over 22 random bits.
int64_t GenerateFacebookMessageID(const Clock& clock);
int64_t GenerateFacebookMessageID();

// The kind of a medium, which is also the HKDF info text of its keys.
using MediaType = std::string;
inline const MediaType MediaImage = "WhatsApp Image Keys";
inline const MediaType MediaAudio = "WhatsApp Audio Keys";
inline const MediaType MediaVideo = "WhatsApp Video Keys";
inline const MediaType MediaDocument = "WhatsApp Document Keys";
inline const MediaType MediaHistory = "WhatsApp History Keys";
inline const MediaType MediaAppState = "WhatsApp App State Keys";
inline const MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// What an upload leaves for the message that refers to the medium.
struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  std::string MediaKey;       // 32 bytes
  std::string FileEncSHA256;  // 32 bytes
  std::string FileSHA256;     // 32 bytes
  uint64_t FileLength = 0;
  std::string StreamingSidecar;
};

// Media download: a media host's answer other than 200. Two of them count as the
// same error when their status codes are equal (IsDownloadHTTPError).
struct DownloadHTTPError {
  int StatusCode = 0;
  std::string RetryAfter;  // the answer's "Retry-After" header, "" when absent
};
bool IsDownloadHTTPError(const base::Error& err, int status);
// A message whose type carries no known media ("unknown media type").
extern const base::Error ErrUnknownMediaType;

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
  // groups: what precedes the code of a group's invite link.
  std::string GroupInviteLinkBase = "https://chat.whatsapp.com/";
  // User queries: the time limit of user and device queries; 0 keeps the request
  // layer's 75 s.
  base::Duration UserQueryTimeout{};
  // App-state sync: the most exchanges one fetch of a collection makes while the
  // server keeps announcing more patches.
  int MaxAppStatePasses = 1000;
  // Media transfers: the connect time-out of a media host, and the low-speed limit
  // that ends a transfer stalled below MediaLowSpeedLimit bytes per second for
  // MediaLowSpeedTime, so a host that accepts and then hangs cannot hold a send until
  // the caller's deadline. Hosts are verified against TrustedCertificates when set.
  base::Duration MediaConnectTimeout = 20s;
  int64_t MediaLowSpeedLimit = 1024;
  std::chrono::seconds MediaLowSpeedTime = 30s;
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

// media connection (media.h)
struct MediaConn;
struct ClientTestPeer;
// Login outcomes and pairing
struct LoginTestPeer;
struct QRChannelItem;
struct PreKeyBundle;
struct PreKeyResp;
struct PhoneLinkingCache;
struct PasskeyLinkingCache;
// Reaches the group cache and the group queries in tests.
struct GroupTestPeer;
// User queries and device lists: the test seam's friend.
struct UsyncTestPeer;
// sending
struct StanzaExtras;
struct SendTestPeer;
// groups (group.h)
struct groupMetaCache;
using GroupMetaPtr = std::shared_ptr<const groupMetaCache>;
struct GroupNotification;

// User queries: the optional extra argument of a user-sync query.
struct BotPersona {
  types::JID BotJID;  // only its user part is compared
  std::string PersonaID;
};
struct UsyncOptions {
  std::vector<BotPersona> BotPersonas;
  bool WithPrivacyTokens = false;  // attach each user's stored trusted-contact token
};

// Push names: one entry of the push-name list that history sync carries.
struct HistoricalPushName {
  std::string ID;  // the user's address as text
  std::string Pushname;
};

// The server gave no definite answer about a number (an empty list, no entry for it,
// an entry without its contact type, or an error entry): ask again later. Only an
// explicit "out" means the number is not on WhatsApp.
extern const base::Error ErrNoDefiniteAnswer;
struct AccountTestPeer;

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
  bool IsLoggedIn() const;
  // How many frames the server has sent this client, over all its connections: a
  // count that moves shows that the server answers, whatever the frame was.
  uint64_t FramesReceived() const { return frames_received_.load(std::memory_order_relaxed); }
  bool WaitForConnection(base::Duration timeout);
  void Disconnect();
  void ResetConnection();
  base::Status Logout(const base::Context& ctx);

  // Time of the last login success, and reconnect attempts since then.
  base::Time LastSuccessfulConnect() const;
  int AutoReconnectErrors() const;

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
  // Server time minus local time, from the last login or pairing.
  base::Duration ServerTimeOffset() const;
  // ---- User queries, device lists and names ----
  // Whether phone numbers ("+" and digits) are on WhatsApp, in the server's order.
  // A number the server gives no definite answer for fails the call with
  // ErrNoDefiniteAnswer; answers already read are left in *answered when given,
  // also when the call fails.
  base::Result<std::vector<types::IsOnWhatsAppResponse>> IsOnWhatsApp(
      const base::Context& ctx, const std::vector<std::string>& phones,
      std::vector<types::IsOnWhatsAppResponse>* answered = nullptr);
  // Business name, status, picture, devices and LID of each user asked about.
  base::Result<std::unordered_map<types::JID, types::UserInfo>> GetUserInfo(const base::Context& ctx,
                                                                           const std::vector<types::JID>& jids);
  // Every device of the users, from the device cache where it holds them.
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx, const std::vector<types::JID>& jids);
  // Stores the pair when one is a LID and the other a phone-number address, in
  // either order; a failure is logged.
  void StoreLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second);
  // The own account's device list from an account-sync notification.
  void handleOwnDevicesNotification(const base::Context& ctx, const types::JID& from, const binary::Node& devices);
  // Names from incoming messages and history.
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names);
  // The trusted-contact token look-up of user queries: the stored token of a user, or
  // none when no usable one is stored. Unset, the client's own store look-up is used.
  std::function<base::Result<std::optional<std::string>>(const base::Context&, const types::JID&)> TCTokenLookup;

  // The certificate check of the handshake (exposed for tests of its texts).
  base::Status VerifyServerCert(std::span<const uint8_t> cert_bytes, std::span<const uint8_t> static_key) const;

  // ---- App-state sync, privacy settings and account notifications ----
  // Brings one app-state collection up to date and dispatches its events.
  base::Status FetchAppState(const base::Context& ctx, const std::string& name, bool full_sync,
                             bool only_if_not_synced);
  // The account's privacy settings, from the cache unless ignore_cache or none is cached.
  base::Result<types::PrivacySettings> TryFetchPrivacySettings(const base::Context& ctx, bool ignore_cache);
  // Also report every mutation of a full sync as events.
  bool EmitAppStateEventsOnFullSync = false;
  // Log each app-state mutation at debug level instead of trace.
  bool AppStateDebugLogs = false;
  // Operations of other parts of the client that app-state sync and the account
  // notifications call. The parts that own them fill these in; tests set their own.
  struct AccountHooks {
    // Sends a message to the account's own devices (its primary phone).
    std::function<base::Status(const base::Context&, const WAWebProtobufsE2E::Message&)> SendToOwnDevices;
    // Downloads and decrypts an app-state blob (a snapshot or a patch's mutations).
    std::function<base::Result<std::string>(const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference&)>
        DownloadAppStateBlob;
    // Tops the one-time pre-keys on the server up (the non-first upload).
    std::function<void(const base::Context&)> UploadPreKeys;
  };
  AccountHooks Hooks;

  // ---- Sending and media ----
  // Sends an end-to-end message to a person, group, status broadcast, newsletter or
  // (PeerCategory) the own devices, and waits for the server's acknowledgement.
  base::Result<SendOutcome> SendMessage(const base::Context& ctx, const types::JID& to,
                                        const WAWebProtobufsE2E::Message& message, std::optional<SendOptions> opts = {});
  // A message to the own primary phone.
  base::Result<SendOutcome> SendPeerMessage(const base::Context& ctx, const WAWebProtobufsE2E::Message& message);
  // "3EB0" and 18 upper-case hex digits (a decimal number in Messenger mode).
  std::string GenerateMessageID();
  // The key of a message in a chat; from_me unless the sender is another account.
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                                const std::string& id) const;
  // The request to the own phone to resend a message this device could not decrypt.
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;
  // Encrypts the plaintext with a fresh media key and uploads it to a media host.
  base::Result<UploadResponse> Upload(const base::Context& ctx, std::string_view plaintext, const MediaType& type);
  base::Status DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                           const std::string& handle, std::string_view enc_sha256);
  // ---- Group, broadcast, newsletter and peer sending ----
  // Who may see the account's status updates; the default entry comes first. Without
  // lists on the server: one default entry of type "contacts".
  base::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const base::Context& ctx);
  // Media download: fetches, checks and decrypts the medium a message points to (any
  // message with directPath, fileEncSHA256, fileSHA256 and mediaKey fields).
  base::Result<std::string> Download(const base::Context& ctx, const google::protobuf::Message& msg);
  // The same from the parts; empty texts stand for absent values.
  base::Result<std::string> DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                  std::string_view enc_sha256, bool missing_hash_ok,
                                                  std::string_view file_sha256, std::string_view media_key,
                                                  const MediaType& type, std::string mms_type);

  // ---- Message building blocks and Signal decryption ----
  // Accept a contact's changed identity key found while decrypting a pre-key message.
  bool AutoTrustIdentity = true;
  // Keep each decrypted plaintext under a hash of its ciphertext, so a redelivered
  // stanza is not decrypted twice.
  bool EnableDecryptedEventBuffer = false;
  bool SendReportingTokens = false;
  // Keep every sent plaintext in the session database for retry receipts as well.
  bool UseRetryMessageStore = false;

  // Confirms a protocol message of the own account ("hist_sync" or "peer_msg"); an
  // empty id sends nothing.
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id, types::ReceiptType type);

  // One sent message as the retry answer needs it again; one of the two is set.
  struct RecentMessage {
    std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
    std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
    bool IsEmpty() const { return !wa && !fb; }
  };
  static constexpr size_t RecentMessagesSize = 256;

  // ---- Protocol messages, history sync and v3 payloads ----
  // History blobs are left to the application (DownloadHistorySync) instead of being
  // fetched by the client; with the second switch their receipt is not sent either.
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  // The most bytes one history blob may inflate to; a bigger one is dropped with an
  // error naming this limit. Raise it if an account's history is really that large.
  size_t MaxHistorySyncSize = size_t{512} << 20;
  // Fetches (or takes inline), inflates and parses the history blob that a
  // notification announces, and stores what the protocol needs of it: before
  // returning when store_synchronously is set, else on the client's history storage
  // task, one blob after another in the order they came.
  base::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const base::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notification,
      bool store_synchronously);
  // A stored web message as a message event; an empty chat takes the key's.
  base::Result<events::Message> ParseWebMessage(const types::JID& chat,
                                                const WAWebProtobufsWeb::WebMessageInfo& web_msg);

  // ---- Retries ----
  // Ask the own phone for a message this device could not decrypt, when the sender
  // has not resent it within PhoneRerequestDelay of the first retry receipt.
  bool AutomaticMessageRerequestFromPhone = false;
  static constexpr base::Duration PhoneRerequestDelay = 5s;
  // The message to resend when the recent-message ring no longer holds it: (the device
  // that asked, the chat, the message id); none when unknown. Unset: always none.
  std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(const types::JID&, const types::JID&,
                                                                  const std::string&)>
      GetMessageForRetry;
  // Asked before a retry answer goes out (receipt, message id, retry count, the message
  // when it is a WhatsApp one); false cancels the answer.
  std::function<bool(const events::Receipt&, const std::string&, int, const WAWebProtobufsE2E::Message*)>
      PreRetryCallback;
  // A device stops getting answers for a message after this many retry receipts.
  static constexpr int MaxIncomingRetries = 9;
  // This device stops asking for a message after this many retry receipts.
  static constexpr int MaxRetryReceipts = 4;

 private:
  // The helpers of each concern, by the files that implement them, then the state.
  friend struct ClientTestPeer;
  friend struct GroupTestPeer;
  friend struct UsyncTestPeer;
  friend struct AccountTestPeer;  // the app-state and account notification tests
  struct Connection;
  struct HandlerState;
  struct HandlerWait;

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
  // The steps of the queue loop: a worker for the handlers, the watchdog of one slow
  // handler (called with the wait's lock held), and the stream errors left at the end.
  enum class HandlerWatchEnd;
  std::shared_ptr<HandlerState> startHandlerWorker(const base::Context& ctx, const std::shared_ptr<Connection>& conn,
                                                   const std::shared_ptr<HandlerWait>& wait,
                                                   std::optional<binary::Node> first);
  HandlerWatchEnd watchSlowHandler(std::unique_lock<std::mutex>& lk, const std::shared_ptr<HandlerWait>& wait,
                                   HandlerState& worker);
  void handleLeftStreamErrors(const base::Context& ctx, Connection& conn, std::vector<binary::Node> left);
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

  // notification dispatch (notification.cpp, deferredack.cpp)
  // Sends or withholds the ack of a handled stanza; the flag says an event handler failed.
  using AckFunc = std::function<void(bool cancelled)>;
  AckFunc maybeDeferredAck(const base::Context& ctx, const binary::Node& node);
  // True when an event handler reported failure.
  bool handleGroupNotification(const base::Context& ctx, const binary::Node& node);
  void handleCompanionRegRefreshNotification(const base::Context& ctx, const binary::Node& node);
  void rotateADVSecret(const base::Context& ctx);

  // media retries, passkey and code pairing (mediaretry.cpp, pair_passkey.cpp, pair_code.cpp)
  void handleMediaRetryNotification(const base::Context& ctx, const binary::Node& node);
  void tryHandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  void tryHandleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  void handlePasskeyNotification(const base::Context& ctx, const binary::Node& node);

  // newsletters and mex (newsletter.cpp)
  void handleNewsletterNotification(const base::Context& ctx, const binary::Node& node);
  void handleMexNotification(const base::Context& ctx, const binary::Node& node);

  // groups (group.cpp, group_notification.cpp)
  base::Result<binary::Node> sendGroupIQ(const base::Context& ctx, const std::string& iq_type, const types::JID& to,
                                         binary::Node content);
  base::Result<types::GroupInfo> getGroupInfo(const base::Context& ctx, const types::JID& jid, bool lock);
  base::Result<GroupMetaPtr> getCachedGroupData(const base::Context& ctx, const types::JID& jid);
  // Drops a group's entry, so that the next send asks the server again.
  void dropCachedGroupData(const types::JID& jid);
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> cacheGroupInfo(
      const types::GroupInfo& info, bool lock);
  base::Result<types::GroupInfo> parseGroupNode(const binary::Node& node);
  void updateGroupParticipantCache(const events::GroupInfo& evt);
  base::Result<GroupNotification> parseGroupNotification(const binary::Node& node);
  base::Result<GroupNotification> parseGroupCreate(const binary::Node& node, const binary::Node& create);
  base::Result<GroupNotification> parseGroupChange(const binary::Node& node);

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
  void sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text);
  // pair_code.cpp (tryHandleCodePairNotification is declared with the dispatch table)
  base::Status handleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  // pair_passkey.cpp (handlePasskeyNotification, tryHandlePasskeyContinuationNotification: with the table)
  base::Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const base::Context& ctx);
  base::Status handlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);

  // usync.cpp, devicecache.cpp, devicenotification.cpp: user queries and device lists
  struct DeviceCacheEntry {
    std::vector<types::JID> devices;
    std::string dhash;
  };
  base::Result<binary::Node> usync(const base::Context& ctx, const std::vector<types::JID>& jids,
                                   const std::string& mode, const std::string& context,
                                   std::vector<binary::Node> query, const std::vector<UsyncOptions>& options = {});
  base::Result<binary::Node> sendUserQuery(const base::Context& ctx, IqRequest query);
  base::Result<std::vector<types::JID>> getFBIDDevices(const base::Context& ctx, const std::vector<types::JID>& jids);
  base::Result<binary::Node> getFBIDDevicesInternal(const base::Context& ctx, const std::vector<types::JID>& jids);
  void handleDeviceNotification(const base::Context& ctx, const binary::Node& node);
  void handleFBDeviceNotification(const base::Context& ctx, const binary::Node& node);

  // Runs f unless the client is being destroyed; callbacks from the socket's threads
  // go through here so none touches a client that is gone.
  template <class F>
  void guarded(F&& f);

  // appstate_sync.cpp
  // Fills evts with what the fetch applied (also when a later pass failed) and
  // sync_error with the failure to report; both are dispatched outside the lock.
  base::Status fetchAppState(const base::Context& ctx, const std::string& name, bool full_sync,
                             bool only_if_not_synced, std::vector<Event>& evts, std::optional<Event>& sync_error);
  base::Result<appstate::PatchList> fetchAppStatePatches(const base::Context& ctx, const std::string& name,
                                                         uint64_t from_version, bool snapshot);
  base::Result<appstate::HashState> applyAppStatePatches(const base::Context& ctx, const std::string& name,
                                                         const appstate::HashState& state,
                                                         const appstate::PatchList& patches, bool full_sync,
                                                         std::vector<Event>* evts, std::optional<Event>& sync_error);
  void requestMissingAppStateKeys(const base::Context& ctx, const appstate::PatchList& patches);
  // True when the request was sent.
  bool requestAppStateKeys(const base::Context& ctx, const std::vector<std::string>& raw_key_ids);
  // False only when an event handler reported failure.
  bool handleAppStateRecovery(
      const base::Context& ctx, const std::string& stanza_id,
      const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
          results);
  // appstate_events.cpp
  base::Status collectEventsToDispatch(const base::Context& ctx, const std::string& name,
                                       const std::vector<appstate::Mutation>& mutations, bool full_sync,
                                       std::vector<Event>* events);
  std::optional<Event> dispatchAppState(const base::Context& ctx, const std::string& name,
                                        const appstate::Mutation& mutation, bool full_sync);
  void storeWASARootSecrets(const base::Context& ctx, const appstate::Mutation& mutation);
  // encrypt_notification.cpp
  void handleEncryptNotification(const base::Context& ctx, const binary::Node& node);
  bool handleAppStateNotification(const base::Context& ctx, const binary::Node& node);
  // presence.cpp (chat state and presence are the node handlers above)
  events::PrivacySettings parsePrivacySettings(const binary::Node& privacy, types::PrivacySettings& settings);
  void handlePrivacySettingsNotification(const base::Context& ctx, const binary::Node& privacy);
  // account_notification.cpp
  void handleAccountSyncNotification(const base::Context& ctx, const binary::Node& node);
  void handleBlocklist(const base::Context& ctx, const binary::Node& node);
  void handlePictureNotification(const base::Context& ctx, const binary::Node& node);
  void handlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node);
  void handleStatusNotification(const base::Context& ctx, const binary::Node& node);

  // ---- Message building blocks and Signal decryption (msgstanza, ack, decrypt, ring,
  // privacy tokens, message secrets, reporting tokens) ----
  friend struct MessageTestPeer;
  // msgstanza.cpp
  base::Result<binary::Node> makeDeviceIdentityNode() const;
  // ack.cpp
  void sendAck(const base::Context& ctx, const binary::Node& node, int code = 0);
  void sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // The acknowledgement to run after the event handlers (cancelled when the flag is true).
  void backgroundIfAsyncAck(std::function<void()> step);
  // decrypt.cpp
  struct DecryptResult;
  base::Result<DecryptResult> decryptDM(const base::Context& ctx, const binary::Node& child, const types::JID& from,
                                        bool is_prekey, base::Time server_ts);
  base::Result<DecryptResult> decryptGroupMsg(const base::Context& ctx, const binary::Node& child,
                                              const types::JID& from, const types::JID& chat, base::Time server_ts);
  void handleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotl_skdm);
  base::Result<DecryptResult> bufferedDecrypt(const base::Context& ctx, std::string_view ciphertext,
                                              base::Time server_ts,
                                              const std::function<base::Result<std::string>(const base::Context&)>& step,
                                              const std::vector<std::string>& extra_hash_inputs);
  base::Status clearUntrustedIdentity(const base::Context& ctx, const types::JID& device);
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);
  // ring.cpp
  struct recentMessageKey;
  base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb);
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id) const;
  // privacytoken.cpp
  base::Time getTCTokenSenderTS(const types::JID& jid);
  bool validateAndSetTCTokenSenderTS(const types::JID& jid, base::Time ts);
  void setTCTokenSenderTS(const types::JID& jid, base::Time ts);
  void unlockedCleanupTCTokenSenderTSMap();
  types::JID resolveTCTokenStorageLID(const base::Context& ctx, const types::JID& jid);
  base::Result<std::optional<std::string>> ensureTCToken(const base::Context& ctx, const types::JID& jid);
  void deleteExpiredPrivacyTokens();
  void issuePrivacyTokenAndSave(const types::JID& jid, base::Time ts);
  base::Result<binary::Node> issuePrivacyToken(const base::Context& ctx, const types::JID& jid, base::Time ts);
  std::optional<std::string> generateCsToken(const base::Context& ctx, const types::JID& jid);
  base::Status storeNCTSalt(const base::Context& ctx, const std::string& salt);
  base::Status clearNCTSalt(const base::Context& ctx);
  // Runs f as background work that Disconnect cancels and joins, so it never reaches a
  // store that is closed after the client stopped.
  bool goStoreTask(std::function<void(const base::Context&)> f);
  void stopStoreTasks();
  // msgsecret.cpp
  struct messageEncryptedSecret;
  base::Result<std::string> decryptBotMessage(const base::Context& ctx, const std::string& message_secret,
                                              const messageEncryptedSecret& ms, const types::MessageInfo& info,
                                              const std::string& target_id, const types::JID& target_sender);
  base::Result<std::string> encryptWASAMessage(const base::Context& ctx, const std::string& id,
                                               const WAWebProtobufsE2E::Message& msg, const types::JID& to);
  // reportingtoken.cpp
  binary::Node getMessageReportingToken(const std::string& plaintext, const WAWebProtobufsE2E::Message& msg,
                                        const std::string& id, const types::JID& sender, const types::JID& chat) const;

  // sending (send.cpp, senddm.cpp)
  friend struct SendTestPeer;
  struct SentStanza;
  // Writes a prepared message stanza, timing the write: the bytes sent, or the failure
  // as every send path reports it.
  base::Result<binary::Bytes> writeMessageStanza(const base::Context& ctx, const binary::Node& stanza,
                                                 SendTimings& timings);
  struct EncryptedDevices;
  struct PreparedMessage;
  struct EncryptedNode;
  // The steps of SendMessage: the inline bot's part, the recipients, what a retry
  // receipt needs kept, the stanza path of the chat's server, and the acknowledgement.
  struct SendRoute;
  base::Status prepareBotInvocation(const base::Context& ctx, const types::JID& to, const SendOptions& req,
                                    std::shared_ptr<WAWebProtobufsE2E::Message>& msg, StanzaExtras& extras);
  base::Result<SendRoute> resolveRecipients(const base::Context& ctx, const types::JID& to, const types::JID& own_id,
                                            const SendOptions& req, StanzaExtras& extras, SendTimings& timings);
  // The LID a phone number is sent to: stored, or else asked of the server.
  base::Result<types::JID> lidForPhoneNumber(const base::Context& ctx, const types::JID& pn);
  base::Status rememberOutgoing(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                const std::string& id, const std::shared_ptr<WAWebProtobufsE2E::Message>& msg);
  base::Result<SentStanza> sendStanzaByServer(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                              const std::string& id,
                                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg,
                                              const StanzaExtras& extras, SendTimings& timings);
  // The server's answer to the stanza, waiting again on the next connection when the
  // connection dropped first.
  base::Result<binary::Node> awaitSendAck(const base::Context& ctx, const std::string& id, base::Duration ack_timeout,
                                          const std::shared_ptr<base::Chan<binary::Node>>& waiter,
                                          const binary::Bytes& sent_data, SendTimings& timings);
  base::Result<SendOutcome> readSendAck(const binary::Node& resp, const SentStanza& sent, const types::JID& to,
                                        SendOutcome out);
  base::Result<SentStanza> sendDM(const base::Context& ctx, const types::JID& own_id, const types::JID& to,
                                  const std::string& id, const WAWebProtobufsE2E::Message& message,
                                  SendTimings& timings, const StanzaExtras& extras);
  base::Result<PreparedMessage> prepareMessageNode(const base::Context& ctx, const types::JID& to,
                                                   const std::string& id, const WAWebProtobufsE2E::Message& message,
                                                   const std::vector<types::JID>& participants,
                                                   const std::string& plaintext,
                                                   const std::optional<std::string>& own_plaintext,
                                                   SendTimings& timings, const StanzaExtras& extras);
  // Takes the Signal lock itself, after the pre-key bundles are fetched; callers must
  // not hold it.
  base::Result<EncryptedDevices> encryptMessageForDevices(const base::Context& ctx,
                                                          const std::vector<types::JID>& devices,
                                                          const std::string& id, const binary::Attrs& enc_attrs,
                                                          const std::string& plaintext,
                                                          const std::optional<std::string>& own_plaintext);
  // Both run under the Signal lock with the sessions of the fan-out in sctx.
  base::Result<EncryptedNode> encryptMessageForDeviceAndWrap(const store::SignalContext& sctx,
                                                             const std::string& plaintext,
                                                             const std::optional<PreKeyBundle>& bundle,
                                                             const binary::Attrs& enc_attrs,
                                                             const std::map<std::string, bool>* known_sessions,
                                                             const types::JID& wire_identity,
                                                             const types::JID& encryption_identity);
  base::Result<EncryptedNode> encryptMessageForDevice(const store::SignalContext& sctx, const std::string& plaintext,
                                                      const std::optional<PreKeyBundle>& bundle,
                                                      const binary::Attrs& enc_attrs,
                                                      const std::map<std::string, bool>* known_sessions,
                                                      const types::JID& to);
  // Starts the session with `to` from its fetched bundle (prekeys.cpp). With
  // AutoTrustIdentity, an identity that changed is cleared and the bundle tried again.
  base::Status processPreKeyBundle(const store::SignalContext& sctx, const PreKeyBundle& bundle,
                                   const types::JID& to);
  // The other stanza paths SendMessage routes to (group, status broadcast, newsletter,
  // peer); their stanzas are built with the group sending.
  base::Result<SentStanza> sendGroup(const base::Context& ctx, const std::vector<types::JID>& participants,
                                     const std::string& id, const WAWebProtobufsE2E::Message& message,
                                     const types::JID& own_id, const types::JID& to, SendTimings& timings,
                                     const StanzaExtras& extras);
  base::Result<SentStanza> sendNewsletter(const base::Context& ctx, const std::string& id,
                                          const WAWebProtobufsE2E::Message* message, const std::string& media_id,
                                          SendTimings& timings, const types::JID& to);
  base::Result<SentStanza> sendPeerStanza(const base::Context& ctx, const std::string& id,
                                           const WAWebProtobufsE2E::Message& message, SendTimings& timings,
                                           const types::JID& to);
  base::Result<std::vector<types::JID>> getBroadcastListParticipants(const base::Context& ctx, const types::JID& to);
  // Drops the cached list of the recipient (a group's metadata or a user's devices)
  // after the server reported a different participant hash.
  void dropCachedParticipants(const types::JID& to);

  // ---- Group, broadcast, newsletter and peer sending (sendgroup.cpp) ----
  friend struct GroupSendTestPeer;
  struct GroupCiphertext;
  base::Result<GroupCiphertext> encryptForGroup(const base::Context& ctx, const std::string& id,
                                                const types::JID& chat, const std::string& plaintext);
  // Adds "phash", the "skmsg" child and (when reporting tokens are on) the token child.
  void finishGroupStanza(binary::Node& node, const std::string& phash, const std::string& skmsg,
                         const WAWebProtobufsE2E::Message& msg, const std::string& plaintext, const std::string& id,
                         const types::JID& own, const types::JID& chat) const;
  base::Result<binary::Node> newsletterNode(const std::string& id, const WAWebProtobufsE2E::Message* msg,
                                            const std::string& media_id, SendTimings& timings,
                                            const types::JID& to) const;
  base::Result<binary::Node> preparePeerMessageNode(const base::Context& ctx, const types::JID& to,
                                                    const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                    SendTimings& timings);
  base::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const base::Context& ctx);

  // ---- Media connection, upload and download (mediaconn.cpp, upload.cpp) ----
  friend struct MediaTestPeer;
  base::Result<MediaConn> refreshMediaConn(const base::Context& ctx, bool force);
  base::Result<MediaConn> queryMediaConn(const base::Context& ctx);
  base::Status rawUpload(const base::Context& ctx, std::string_view body, uint64_t length,
                         std::string_view enc_sha256, const MediaType& type, bool newsletter, UploadResponse& resp);
  // One request to a media host with the client's media HTTP settings: the status
  // and the body of the answer. A 401 or 403 fetches the media connection anew and
  // tries once more with its auth and host.
  base::Result<std::pair<int, std::string>> doMediaRequest(
      const base::Context& ctx, const std::string& method,
      const std::function<base::Result<std::string>(const MediaConn&)>& make_url, std::string_view body,
      std::vector<std::pair<std::string, std::string>> extra_headers);
  base::Result<std::string> downloadAndDecrypt(const base::Context& ctx, const std::string& url,
                                               std::string_view media_key, const MediaType& type,
                                               std::string_view enc_sha256, std::string_view file_sha256);
  // The body, split into ciphertext and MAC when the encrypted-body hash is given.
  base::Result<std::pair<std::string, std::string>> downloadPossiblyEncryptedMediaWithRetries(
      const base::Context& ctx, const std::string& url, std::string_view enc_sha256);
  base::Result<std::string> downloadMedia(const base::Context& ctx, const std::string& url);

  // ---- Incoming receipts and the message source (msgsource.cpp, receipt.cpp, retryreceipt.cpp) ----
  friend struct ReceiptTestPeer;
  // Who sent a stanza and where; participant_required makes "participant" required in
  // groups and broadcast lists (messages need it, receipts and chat states do not).
  base::Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool participant_required) const;
  struct ParsedReceipt;
  base::Result<ParsedReceipt> parseReceipt(const binary::Node& node) const;
  // One Receipt event per reader of one "participants" node; true when a handler failed.
  bool handleGroupedReceipt(events::Receipt receipt, const binary::Node& participants);
  // Answers a device that could not decrypt one of our messages.
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

  // ---- Incoming messages (message.cpp): the message entry, decryption and its answers ----
  // The entry points are handleEncryptedMessage and handleUnencryptedMessage above.
  // The info of a message stanza; fails on the addressing or a required attribute.
  base::Result<types::MessageInfo> parseMessageInfo(const binary::Node& node) const;
  // The fields read so far and the attribute errors (empty when none).
  std::pair<types::MsgBotInfo, base::Error> parseMsgBotInfo(const binary::Node& node) const;
  std::pair<types::MsgMetaInfo, base::Error> parseMsgMetaInfo(const binary::Node& node) const;
  // Stores the sender's push name and verified business name in tasks of their own.
  void learnSenderNames(const base::Context& ctx, const types::MessageInfo& info);
  // A newsletter's plaintext message, acknowledged around its event.
  void handleNewsletterPlaintext(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // True only when an event handler reported failure.
  bool handlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // Decrypts every enc child and answers the stanza once; info.SenderAlt may be set
  // to the sender's LID on the way.
  void decryptMessages(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node);
  void decryptMessagesGuarded(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node);
  base::Result<DecryptResult> decryptBotPayload(const base::Context& ctx, const types::MessageInfo& info,
                                                const binary::Node& child);
  void answerDecryptFailure(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node,
                            const binary::Node& child, const std::string& enc_type, bool pairwise_seen,
                            const base::Error& err);
  void clearBufferedPlaintext(const base::Context& ctx, const types::MessageInfo& info,
                              const std::array<uint8_t, 32>& hash);

  // ---- Protocol messages, history sync and v3 payloads (protomsg.cpp, history.cpp, armadillo.cpp) ----
  // One decrypted version-2 message: its protocol parts, then the message event; true
  // when an event handler reported failure.
  bool handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> message, int retry_count);
  // Keeps the message secret a message carries (also for newsletter plaintexts).
  void storeMessageSecret(const base::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& message);
  struct ArmadilloOutcome;
  ArmadilloOutcome handleDecryptedArmadillo(const base::Context& ctx, const types::MessageInfo& info,
                                            const std::string& plaintext, int retry_count);

  friend struct ProtoMsgTestPeer;
  // False when an event handler (placeholder resends, app-state recovery) failed.
  bool processProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                            const WAWebProtobufsE2E::Message& message);
  bool handleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                             const WAWebProtobufsE2E::Message& message);
  void storeLIDSyncMessage(const base::Context& ctx, const std::string& payload);
  void handleAppStateSyncKeyShare(const base::Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share);
  bool handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);
  // history.cpp: the one loop task that downloads queued blobs, and the storage steps.
  void startHistorySyncLoop();
  void handleHistorySyncNotificationLoop(const base::Context& ctx);
  void queueHistoryStorage(std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> blob);
  void storeHistorySync(const base::Context& ctx, const WAWebProtobufsHistorySync::HistorySync& blob);
  void storeHistoricalMessageSecrets(const base::Context& ctx, const WAWebProtobufsHistorySync::HistorySync& blob);
  void storeHistoricalPNLIDMappings(const base::Context& ctx, const WAWebProtobufsHistorySync::HistorySync& blob);
  void storeGlobalSettings(const base::Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const base::Context& ctx, const std::string& nonce);
  // Sets the LID migration time of the device record when none is stored yet.
  void storeLIDMigrationTimestamp(const base::Context& ctx, int64_t ts);

  // ---- Retries (retry.cpp, retryreceipt.cpp, mediaretry.cpp) ----
  // Asks the sender of a message this device could not decrypt to encrypt it again;
  // force_identity when a group message failed for lack of the sender key.
  void sendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force_identity);
  // Asks the own phone for a message now, or after the delay unless it is cancelled
  // because the message decrypted after all.
  void immediateRequestMessageFromPhone(const base::Context& ctx, const types::MessageInfo& info);
  void delayedRequestMessageFromPhone(const types::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& message_id);
  void clearDelayedMessageRequests();
  // Answers a retry receipt: finds the message, encrypts it again for the one device
  // that asked and sends it to that device.
  base::Status handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  // The steps of handleRetryReceipt: the request and the message it names, the
  // group's sender key or the device-sent wrapper, the plaintext, the bundle of a
  // session built anew, and the stanza encrypted for the one device.
  struct RetryAnswer;
  base::Result<RetryAnswer> readRetryRequest(const base::Context& ctx, const events::Receipt& receipt,
                                             const binary::Node& node);
  void addRetryContext(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer);
  base::Status serializeForRetry(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer);
  base::Status retrySessionBundle(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                                  RetryAnswer& answer);
  base::Result<EncryptedNode> encryptForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                              const RetryAnswer& answer);
  base::Result<binary::Node> buildRetryStanza(const base::Context& ctx, const events::Receipt& receipt,
                                              const binary::Node& node, const RetryAnswer& answer);
  base::Result<RecentMessage> findMessageForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                                 const std::string& message_id);
  // Whether to fetch fresh pre-keys for the device before answering its retry, and why.
  std::pair<std::string, bool> shouldRecreateSession(const base::Context& ctx, int retry_count, const types::JID& jid);
  // The version-3 (Messenger) ciphertext of a transport for one device.
  base::Result<binary::Node> encryptMessageForDeviceV3(const base::Context& ctx,
                                                       const WAMsgTransport::MessageTransport_Payload& payload,
                                                       const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
                                                       const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
                                                       const std::optional<PreKeyBundle>& bundle,
                                                       const binary::Attrs& enc_attrs, const types::JID& to);

  friend struct RetryTestPeer;

  // ---- State ----
  std::shared_ptr<store::Device> store_;
  ClientOptions opts_;
  std::shared_ptr<corvimbel::Clock> clock_;
  std::atomic<uint64_t> frames_received_{0};
  log::LoggerPtr log_, recv_log_, send_log_;

  // Serialises the changes of this device's Signal state (sessions, sender keys,
  // pre-keys) by decryption and encryption; never held across a network wait.
  std::mutex signal_lock_;
  // User queries and device lists (usync.cpp, devicecache.cpp, devicenotification.cpp).
  std::mutex user_devices_cache_lock_;  // held across the device queries and by the notification handlers
  std::unordered_map<types::JID, DeviceCacheEntry> user_devices_cache_;
  // The request seam of the user queries; tests capture the queries here.
  std::function<base::Result<binary::Node>(const base::Context&, const IqRequest&)> user_query_hook_;

  // The state of each other concern lives in a record declared in the concern's own
  // header, beside the files that implement it, so a reader sees there which file owns
  // a field and this header carries none of it. All are built with the client and
  // dropped only after its destructor has joined every task.
  struct ConnectionState;  // connect.h: connect, handshake, frame handler, requests, events
  std::unique_ptr<ConnectionState> connection_;
  struct PairingState;  // pair.h: login outcomes, pre-key uploads, code and passkey pairing
  std::unique_ptr<PairingState> pairing_;
  struct GroupState;  // group.h: the group metadata cache
  std::unique_ptr<GroupState> groups_;
  struct SendingState;  // send.h: the send lock, the recent-message ring, the media connection
  std::unique_ptr<SendingState> sending_;
  struct ReceivingState;  // receive.h: decrypted-event buffer pruning, history sync
  std::unique_ptr<ReceivingState> receiving_;
  struct AppStateState;  // appstate_sync.h: app-state sync and the privacy settings cache
  std::unique_ptr<AppStateState> app_state_;
  struct TokenState;  // privacytoken.h: privacy-token bookkeeping and the store tasks
  std::unique_ptr<TokenState> tokens_;
  struct RetryState;  // retry.h: retry counters, session re-creation, phone re-requests
  std::unique_ptr<RetryState> retries_;
};

// Whether a connect error is worth another attempt: network failures, the dial
// error, an upgrade answered 408 or 500 to 504, the handshake time-out and a closed
// frame socket.
bool IsRetryableConnectError(const base::Error& err);

}  // namespace corvimbel
