// Passkey pairing: the server's prologue carries WebAuthn request options for the
// application; the continuation gives the phone's ephemeral identity, from which the
// confirmation code and the key of our encrypted pairing request are derived.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/rand.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/events/events.h"
#include "corvimbel/util/gcmutil/gcmutil.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace corvimbel {

namespace {

// Unpadded URL-safe Base64, as WebAuthn writes its byte fields.
base::Result<types::Bytes> DecodeRawURLBase64(const std::string& field, const std::string& text) {
  auto raw = base::Base64RawURLDecode(text);
  if (!raw) return base::Fail(fmt::format("{} in {:?}", raw.error().What(), field));
  return types::Bytes(raw->begin(), raw->end());
}

// Lenient about absence, strict about shape: a field that is absent or null keeps its default,
// while a top-level field of the wrong type fails the whole parse. Inside a credential entry,
// fields of another type are skipped instead. The first failure returns at once, so the caller
// gets a complete key or an error, never a half-filled one.
base::Result<types::WebAuthnPublicKey> ParseOptionsJSON(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the options are not a JSON object");
  types::WebAuthnPublicKey out;
  // Leaves dst untouched when the key is absent or null and reports success, so callers need no
  // check for presence.
  auto str = [&](const char* key, std::string& dst) -> base::Status {
    if (!j->contains(key) || (*j)[key].is_null()) return {};
    if (!(*j)[key].is_string()) return base::Fail(fmt::format("{:?} is not a text", key));
    dst = (*j)[key].get<std::string>();
    return {};
  };
  std::string challenge;
  if (auto st = str("challenge", challenge); !st) return base::Fail(st.error());
  // An absent challenge arrives here as an empty text and is passed to the decoder like any other.
  auto ch = DecodeRawURLBase64("challenge", challenge);
  if (!ch) return base::Fail(ch.error());
  out.Challenge = std::move(*ch);
  if (j->contains("timeout") && !(*j)["timeout"].is_null()) {
    // 60000 is accepted; 60000.0 is parsed as a floating-point number and refused, as is the text
    // "60000".
    if (!(*j)["timeout"].is_number_integer()) return base::Fail("\"timeout\" is not a whole number");
    out.Timeout = (*j)["timeout"].get<int64_t>();
  }
  if (auto st = str("rpId", out.RelyingPartID); !st) return base::Fail(st.error());
  if (auto st = str("userVerification", out.UserVerification); !st) return base::Fail(st.error());
  if (j->contains("allowCredentials") && !(*j)["allowCredentials"].is_null()) {
    const auto& list = (*j)["allowCredentials"];
    if (!list.is_array()) return base::Fail("\"allowCredentials\" is not a list");
    for (const auto& c : list) {
      if (!c.is_object()) return base::Fail("an entry of \"allowCredentials\" is not an object");
      types::AllowedCredential cred;
      // An entry without a textual id is still added, with an empty ID. An id that is present but
      // does not decode fails the whole parse.
      if (c.contains("id") && c["id"].is_string()) {
        auto id = DecodeRawURLBase64("id", c["id"].get<std::string>());
        if (!id) return base::Fail(id.error());
        cred.ID = std::move(*id);
      }
      if (c.contains("type") && c["type"].is_string()) cred.Type = c["type"].get<std::string>();
      if (c.contains("transports") && c["transports"].is_array()) {
        for (const auto& t : c["transports"]) {
          // Elements that are not text are dropped one by one: ["hybrid", 5] leaves just "hybrid".
          if (t.is_string()) cred.Transports.push_back(t.get<std::string>());
        }
      }
      out.AllowCredentials.push_back(std::move(cred));
    }
  }
  if (j->contains("extensions") && !(*j)["extensions"].is_null()) {
    const auto& ext = (*j)["extensions"];
    if (!ext.is_object()) return base::Fail("\"extensions\" is not an object");
    // dump() writes the value back as JSON, so {"x":1} gives "1", and a text value keeps its
    // quotes.
    for (const auto& [k, v] : ext.items()) out.Extensions[k] = v.dump();
  }
  return out;
}

// RFC 4648 base32 bit grouping with the pairing code's own alphabet, no padding.
std::string Base32(const uint8_t* data, size_t n) {
  static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    // acc is not cleared between bytes and older bits fall off the top. At most 4 bits are left
    // over from the previous byte, so no more than the low 12 bits are still needed.
    acc = acc << 8 | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // Fills the last group with zero bits on the right. The pairing code does not get here, since
  // its 40 bits divide evenly by 5.
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace

// Serves both the pushed prologue and the reply to getPasskeyRequestOptions, which carry the
// options in the same child element.
base::Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node) {
  auto [opts, ok] = node.GetOptionalChildByTag("passkey_request_options");
  if (!ok) return base::Fail(ElementMissingError{"passkey_request_options", "passkey notification"}.AsError());
  // Null when the content is of another kind; the error then names the kind that was found.
  const auto* b = opts.Content.AsBytes();
  if (!b)
    return base::Fail(
        fmt::format("unexpected content type {} for <passkey_request_options> node", opts.Content.TypeName()));
  // The view borrows the bytes held by opts, which lives until the end of the function, and the
  // parsed result holds its own copies.
  auto parsed = ParseOptionsJSON(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  if (!parsed) {
    // The parse error goes in twice: its text in the message and the error itself as the cause.
    return base::Fail(
        base::Error("failed to unmarshal <passkey_request_options> content: " + parsed.error().What(), parsed.error()));
  }
  return parsed;
}

// Checks in order the element, its content kind, the wire format and the two lengths. Later steps
// rely on the lengths without testing them again.
base::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node) {
  auto [pei, ok] = node.GetOptionalChildByTag("primary_ephemeral_identity");
  if (!ok)
    return base::Fail(ElementMissingError{"primary_ephemeral_identity", "passkey continuation notification"}.AsError());
  const auto* b = pei.Content.AsBytes();
  if (!b) {
    return base::Fail(
        fmt::format("unexpected content type {} for <primary_ephemeral_identity> node", pei.Content.TypeName()));
  }
  WACompanionReg::PrimaryEphemeralIdentity out;
  if (!out.ParseFromArray(b->data(), static_cast<int>(b->size()))) {
    return base::Fail("failed to unmarshal primary ephemeral identity: proto: cannot parse invalid wire-format data");
  }
  // An X25519 public key is 32 bytes. A field that is absent reads as an empty string and is
  // refused here with length 0.
  if (out.publickey().size() != 32) {
    return base::Fail(
        fmt::format("unexpected public key length {} primary ephemeral identity", out.publickey().size()));
  }
  // passkeyPairingCode indexes the first five bytes of the nonce without a check of its own, so
  // this one has to come before it.
  if (out.nonce().size() != 32) {
    return base::Fail(fmt::format("unexpected nonce length {} primary ephemeral identity", out.nonce().size()));
  }
  return out;
}

// Hashes our nonce together with the phone's key, then XORs the first five hash bytes with the
// phone's nonce, so the code depends on all three inputs. phone_nonce needs at least five bytes.
// If each XOR gave 0xff, the result would be "ZZZZ-ZZZZ".
std::string passkeyPairingCode(const std::string& companion_nonce, const std::string& phone_public,
                               const std::string& phone_nonce) {
  auto hash = base::Sha256(companion_nonce + phone_public);
  uint8_t code[5];
  // char may be signed; the casts keep both operands in 0 to 255.
  for (int i = 0; i < 5; i++) code[i] = static_cast<uint8_t>(phone_nonce[i]) ^ static_cast<uint8_t>(hash[i]);
  std::string text = Base32(code, 5);
  return text.substr(0, 4) + "-" + text.substr(4);
}

// Parses the pushed options, or asks the server for them if that fails, then rotates the secret
// and hands the options to the application. If both sources fail, one error event goes out and the
// secret stays as it was.
void Pairing::HandlePasskeyNotification(const base::Context& ctx, const binary::Node& node) {
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  // A notification without a sender yields an empty JID and is ignored here too.
  if (from != types::ServerJID()) {
    deps_.log->Warnf("Ignoring passkey notification from non-server JID {}", from.String());
    return;
  }
  auto opts = parsePasskeyNotification(node);
  if (!opts) {
    deps_.log->Warnf("Failed to parse passkey notification: {}", opts.error().What());
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched) {
      deps_.log->Warnf("Failed to fetch passkey options: {}", fetched.error().What());
      // The message quotes both failures, while the cause is the first one, from the notification.
      // The false in the event below marks the prologue stage, as opposed to the continuation.
      base::Error err(fmt::format("failed to parse passkey notification: {} (fetching key also failed: {})",
                                  opts.error().What(), fetched.error().What()),
                      opts.error());
      deps_.dispatch(events::PairPasskeyError{err, false});
      return;
    }
    deps_.log->Debugf("Successfully fetched passkey options after failing to parse notification");
    // From here on the code does not care which source the options came from.
    opts = std::move(fetched);
  }
  // Has to precede the dispatch: a handler of the request event must already find the new secret
  // in the store.
  rotateADVSecret();
  deps_.dispatch(events::PairPasskeyRequest{std::move(*opts)});
}

