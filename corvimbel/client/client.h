// Client: one linked device's connection to WhatsApp. It dials the WebSocket, runs
// the Noise XX login with the server certificate check, turns incoming frames into
// nodes for the request layer and the node handlers, reconnects after drops, and
// reports what it notices to the application's event handlers.
//
// This is the header applications and the service's session adapter include: connect
// and disconnect, pairing, sending, events and queries. The options a client is made
// with are in options.h, the value types of sending and media in send_types.h. The
// class's private section is client_private.h. The client is made of parts, each a
// type of its own with its own header and state, which the client owns and hands
// only what they need of it (their Deps): the connection (Transport, connect.h), the
// frame handler's queue (HandlerQueue, handler.h), the event handlers
// (EventDispatcher, dispatch.h), keep-alive (KeepAlive, keepalive.h), pairing
// (Pairing, pair.h), the pre-keys (PreKeys, prekeys.h), sending and the answers to
// others' retries (Sender, send.h), media (Media, media.h), receiving (Receiver,
// receive.h), notifications (Notifications, notification.h), this device's own retry
// requests (RetryRequests, retry.h), history sync (HistorySyncer, history.h), groups
// (Groups, group.h), the user queries with the device cache (UserQueries, usync.h)
// and app-state sync (AppStateSync, appstate_sync.h). The privacy tokens' state is a
// record of the class's own (privacytoken.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client_decls.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/errors.h"
#include "corvimbel/client/options.h"
#include "corvimbel/client/send_types.h"
#include "corvimbel/client/tasks.h"
#include "corvimbel/events/event.h"
#include "corvimbel/events/message.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/log/log.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/group.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"
#include "corvimbel/types/user.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace corvimbel {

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

// An event holds one of the records of corvimbel/events.
using Event = events::Event;
using EventHandler = std::function<void(const Event&)>;
// False marks the event as failed and stops the later handlers.
using EventHandlerWithSuccessStatus = std::function<bool(const Event&)>;

// The server gave no definite answer about a number (an empty list, no entry for it,
// an entry without its contact type, or an error entry): ask again later. Only an
// explicit "out" means the number is not on WhatsApp.
extern const base::Error ErrNoDefiniteAnswer;

// What ConnectContext does when its first attempt fails with an error worth another
// attempt (IsRetryableConnectError).
enum class FirstAttemptFailure {
  Report,             // returns the error
  RetryInBackground,  // dispatches Disconnected and keeps trying as after a drop; returns success
};

class Client {
 public:
  // A client over the device, with options fixed for its life. The options' missing
  // clock becomes the system clock, the missing logger one that discards everything,
  // and the missing hooks the client's own operations.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, ClientOptions opts = {});
  // Disconnects and joins every task the client started.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<store::Device>& Store() const { return store_; }
  const log::LoggerPtr& Log() const { return log_; }
  const ClientOptions& Options() const { return opts_; }
  // The context of background work. It never ends while the client lives; the client
  // ends it when it is destroyed.
  const base::Context& BackgroundContext() const { return background_ctx_; }

  // ---- Connection ----
  base::Status ConnectContext(const base::Context& ctx, FirstAttemptFailure on_failure = FirstAttemptFailure::Report);
  base::Status Connect() { return ConnectContext(background_ctx_); }
  bool IsConnected() const;
  bool IsLoggedIn() const;
  // How many frames the server has sent this client, over all its connections: a
  // count that moves shows that the server answers, whatever the frame was.
  uint64_t FramesReceived() const;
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

  // ---- Requests ----
  base::Result<binary::Node> SendIQ(const base::Context& ctx, IqRequest query);

  // ---- Login outcomes, keep-alive, pre-keys and pairing ----
  // Tells the server whether this connection takes no offline delivery (passive) or is active.
  base::Status SetPassive(const base::Context& ctx, bool passive);
  // Raised after every successful pre-key upload.
  const Signal& PreKeysUploaded() const { return pre_keys_uploaded_; }
  // The pairing items of one attempt (QR codes, then a final status). Only before
  // connecting a device that has no ID.
  base::Result<std::shared_ptr<base::Chan<QRChannelItem>>> GetQRChannel(const base::Context& ctx);
  // Sends the encrypted pairing request of a passkey pairing whose code was confirmed.
  base::Status SendPasskeyConfirmation(const base::Context& ctx);

  // ---- User queries and device lists ----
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

  // ---- App-state sync and privacy settings ----
  // Brings one app-state collection up to date and dispatches its events.
  base::Status FetchAppState(const base::Context& ctx, const std::string& name, bool full_sync,
                             bool only_if_not_synced);
  // The account's privacy settings, from the cache unless ignore_cache or none is cached.
  base::Result<types::PrivacySettings> TryFetchPrivacySettings(const base::Context& ctx, bool ignore_cache);

  // ---- Sending and media ----
  // Sends an end-to-end message to a person, group, status broadcast, newsletter or
  // (PeerCategory) the own devices, and waits for the server's acknowledgement.
  base::Result<SendOutcome> SendMessage(const base::Context& ctx, const types::JID& to,
                                        const WAWebProtobufsE2E::Message& message,
                                        std::optional<SendOptions> opts = {});
  // A message to the own primary phone.
  base::Result<SendOutcome> SendPeerMessage(const base::Context& ctx, const WAWebProtobufsE2E::Message& message);
  // "3EB0" and 18 upper-case hex digits (a decimal number in Messenger mode).
  std::string GenerateMessageID();
  // The key of a message in a chat; from_me unless the sender is another account.
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) const;
  // The request to the own phone to resend a message this device could not decrypt.
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;
  // Who may see the account's status updates; the default entry comes first. Without
  // lists on the server: one default entry of type "contacts".
  base::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const base::Context& ctx);
  // Encrypts the plaintext with a fresh media key and uploads it to a media host.
  base::Result<UploadResponse> Upload(const base::Context& ctx, std::string_view plaintext, const MediaType& type);
  base::Status DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                           const std::string& handle, std::string_view enc_sha256);
  // Media download: fetches, checks and decrypts the medium a message points to (any
  // message with directPath, fileEncSHA256, fileSHA256 and mediaKey fields).
  base::Result<std::string> Download(const base::Context& ctx, const google::protobuf::Message& msg);
  // The same from the parts; empty texts stand for absent values.
  base::Result<std::string> DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                  std::string_view enc_sha256, bool missing_hash_ok,
                                                  std::string_view file_sha256, std::string_view media_key,
                                                  const MediaType& type, std::string mms_type);

  // ---- History sync ----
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
  // How long a message that could not be decrypted waits for the sender's resend
  // before the own phone is asked for it (ClientOptions::AutomaticMessageRerequestFromPhone).
  static constexpr base::Duration PhoneRerequestDelay = 5s;
  // A device stops getting answers for a message after this many retry receipts.
  static constexpr int MaxIncomingRetries = 9;
  // This device stops asking for a message after this many retry receipts.
  static constexpr int MaxRetryReceipts = 4;

 private:
#include "corvimbel/client/client_private.h"
};

// Whether a connect error is worth another attempt: network failures, the dial
// error, an upgrade answered 408 or 500 to 504, the handshake time-out and a closed
// frame socket.
bool IsRetryableConnectError(const base::Error& err);

}  // namespace corvimbel
