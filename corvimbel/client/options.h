// The options of a client, fixed when it is made: where the other side is, what the
// client cannot know by itself, the switches of its behaviour, and the hooks that the
// application and tests point elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/events/message.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/log/log.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/types/jid.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace WAWebProtobufsE2E {
class Message;
}
namespace WAWebProtobufsServerSync {
class ExternalBlobReference;
}

namespace corvimbel {

using namespace std::chrono_literals;

struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// Operations of other parts of the client that app-state sync and the account
// notifications call; tests set their own.
struct AccountHooks {
  // Sends a message to the account's own devices (its primary phone).
  std::function<base::Status(const base::Context&, const WAWebProtobufsE2E::Message&)> SendToOwnDevices;
  // Downloads and decrypts an app-state blob (a snapshot or a patch's mutations).
  std::function<base::Result<std::string>(const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference&)>
      DownloadAppStateBlob;
  // Tops the one-time pre-keys on the server up (the non-first upload).
  std::function<void(const base::Context&)> UploadPreKeys;
};

// Everything about the other side that the client cannot know by itself, the switches
// of its behaviour, and the hooks that the application and tests point elsewhere. The
// client keeps its own copy from NewClient on; the production values come from the
// service's configuration.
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

  // ---- Connection ----
  // Reconnect after a dropped connection, with growing pauses; the hook, when set, is
  // asked after each failed attempt and false stops the attempts.
  bool EnableAutoReconnect = true;
  std::function<bool(const base::Error&)> AutoReconnectHook;
  // Send the acknowledgements of handled stanzas before returning from the handler
  // instead of in tasks of their own.
  bool SynchronousAck = false;
  // A refused login (a 401, ban or logout) ends the reconnects.
  bool DisableLoginAutoReconnect = false;
  // The least time between two rate-limited unified-session pings; 0: no ping at login.
  base::Duration UnifiedSessionInterval{};
  // The login payload instead of the one built from the device record.
  std::function<std::optional<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  // Messenger mode: the endpoints and the user agent of the Messenger web client.
  std::optional<corvimbel::MessengerConfig> MessengerConfig;
  // The User-Agent header of the WebSocket upgrade and the media transfers; extra
  // headers of the upgrade.
  std::string UserAgent;
  socket::HeaderMap WebSocketHeaders;

  // ---- Pairing and login outcomes ----
  // Asked before a pairing is stored (new JID, phone platform, business name); false refuses it.
  std::function<bool(const types::JID&, const std::string&, const std::string&)> PrePairCallback;
  // The one-character client type code at the end of QR texts; empty: from the device properties.
  std::string QRClientType;
  // Messenger logins only: renews the crypto auth token after a 413/414 refusal.
  std::function<base::Status(const base::Context&)> RefreshCAT;

  // ---- User queries ----
  // The trusted-contact token look-up of user queries: the stored token of a user, or
  // none when no usable one is stored. Unset, the client's own store look-up is used.
  std::function<base::Result<std::optional<std::string>>(const base::Context&, const types::JID&)> TCTokenLookup;

  // ---- App-state sync and account notifications ----
  // Also report every mutation of a full sync as events.
  bool EmitAppStateEventsOnFullSync = false;
  // Log each app-state mutation at debug level instead of trace.
  bool AppStateDebugLogs = false;
  // What those parts call of the rest of the client; the unset ones go to the client's own.
  AccountHooks Hooks;

  // ---- Messages and Signal decryption ----
  // Accept a contact's changed identity key found while decrypting a pre-key message.
  bool AutoTrustIdentity = true;
  // Keep each decrypted plaintext under a hash of its ciphertext, so a redelivered
  // stanza is not decrypted twice.
  bool EnableDecryptedEventBuffer = false;
  bool SendReportingTokens = false;

  // ---- History sync ----
  // History blobs are left to the application (Client::DownloadHistorySync) instead of
  // being fetched by the client; with the second switch their receipt is not sent either.
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  // The most bytes one history blob may inflate to; a bigger one is dropped with an
  // error naming this limit. Raise it if an account's history is really that large.
  size_t MaxHistorySyncSize = size_t{512} << 20;

  // ---- Retries ----
  // Keep every sent plaintext in the session database for retry receipts as well.
  bool UseRetryMessageStore = false;
  // Ask the own phone for a message this device could not decrypt, when the sender
  // has not resent it within Client::PhoneRerequestDelay of the first retry receipt.
  bool AutomaticMessageRerequestFromPhone = false;
  // The message to resend when the recent-message ring no longer holds it: (the device
  // that asked, the chat, the message id); none when unknown. Unset: always none.
  std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(const types::JID&, const types::JID&,
                                                                  const std::string&)>
      GetMessageForRetry;
  // Asked before a retry answer goes out (receipt, message id, retry count, the message
  // when it is a WhatsApp one); false cancels the answer.
  std::function<bool(const events::Receipt&, const std::string&, int, const WAWebProtobufsE2E::Message*)>
      PreRetryCallback;
};

// Which of ClientOptions::SignaturePrefixes signs what: the phone's account signature,
// the account signature of a hosted device (also put before the details in the HMAC of
// a hosted container), and the companion's own device signature.
inline constexpr size_t AccountSignaturePrefix = 0;
inline constexpr size_t HostedAccountSignaturePrefix = 1;
inline constexpr size_t DeviceSignaturePrefix = 2;

}  // namespace corvimbel
