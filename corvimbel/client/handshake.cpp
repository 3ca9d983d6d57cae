/*
 * Performs the client side of the Noise handshake on a fresh frame socket and checks the
 * certificate chain the server presents. Data moves in three messages: the client's ephemeral key
 * goes out, the server's ephemeral key, encrypted static key and encrypted certificate come back,
 * and the client's encrypted static key and login payload finish it. One NoiseHandshake object
 * carries the running key and transcript through the steps, so their order is part of the
 * protocol. The transport's socket and connection are set once everything before them has
 * succeeded, with the socket lock held.
 */
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/socket/noise_handshake.h"
#include "waCert/WACert.pb.h"

namespace corvimbel {

namespace {

std::string Str(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

base::Result<std::shared_ptr<Connection>> Transport::doHandshake(const base::Context& ctx,
                                                                 const std::shared_ptr<socket::FrameSocket>& fs,
                                                                 const keys::KeyPair& ephemeral) {
  socket_lock_.AssertHeld();  // Connect's
  socket::NoiseHandshake nh;
  nh.Start(socket::NoiseStartPattern, socket::WAConnHeader);
  // Both ephemeral public keys go into the handshake transcript, this one first and the server's
  // after its reply. The two sides must feed in the same values in the same order, or the later
  // decryptions fail.
  nh.Authenticate(ephemeral.Pub);

  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(Str(ephemeral.Pub));
  std::string hello_bytes;
  if (!hello.SerializeToString(&hello_bytes))
    return base::Fail(base::Wrap("failed to marshal handshake message", ErrProtoSerialize));
  if (auto st = fs->SendFrame(Span(hello_bytes)); !st)
    return base::Fail(base::Wrap("failed to send handshake message", st.error()));

  base::Result<socket::Frame> frame;
  {
    // The wait ends on a frame, a closed socket, the response timeout, the caller's context or the
    // background context, whichever comes first. The timer is cancelled as soon as Receive
    // returns.
    auto [timer, cancel] = deps_.clock->After(ctx, HandshakeResponseTimeout);
    AnyOf any(timer, {deps_.background});
    frame = fs->Frames().Receive(any.ctx());
    cancel();
  }
  if (!frame) {
    // Receive gives one error for several causes, so they are told apart here by order: closed
    // socket, then the caller's context, then the background context. What remains is counted as
    // the timeout.
    if (frame.error().Is(socket::ErrSocketClosed)) {
      return base::Fail(base::Error(socket::ErrSocketClosed.What() + " while waiting for handshake response",
                                    socket::ErrSocketClosed));
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (deps_.background.Done()) return base::Fail(base::ErrCanceled);
    return base::Fail(ErrHandshakeTimedOut);
  }

  WAWebProtobufsWa6::HandshakeMessage resp;
  if (!resp.ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
    return base::Fail(base::Wrap("failed to unmarshal handshake response", ErrProtoParse));
  }
  // Taking the reference before has_serverhello() is checked is fine, because protobuf returns a
  // default instance for an unset submessage.
  const auto& sh = resp.serverhello();
  // The ephemeral key is sent in the clear, so its length can be checked now, and the 32-byte copy
  // below relies on it. The static key is still ciphertext, and its length is checked after
  // decryption.
  if (!resp.has_serverhello() || !sh.has_ephemeral() || sh.ephemeral().size() != 32 || !sh.has_static_() ||
      !sh.has_payload()) {
    return base::Fail(ErrMissingHandshakeParts);
  }
  keys::Key server_eph;
  std::memcpy(server_eph.data(), sh.ephemeral().data(), 32);
  nh.Authenticate(server_eph);
  // Combines the two ephemeral keys. The server's static key is encrypted under the result, so
  // this has to come before the first Decrypt.
  if (auto st = nh.MixSharedSecretIntoKey(ephemeral.Priv, server_eph); !st) {
    return base::Fail(base::Wrap("failed to mix server ephemeral key in", st.error()));
  }
  auto static_key = nh.Decrypt(Span(sh.static_()));
  if (!static_key) return base::Fail(base::Wrap("failed to decrypt server static ciphertext", static_key.error()));
  if (static_key->size() != 32) {
    return base::Fail(fmt::format("unexpected length of server static plaintext {} (expected 32)", static_key->size()));
  }
  // Mixing in the server's static key yields the key for the certificate payload, which therefore
  // cannot be decrypted any earlier.
  if (auto st = nh.MixSharedSecretIntoKey(ephemeral.Priv, *static_key); !st) {
    return base::Fail(base::Wrap("failed to mix server static key in", st.error()));
  }
  auto cert = nh.Decrypt(Span(sh.payload()));
  if (!cert) return base::Fail(base::Wrap("failed to decrypt noise certificate ciphertext", cert.error()));
  // The certificate is checked before the client's static key and payload are encrypted and sent,
  // so a server that fails here has received nothing but the ephemeral key.
  if (auto st = VerifyServerCert(*cert, *static_key); !st)
    return base::Fail(base::Wrap("failed to verify server cert", st.error()));

  // The public key is encrypted before the matching private key is mixed in. The server needs the
  // public key to derive the same next secret, so swapping these two steps would leave it unable
  // to follow.
  auto enc_pub = nh.Encrypt(deps_.store->NoiseKey.Pub);
  if (auto st = nh.MixSharedSecretIntoKey(deps_.store->NoiseKey.Priv, server_eph); !st) {
    return base::Fail(base::Wrap("failed to mix noise private key in", st.error()));
  }
  // A device with an empty address cannot log in; say so instead of stopping the process.
  if (auto id = deps_.store->ID(); id && id->IsZero() && !deps_.opts->GetClientPayload)
    return base::Fail(ErrEmptyDeviceAddress);
  std::optional<WAWebProtobufsWa6::ClientPayload> payload;
  // A GetClientPayload option replaces the store's payload entirely. That is also why the
  // empty-address check above applies just when the option is unset.
  if (deps_.opts->GetClientPayload)
    payload = deps_.opts->GetClientPayload();
  else
    payload = deps_.store->GetClientPayload();
  if (!payload) return base::Fail(ErrNoClientPayload);
  std::string payload_bytes;
  if (!payload->SerializeToString(&payload_bytes)) {
    return base::Fail(base::Wrap("failed to marshal client finish payload", ErrProtoSerialize));
  }
  // Uses the key as it stands after the last mix, so it has to follow the noise private key step.
  auto enc_payload = nh.Encrypt(Span(payload_bytes));

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(Str(enc_pub));
  finish.mutable_clientfinish()->set_payload(Str(enc_payload));
  std::string finish_bytes;
  if (!finish.SerializeToString(&finish_bytes)) {
    return base::Fail(base::Wrap("failed to marshal handshake finish message", ErrProtoSerialize));
  }
  if (auto st = fs->SendFrame(Span(finish_bytes)); !st) {
    return base::Fail(base::Wrap("failed to send handshake finish message", st.error()));
  }

  auto conn = std::make_shared<Connection>();
  auto fctx = fs->Context();
  // Falls back to the background context when the frame socket has no context to give.
  conn->socket_ctx = fctx ? *fctx : base::Context::Background();
  // The frame handler captures conn, so each frame reaches handle_frame together with the
  // connection it arrived on, even if conn_ has since been replaced.
  auto ns = nh.Finish(
      fs,
      [this, conn](const base::Context&, socket::Frame f) { guarded([&] { deps_.handle_frame(conn, std::move(f)); }); },
      [this](const base::Context& c, const std::shared_ptr<socket::NoiseSocket>& s, bool remote) {
        onDisconnect(c, s, remote);
      });
  if (!ns) return base::Fail("failed to create noise socket: no socket");
  // Assigned last, so a handshake that fails at an earlier step leaves both members as they were.
  socket_ = ns;
  conn_ = conn;
  return conn;
}

// Follows the trust from the configured root key to the intermediate, from the intermediate's key
// to the leaf, and from the leaf to the static key used in this handshake. A failure at one link
// ends the check with its own error.
base::Status Transport::VerifyServerCert(std::span<const uint8_t> cert_bytes,
                                         std::span<const uint8_t> static_key) const {
  WACert::CertChain chain;
  if (!chain.ParseFromArray(cert_bytes.data(), static_cast<int>(cert_bytes.size()))) {
    return base::Fail(base::Wrap("failed to unmarshal noise certificate", ErrProtoParse));
  }
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (!chain.has_intermediate() || !chain.has_leaf() || !inter.has_details() || !inter.has_signature() ||
      !leaf.has_details() || !leaf.has_signature()) {
    return base::Fail(ErrMissingCertParts);
  }
  if (inter.signature().size() != 64) {
    return base::Fail(
        fmt::format("unexpected length of intermediate cert signature {} (expected 64)", inter.signature().size()));
  }
  if (leaf.signature().size() != 64) {
    return base::Fail(
        fmt::format("unexpected length of leaf cert signature {} (expected 64)", leaf.signature().size()));
  }
  // With no root key configured the check fails; it is not skipped.
  if (!deps_.opts->CertRootPublicKey ||
      !keys::VerifySignature(*deps_.opts->CertRootPublicKey, inter.details(), inter.signature())) {
    return base::Fail(ErrIntermediateSignature);
  }
  WACert::CertChain::NoiseCertificate::Details idet;
  // The signature covers the serialized details bytes, so they are verified as received and parsed
  // afterwards.
  if (!idet.ParseFromString(inter.details())) {
    return base::Fail(base::Wrap("failed to unmarshal noise certificate details", ErrProtoParse));
  }
  // Serial 0 stands for the root as issuer, so an intermediate issued by another certificate is
  // refused.
  if (idet.issuerserial() != 0) {
    return base::Fail(fmt::format("unexpected intermediate issuer serial {} (expected {})", idet.issuerserial(), 0));
  }
  if (idet.key().size() != 32) {
    return base::Fail(fmt::format("unexpected length of intermediate cert key {} (expected 32)", idet.key().size()));
  }
  keys::Key ikey;
  std::memcpy(ikey.data(), idet.key().data(), 32);
  if (!keys::VerifySignature(ikey, leaf.details(), leaf.signature())) return base::Fail(ErrIntermediateSignature);
  if (auto st = checkCertValidity(idet.notbefore(), idet.notafter()); !st) {
    return base::Fail(base::Error("intermediate cert " + st.error().What(), st.error()));
  }
  WACert::CertChain::NoiseCertificate::Details ldet;
  if (!ldet.ParseFromString(leaf.details())) {
    return base::Fail(base::Wrap("failed to unmarshal noise certificate details", ErrProtoParse));
  }
  // Ties the leaf to this intermediate: if the intermediate has serial 7, the leaf must name
  // issuer 7.
  if (ldet.issuerserial() != idet.serial()) {
    return base::Fail(
        fmt::format("unexpected leaf issuer serial {} (expected {})", ldet.issuerserial(), idet.serial()));
  }
  // The sizes are compared first because CRYPTO_memcmp reads static_key.size() bytes from both
  // buffers. This match binds the certificate to the peer that holds the static key.
  if (ldet.key().size() != static_key.size() ||
      CRYPTO_memcmp(ldet.key().data(), static_key.data(), static_key.size()) != 0) {
    return base::Fail(ErrCertKeyMismatch);
  }
  if (auto st = checkCertValidity(ldet.notbefore(), ldet.notafter()); !st) {
    return base::Fail(base::Error("leaf cert cert " + st.error().What(), st.error()));
  }
  return {};
}

// Both bounds are inclusive and count seconds from base::Time{}. With a range of 100 to 200, the
// times 100 and 200 pass, while 99 is too early and 201 is expired.
base::Status Transport::checkCertValidity(uint64_t not_before, uint64_t not_after) const {
  base::Time now = deps_.clock->Now();
  auto at = [](uint64_t s) { return base::Time{} + std::chrono::seconds(static_cast<int64_t>(s)); };
  if (now < at(not_before)) {
    return base::Fail(fmt::format("certificate not valid yet (current time {} is before {})",
                                  base::FormatRFC3339Local(now), base::FormatRFC3339Local(at(not_before))));
  }
  if (now > at(not_after)) {
    return base::Fail(fmt::format("certificate expired (current time {} is after {})", base::FormatRFC3339Local(now),
                                  base::FormatRFC3339Local(at(not_after))));
  }
  return {};
}

}  // namespace corvimbel
