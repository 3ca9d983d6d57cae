/*
 * Builds the client's errors and the lookups that find them again inside a base::Error. Plain
 * failures are constants with a fixed text, while failures with details are structs whose AsError
 * puts both the struct and a readable text into a base::Error. An info query's error can also
 * travel behind a friendlier one: WrapIQError hides it in a private carrier, and AsIQError, on
 * which IsIQError rests, looks in both places.
 */
#include "corvimbel/client/errors.h"

#include <fmt/format.h>

namespace corvimbel {

const base::Error ErrClientIsNil("client is nil");
const base::Error ErrNotConnected("websocket not connected");
const base::Error ErrAlreadyConnected("websocket is already connected");
const base::Error ErrNotLoggedIn("the store doesn't contain a device JID");
const base::Error ErrIQTimedOut("info query timed out");
const base::Error ErrHandshakeTimedOut("timed out waiting for handshake response");
const base::Error ErrMessengerLogout("can't logout with Messenger credentials");
const base::Error ErrNoClientPayload("got nil client payload");
const base::Error ErrMissingHandshakeParts("missing parts of handshake response");
const base::Error ErrMissingCertParts("missing parts of noise certificate");
const base::Error ErrIntermediateSignature("failed to verify intermediate cert signature");
const base::Error ErrCertKeyMismatch("cert key doesn't match decrypted static");
const base::Error ErrNoRootKey(
    "the server certificate root key is not configured: set the WhatsApp certificate root key in the client options");
const base::Error ErrEmptyDeviceAddress(
    "the stored device has an empty address and cannot log in: remove the number's session and link it again");

// Tries the most telling detail first, so a set code hides both nodes: code 404 with text
// "item-not-found" reads "info query returned status 404: item-not-found".
std::string IQError::What() const {
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, Text);
  if (ErrorNode) return fmt::format("info query returned unknown error: {}", ErrorNode->String());
  if (RawNode) return fmt::format("info query returned unexpected response: {}", RawNode->String());
  return "unknown info query error";
}

// When just one side has a code, the comparison falls through to the error nodes. A codeless
// answer therefore can't match ErrIQForbidden or ErrIQItemNotFound, which carry no node. RawNode
// plays no part.
bool IQError::Matches(const IQError& other) const {
  if (Code != 0 && other.Code != 0) return Code == other.Code && Text == other.Text;
  if (ErrorNode && other.ErrorNode) return ErrorNode->String() == other.ErrorNode->String();
  return false;
}

base::Error IQError::AsError() const { return base::Error::Typed(*this, What()); }

const IQError& ErrIQForbidden() {
  // Built on the first call, so code running during another file's static initialization still
  // gets a complete value.
  static const IQError e{403, "forbidden", std::nullopt, std::nullopt};
  return e;
}

const IQError& ErrIQItemNotFound() {
  static const IQError e{404, "item-not-found", std::nullopt, std::nullopt};
  return e;
}

namespace {
struct WrappedIQ {
  base::Error IQ;
};
}  // namespace

const IQError* AsIQError(const base::Error& err) {
  if (const IQError* q = err.As<IQError>()) return q;
  // A wrapped error exposes the human error's chain, which doesn't include the IQ error, so the
  // carrier has to be opened here.
  if (const WrappedIQ* w = err.As<WrappedIQ>()) return w->IQ.As<IQError>();
  return nullptr;
}

bool IsIQError(const base::Error& err, const IQError& target) {
  const IQError* q = AsIQError(err);
  return q && q->Matches(target);
}

base::Error WrapIQError(const base::Error& human, const base::Error& iq) {
  // The text is the human error's and the chain goes on with it, so Is finds it; the
  // IQ error rides along for AsIQError and IsIQError.
  return base::Error::Typed(WrappedIQ{iq}, human.What(), human);
}

std::string DisconnectedError::What() const {
  return fmt::format("websocket disconnected before {} returned response", Action);
}

base::Error DisconnectedError::AsError() const { return base::Error::Typed(*this, What()); }

bool IsDisconnectedError(const base::Error& err, std::string_view action) {
  const DisconnectedError* d = err.As<DisconnectedError>();
  return d && d->Action == action;
}

std::string ElementMissingError::What() const { return fmt::format("missing <{}> element in {}", Tag, In); }
base::Error ElementMissingError::AsError() const { return base::Error::Typed(*this, What()); }

base::Error PairProtoError::AsError() const {
  // The cause goes in as the third argument, as the human error does in WrapIQError, so the chain
  // goes on to it.
  return base::Error::Typed(*this, fmt::format("{}: {}", Message, ProtoErr.What()), ProtoErr);
}
base::Error PairDatabaseError::AsError() const {
  return base::Error::Typed(*this, fmt::format("{}: {}", Message, DBErr.What()), DBErr);
}

}  // namespace corvimbel