base::Result<types::WebAuthnPublicKey> Pairing::getPasskeyRequestOptions(const base::Context& ctx) {
  IqRequest q;
  q.Namespace = "md";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"passkey_request_options", {}, {}}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) return base::Fail(resp.error());
  // The reply goes through the parser for pushed notifications, so an error in it is worded as one
  // about a notification.
  return parsePasskeyNotification(*resp);
}

void Pairing::HandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node) {
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::ServerJID()) {
    deps_.log->Warnf("Ignoring passkey continuation notification from non-server JID {}", from.String());
    return;
  }
  // The inner method just returns a status; turning a failure into a log line and an event happens
  // here, once for all its exits.
  if (auto st = handlePasskeyContinuationNotification(ctx, node); !st) {
    deps_.log->Warnf("Failed to handle passkey continuation notification: {}", st.error().What());
    deps_.dispatch(events::PairPasskeyError{st.error(), true});
  }
}

// Agrees on a key with the phone, sends our nonce, stores the key and then shows the code. A
// failure at any step returns before the store, so the pending state is unchanged and another
// continuation can be handled.
base::Status Pairing::handlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node) {
  // Takes a reference to the current state, which stays alive even if passkey_linking_cache_ is
  // replaced while the query is under way.
  std::shared_ptr<PasskeyLinkingCache> cache = passkey_linking_cache_.load();
  if (!cache) return base::Fail("received passkey continuation notification without a linking cache");
  auto pei = parsePasskeyContinuationNotification(node);
  if (!pei) {
    return base::Fail(
        base::Error("failed to parse passkey continuation notification: " + pei.error().What(), pei.error()));
  }
  auto shared = x25519(cache->keyPair.Priv, pei->publickey());
  if (!shared)
    return base::Fail(base::Error("failed to compute shared secret: " + shared.error().What(), shared.error()));
  IqRequest q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID();
  // The nonce goes out before the code is dispatched; if sending fails, no code is shown.
  q.Content = std::vector<binary::Node>{
      binary::Node{"companion_nonce", {}, binary::Bytes(cache->companionNonce.begin(), cache->companionNonce.end())}};
  if (auto r = deps_.send_iq(ctx, std::move(q)); !r) {
    return base::Fail(base::Error("failed to send companion nonce: " + r.error().What(), r.error()));
  }
  // A changed copy replaces the old object, so a caller that has already loaded the old pointer
  // does not see it change underneath.
  auto updated = std::make_shared<PasskeyLinkingCache>(*cache);
  // Device type and ref go into the salt, tying the key to this pairing. With type 1 and ref
  // "pref" the salt reads "Companion Pairing 1 with ref pref".
  updated->encryptionKey = util::hkdfutil::SHA256(
      *shared, fmt::format("Companion Pairing {} with ref {}", cache->deviceType, cache->pairingRef),
      "Pairing Information Encryption Key", 32);
  // Stored before the dispatch because the application may answer the event at once, and
  // SendPasskeyConfirmation refuses while the key is empty.
  passkey_linking_cache_.store(updated);
  std::string code = passkeyPairingCode(cache->companionNonce, pei->publickey(), pei->nonce());
  deps_.dispatch(events::PairPasskeyConfirmation{code, passkey_skip_handoff_ux_.load()});
  return {};
}

