// The errors of the client's operations: the package's error values, compared by
// identity with err.Is, and the typed errors reached with err.As<T>().
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "corvimbel/binary/node.h"

namespace corvimbel {

extern const base::Error ErrClientIsNil;            // "client is nil"
extern const base::Error ErrNotConnected;           // "websocket not connected"
extern const base::Error ErrAlreadyConnected;       // "websocket is already connected"
extern const base::Error ErrNotLoggedIn;            // "the store doesn't contain a device JID"
extern const base::Error ErrIQTimedOut;             // "info query timed out"
extern const base::Error ErrHandshakeTimedOut;      // "timed out waiting for handshake response"
extern const base::Error ErrMessengerLogout;        // "can't logout with Messenger credentials"
extern const base::Error ErrNoClientPayload;        // "got nil client payload"
extern const base::Error ErrMissingHandshakeParts;  // "missing parts of handshake response"
extern const base::Error ErrMissingCertParts;       // "missing parts of noise certificate"
extern const base::Error ErrIntermediateSignature;  // "failed to verify intermediate cert signature"
extern const base::Error ErrCertKeyMismatch;        // "cert key doesn't match decrypted static"
extern const base::Error ErrNoRootKey;              // the options carry no certificate root key
// App-state sync.
extern const base::Error ErrAppStateRateLimited;  // "app state fetch is rate limited by the server"
// Login outcomes and pairing: a stored device whose address is empty.
extern const base::Error ErrEmptyDeviceAddress;
// Sending: the error values of SendMessage.
extern const base::Error ErrRecipientNotOnWhatsApp;  // "recipient is not on WhatsApp"
extern const base::Error ErrOnlyOneSendOption;       // "only one extra parameter may be provided to SendMessage"
extern const base::Error ErrRecipientADJID;          // "message recipient must be a user JID with no device part"
extern const base::Error ErrInvalidInlineBotID;      // "invalid inline bot ID"
extern const base::Error ErrGroupPermission;         // "no permission to send that message in the group"
extern const base::Error ErrUnknownServer;           // "can't send message to unknown server"
extern const base::Error ErrMessageTimedOut;         // "timed out waiting for message send response"
extern const base::Error ErrServerReturnedError;     // "server returned error"
extern const base::Error ErrNoSignalSession;  // "can't encrypt message for device: no signal session established"

// An error answer to an info query. Two IQErrors match when both codes are set and
// code and text are equal, or else when both carry an error node with the same text
// form.
struct IQError {
  int Code = 0;
  std::string Text;
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;

  std::string What() const;
  bool Matches(const IQError& other) const;
  base::Error AsError() const;
};

// Values to match answers against.
const IQError& ErrIQForbidden();     // 403 "forbidden"
const IQError& ErrIQItemNotFound();  // 404 "item-not-found"
// The IQError that err is, wraps, or carries behind a human-readable error.
const IQError* AsIQError(const base::Error& err);
// True when err carries an IQError (or wraps one) that matches target.
bool IsIQError(const base::Error& err, const IQError& target);

// A human-readable error over an info-query error: its text is the human error's, and
// it matches both the human error and the IQ error.
base::Error WrapIQError(const base::Error& human, const base::Error& iq);

// The connection ended while a request waited for its answer. Two match when their
// actions are equal.
struct DisconnectedError {
  std::string Action;
  binary::Node Node;

  std::string What() const;
  base::Error AsError() const;
};
bool IsDisconnectedError(const base::Error& err, std::string_view action);

// A response lacked an element the operation needs.
struct ElementMissingError {
  std::string Tag;
  std::string In;
  std::string What() const;
  base::Error AsError() const;
};

// Pairing failures over a protocol-buffer or database cause ("message: cause").
struct PairProtoError {
  std::string Message;
  base::Error ProtoErr;
  base::Error AsError() const;
};
struct PairDatabaseError {
  std::string Message;
  base::Error DBErr;
  base::Error AsError() const;
};

}  // namespace corvimbel
