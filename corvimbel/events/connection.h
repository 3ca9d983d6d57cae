// Event records of the connection, the login and the pairing, with the tables of
// connect-failure and ban reasons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "corvimbel/events/event.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"

namespace WACompanionReg {
class ClientPairingProps;
}

namespace corvimbel::events {

// The protocol's failure code of a refused connection ("reason" of a failure node).
struct ConnectFailureReason {
  int Code = 0;

  constexpr ConnectFailureReason() = default;
  constexpr explicit ConnectFailureReason(int code) : Code(code) {}

  // The table's text: "logged out from another device" for 401 ..., "unknown error"
  // for a code the table lacks.
  std::string_view Text() const;
  // "<code>: <text>", e.g. "402: account temporarily banned".
  std::string String() const;
  // 401, 403 and 406: the device was logged out and is deleted from the store.
  bool IsLoggedOut() const;

  auto operator<=>(const ConnectFailureReason&) const = default;
};

inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};
// Server-side faults after which the client reconnects; no event.
inline constexpr ConnectFailureReason ConnectFailureInternalServerError{500};
inline constexpr ConnectFailureReason ConnectFailureServiceUnavailable{503};

// The cause of a temporary ban ("code" of a failure node with reason 402).
struct TempBanReason {
  int Code = 0;

  constexpr TempBanReason() = default;
  constexpr explicit TempBanReason(int code) : Code(code) {}

  // The table's text; "you may have violated the terms of service (unknown error)" for
  // a code the table lacks (105 included).
  std::string_view Text() const;
  // "<code>: <text>".
  std::string String() const;

  auto operator<=>(const TempBanReason&) const = default;
};

inline constexpr TempBanReason TempBanSentToTooManyPeople{101};
inline constexpr TempBanReason TempBanBlockedByUsers{102};
inline constexpr TempBanReason TempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason TempBanSentTooManySameMessage{104};
inline constexpr TempBanReason TempBanBroadcastList{106};

// ---- Connection and login (emitted by the connection code) ----

// Login succeeded and the post-login steps ran; the connection is ready.
struct Connected {
  static constexpr Kind kKind = Kind::Connected;
};

// The connection ended without a disconnect having been asked for; also sent when the
// first attempt failed with a retryable error and the client keeps reconnecting in the
// background (only when set to reconnect from the first attempt on).
struct Disconnected {
  static constexpr Kind kKind = Kind::Disconnected;
};

struct KeepAliveTimeout {
  static constexpr Kind kKind = Kind::KeepAliveTimeout;
  int ErrorCount = 0;        // keep-alive pings failed in a row so far
  base::Time LastSuccess{};  // when a ping last succeeded
};

// A keep-alive ping succeeded after failures.
struct KeepAliveRestored {
  static constexpr Kind kKind = Kind::KeepAliveRestored;
};

// Another connection took over the same device.
struct StreamReplaced {
  static constexpr Kind kKind = Kind::StreamReplaced;
};

struct StreamError {
  static constexpr Kind kKind = Kind::StreamError;
  std::string Code;  // the stream error's "code"
  NodePtr Raw;       // the whole stream error node
};

struct ConnectFailure {
  static constexpr Kind kKind = Kind::ConnectFailure;
  ConnectFailureReason Reason;  // the failure node's "reason"
  std::string Message;          // its "message", may be empty
  NodePtr Raw;                  // the whole failure node
};

struct LoggedOut {
  static constexpr Kind kKind = Kind::LoggedOut;
  bool OnConnect = false;       // true: came as a connect failure; false: as a stream error
  ConnectFailureReason Reason;  // 401 when the device was removed by a stream error
};

// A refusal with reason 402 (never delivered as ConnectFailure).
struct TemporaryBan {
  static constexpr Kind kKind = Kind::TemporaryBan;
  TempBanReason Code;       // the failure node's "code"
  base::Duration Expire{};  // its "expire", in seconds

  // "You've been temporarily banned: <reason>. The ban expires in <duration>", or
  // without the second sentence when Expire is zero.
  std::string String() const;
};

// The server refused the client's version (connect failure 405).
struct ClientOutdated {
  static constexpr Kind kKind = Kind::ClientOutdated;
};

// Refreshing the Messenger crypto auth token failed (only with a refresh hook).
struct CATRefreshError {
  static constexpr Kind kKind = Kind::CATRefreshError;
  base::Error Error;
};

// The server asked for a reconnect after login (stream error 515) while automatic
// reconnect after login is off.
struct ManualLoginReconnect {
  static constexpr Kind kKind = Kind::ManualLoginReconnect;
};

struct OfflineSyncPreview {
  static constexpr Kind kKind = Kind::OfflineSyncPreview;
  int Total = 0;           // items queued while offline ("count")
  int AppDataChanges = 0;  // "appdata"
  int Messages = 0;        // "message"
  int Notifications = 0;   // "notification"
  int Receipts = 0;        // "receipt"
};

struct OfflineSyncCompleted {
  static constexpr Kind kKind = Kind::OfflineSyncCompleted;
  int Count = 0;  // items delivered after the offline period
};

// ---- Pairing (emitted by the pairing code) ----

// The QR code texts to show one after the other, one per reference the server sent.
struct QR {
  static constexpr Kind kKind = Kind::QR;
  std::vector<std::string> Codes;
};

struct PairSuccess {
  static constexpr Kind kKind = Kind::PairSuccess;
  types::JID ID;                                                    // the new companion device
  types::JID LID;                                                   // the account's LID
  std::string BusinessName;                                         // if any
  std::string Platform;                                             // of the phone
  std::shared_ptr<const WACompanionReg::ClientPairingProps> Props;  // as received, may be absent
};

struct PairError {
  static constexpr Kind kKind = Kind::PairError;
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  std::shared_ptr<const WACompanionReg::ClientPairingProps> Props;
  base::Error Error;  // why finishing the pairing failed
};

// The phone that scanned the code is not in multi-device mode.
struct QRScannedWithoutMultidevice {
  static constexpr Kind kKind = Kind::QRScannedWithoutMultidevice;
};

struct PairPasskeyRequest {
  static constexpr Kind kKind = Kind::PairPasskeyRequest;
  std::optional<types::WebAuthnPublicKey> PublicKey;  // the challenge the server sent
};

struct PairPasskeyError {
  static constexpr Kind kKind = Kind::PairPasskeyError;
  base::Error Error;
  bool Continuation = false;  // the failure came in the continuation step
};

struct PairPasskeyConfirmation {
  static constexpr Kind kKind = Kind::PairPasskeyConfirmation;
  std::string Code;            // to show: its first four characters, "-", the rest
  bool SkipHandoffUX = false;  // the server asked to skip the hand-off screen
};

// The companion's account-verification secret was rotated at the server's request;
// both in standard Base64.
struct RotateADVSecret {
  static constexpr Kind kKind = Kind::RotateADVSecret;
  std::string OldSecret;
  std::string NewSecret;
};

}  // namespace corvimbel::events