base::Status Client::SendPasskeyConfirmation(const base::Context& ctx) {
  return pairing_->SendPasskeyConfirmation(ctx);
}

// Second half of the handshake, for use after a PairPasskeyConfirmation event. Encrypts our public
// keys and the ADV secret under the key from the continuation and sends them; a call made too
// early gets one of the two errors at the top.
base::Status Pairing::SendPasskeyConfirmation(const base::Context& ctx) {
  std::shared_ptr<PasskeyLinkingCache> cache = passkey_linking_cache_.load();
  if (!cache) return base::Fail("no passkey linking cache available");
  if (cache->encryptionKey.empty()) return base::Fail("passkey linking cache does not have an encryption key yet");
  WACompanionReg::PairingRequest req;
  req.set_companionpublickey(Raw(deps_.store->NoiseKey.Pub));
  req.set_companionidentitykey(Raw(deps_.store->IdentityKey.Pub));
  // Read at the moment of sending, so it is the secret left by the prologue's rotation or any
  // later one.
  req.set_advsecret(deps_.store->AdvSecretKey());
  std::string plain;
  if (!req.SerializeToString(&plain))
    return base::Fail("failed to marshal PairingRequest: proto: failed to serialize message");
  // Drawn anew on each call: GCM must not see the same IV twice under one key, and a retry after a
  // failed send uses the same key. It travels in the clear beside the ciphertext, since decryption
  // needs it.
  std::string iv = base::SecureRandomBytes(12);
  auto ct = util::gcmutil::Encrypt(Span(cache->encryptionKey), Span(iv), Span(plain));
  if (!ct) return base::Fail(base::Error("failed to encrypt PairingRequest: " + ct.error().What(), ct.error()));
  WACompanionReg::EncryptedPairingRequest enc;
  enc.set_encryptedpayload(std::string(ct->begin(), ct->end()));
  enc.set_iv(iv);
  std::string enc_bytes;
  if (!enc.SerializeToString(&enc_bytes)) {
    return base::Fail("failed to marshal EncryptedPairingRequest: proto: failed to serialize message");
  }
  IqRequest q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{
      binary::Node{"encrypted_pairing_request", {}, binary::Bytes(enc_bytes.begin(), enc_bytes.end())}};
  if (auto r = deps_.send_iq(ctx, std::move(q)); !r) return base::Fail(r.error());
  // Reached after a successful send. A failed one keeps the state, so the call can be repeated; a
  // call after success finds no cache and is refused.
  passkey_linking_cache_.store(nullptr);
  return {};
}

}  // namespace corvimbel
