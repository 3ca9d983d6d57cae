// Completing a pairing by linking code: the phone's wrapped ephemeral key arrives in a
// notification; we answer with our identity in an encrypted key bundle and derive the
// pairing secret that the later pair-success is checked with.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/rand.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/util/gcmutil/gcmutil.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"

namespace corvimbel {

namespace {

// Completes a linking-code pairing from a single notification. HandleCodePairNotification logs
// whatever handleCodePairNotification returns as an error; the latter needs the pending state in
// phone_linking_cache_ to be set beforehand. The linking code unwraps the phone's ephemeral key,
// and x25519 is then run twice, once on the ephemeral keys and once on the identity keys. The
// first result encrypts the key bundle, and both feed the pairing secret, which goes into the
// shared store before the answer is sent. BytesOf reads the notification's fields.
std::string BytesOf(const binary::Node& parent, std::string_view tag, bool* found = nullptr) {
  auto [child, ok] = parent.GetOptionalChildByTag(tag);
  const auto* b = ok ? child.Content.AsBytes() : nullptr;
  // Lets a caller tell a missing field from one that is present but empty, as both return an empty
  // string.
  if (found) *found = b != nullptr;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

}  // namespace

base::Result<std::string> x25519(const keys::Key& priv, std::string_view pub) {
  // Must come first, because the key constructor below is told 32 bytes whatever the view's real
  // length.
  if (pub.size() != 32) return base::Fail(fmt::format("bad input point: length {}", pub.size()));
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(pub.data()), 32);
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  std::string out(32, '\0');
  size_t len = 32;
  // The chain stops at the first failure, so a null handle is never passed to the derive calls.
  // OpenSSL requires this order: init, set peer, derive.
  bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<uint8_t*>(out.data()), &len) == 1 && len == 32;
  // Reached on success and failure alike; the OpenSSL free functions accept null, so a partly
  // built set needs no special case.
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(b);
  EVP_PKEY_free(a);
  if (!ok) return base::Fail("bad input point: low order point");
  return out;
}

void Pairing::HandleCodePairNotification(const base::Context& ctx, const binary::Node& node) {
  if (auto st = handleCodePairNotification(ctx, node); !st) {
    deps_.log->Errorf("Failed to handle code pair notification: {}", st.error().What());
  }
}

base::Status Pairing::handleCodePairNotification(const base::Context& ctx, const binary::Node& parent) {
  auto [node, has_node] = parent.GetOptionalChildByTag("link_code_companion_reg");
  if (!has_node) return base::Fail(ElementMissingError{"link_code_companion_reg", "notification"}.AsError());
  // The local shared_ptr keeps this pairing's state alive and unchanged to the end, even if the
  // member is replaced meanwhile.
  std::shared_ptr<PhoneLinkingCache> cache = phone_linking_cache_.load();
  if (!cache) return base::Fail("received code pair notification without a pending pairing");
  deps_.set_paired(false);
  std::string ref = BytesOf(node, "link_code_pairing_ref");
  // A notification for another attempt stops here, before its data is combined with this attempt's
  // code and keys.
  if (ref != cache->pairingRef) return base::Fail("pairing ref mismatch in code pair notification");
  bool found = false;
  std::string wrapped = BytesOf(node, "link_code_pairing_wrapped_primary_ephemeral_pub", &found);
  if (!found) {
    return base::Fail(ElementMissingError{"link_code_pairing_wrapped_primary_ephemeral_pub", "notification"}.AsError());
  }
  // The layout is a 32-byte salt, a 16-byte counter block and the 32-byte encrypted key: 32 + 16 +
  // 32 = 80. So 79 bytes are refused, and bytes past the 80th are ignored.
  if (wrapped.size() < 80) {
    return base::Fail(
        fmt::format("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: {}", wrapped.size()));
  }
  // Only presence is tested here; the second x25519 call rejects a length other than 32, before
  // the secret is stored or anything is sent.
  std::string primary_identity = BytesOf(node, "primary_identity_pub", &found);
  if (!found) return base::Fail(ElementMissingError{"primary_identity_pub", "notification"}.AsError());

  // This value travels inside the encrypted bundle and also enters the pairing secret, so the
  // phone can derive the same secret. The salt and nonce below go in the clear in front of the
  // bundle.
  std::string adv_random = base::SecureRandomBytes(32);
  std::string bundle_salt = base::SecureRandomBytes(32);
  std::string bundle_nonce = base::SecureRandomBytes(12);

  // The phone's ephemeral key, under a key only the linking code gives.
  uint8_t link_key[32];
  // The salt is the first 32 bytes of the wrapped field. The 1 << 17 = 131072 rounds make each
  // guess at the short code costly, and must match the phone's count or the derived key differs.
  if (PKCS5_PBKDF2_HMAC(cache->linkingCode.data(), static_cast<int>(cache->linkingCode.size()),
                        reinterpret_cast<const uint8_t*>(wrapped.data()), 32, 1 << 17, EVP_sha256(), 32,
                        link_key) != 1) {
    return base::Fail("failed to create link cipher: PBKDF2 failed");
  }
  std::string primary_ephemeral(32, '\0');
  {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    // CTR adds no padding, so 32 bytes in give 32 out and no final call is needed. It has no
    // integrity check either: a wrong linking code still yields 32 bytes, and the mismatch is not
    // noticed at this step.
    bool ok = c &&
              EVP_DecryptInit_ex(c, EVP_aes_256_ctr(), nullptr, link_key,
                                 reinterpret_cast<const uint8_t*>(wrapped.data() + 32)) == 1 &&
              EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(primary_ephemeral.data()), &len,
                                reinterpret_cast<const uint8_t*>(wrapped.data() + 48), 32) == 1 &&
              len == 32;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return base::Fail("failed to create link cipher: AES-CTR failed");
  }
  auto ephemeral_shared = x25519(cache->keyPair.Priv, primary_ephemeral);
  if (!ephemeral_shared) {
    return base::Fail(base::Error("failed to compute ephemeral shared secret: " + ephemeral_shared.error().What(),
                                  ephemeral_shared.error()));
  }
  std::string bundle_key =
      util::hkdfutil::SHA256(*ephemeral_shared, bundle_salt, "link_code_pairing_key_bundle_encryption_key", 32);
  auto gcm = util::gcmutil::Prepare(Span(bundle_key));
  if (!gcm) return base::Fail(base::Error("failed to create key bundle cipher: " + gcm.error().What(), gcm.error()));
  // The order is our identity key, the phone's identity key, then the random part.
  std::string plaintext = Raw(deps_.store->IdentityKey.Pub) + primary_identity + adv_random;
  auto sealed = (*gcm)->Seal(Span(bundle_nonce), Span(plaintext));
  if (!sealed)
    return base::Fail(base::Error("failed to create key bundle GCM: " + sealed.error().What(), sealed.error()));
  // The phone needs the salt and nonce to open the bundle, so they lead: bytes 0 to 31 are the
  // salt, 32 to 43 the nonce, and the sealed data starts at 44.
  std::string wrapped_bundle = bundle_salt + bundle_nonce + std::string(sealed->begin(), sealed->end());

  auto identity_shared = x25519(deps_.store->IdentityKey.Priv, primary_identity);
  if (!identity_shared) {
    return base::Fail(base::Error("failed to compute identity shared key: " + identity_shared.error().What(),
                                  identity_shared.error()));
  }
  // The input is three 32-byte parts, 96 bytes in all, and their order matters: the phone has to
  // join them the same way to reach the same secret.
  std::string adv_secret =
      util::hkdfutil::SHA256(*ephemeral_shared + *identity_shared + adv_random, "", "adv_secret", 32);
  // Set only after each local step has succeeded, so an earlier failure keeps the previous secret,
  // and before the request, so that a quick pair-success is already checked with the new one. QR
  // codes made earlier carry the replaced secret.
  deps_.store->SetAdvSecretKey(adv_secret);

  auto bytes = [](const std::string& s) { return binary::Bytes(s.begin(), s.end()); };
  IqRequest q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID();
  // The ref is echoed so the answer can be matched to the attempt. Our identity key is sent in the
  // clear here as well as inside the bundle.
  q.Content = std::vector<binary::Node>{
      binary::Node{"link_code_companion_reg",
                   {{"jid", cache->jid}, {"stage", "companion_finish"}},
                   std::vector<binary::Node>{
                       binary::Node{"link_code_pairing_wrapped_key_bundle", {}, bytes(wrapped_bundle)},
                       binary::Node{"companion_identity_public", {}, bytes(Raw(deps_.store->IdentityKey.Pub))},
                       binary::Node{"link_code_pairing_ref", {}, bytes(ref)},
                   }}};
  // Only the success of the request matters; the content of the response is not read. The pairing
  // itself ends later, when pair-success reaches handlePair.
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) return base::Fail(resp.error());
  return {};
}

}  // namespace corvimbel
