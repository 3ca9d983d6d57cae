/*
 * Makes Curve25519 key pairs with OpenSSL, and signs and verifies with libsignal. New pairs get
 * their public half from NewKeyPairFromPrivateKey; a pre-key is such a pair with an ID, and a
 * signed one also passes through Sign to SignMessage. Failures while making keys or signatures end
 * in CHECK, whereas VerifySignature reports a failure as false.
 */
#include "corvimbel/keys/keys.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <curve.h>
#include <signal_protocol.h>

#include "base/check.h"
#include "corvimbel/signalcrypto/signalcrypto.h"

namespace corvimbel::keys {

KeyPair NewKeyPairFromPrivateKey(const Key& priv) {
  KeyPair kp;
  kp.Priv = priv;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  // len goes in as the buffer size and comes back as the number of bytes written, hence the
  // comparison with 32 afterwards.
  size_t len = kp.Pub.size();
  CHECK(pkey && EVP_PKEY_get_raw_public_key(pkey, kp.Pub.data(), &len) == 1 && len == 32,
        "no X25519 public key for a private key");
  EVP_PKEY_free(pkey);
  return kp;
}

KeyPair NewKeyPair() {
  Key priv;
  CHECK(RAND_bytes(priv.data(), static_cast<int>(priv.size())) == 1, "the secure random generator failed");
  // Clamping clears the low three bits and the top bit and sets the one below it: a first byte of
  // 0xFF becomes 0xF8, a last byte of 0x00 becomes 0x40 and one of 0xFF becomes 0x7F.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(uint32_t key_id) {
  PreKey pk;
  // Assigns only the KeyPair base, so Signature stays empty until CreateSignedPreKey fills it.
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = key_id;
  return pk;
}

PreKey KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk = NewPreKey(key_id);
  pk.Signature = Sign(pk);
  return pk;
}

Signature KeyPair::Sign(const KeyPair& key_to_sign) const {
  // The signed message is 33 bytes long; a verifier has to build the same prefix or the signature
  // will not match.
  std::string msg(1, static_cast<char>(DjbType));
  msg.append(reinterpret_cast<const char*>(key_to_sign.Pub.data()), key_to_sign.Pub.size());
  return SignMessage(Priv, msg);
}

Signature SignMessage(const Key& priv, std::string_view message) {
  signal_context* ctx = signalcrypto::Global();
  ec_private_key* key = nullptr;
  CHECK(curve_decode_private_point(&key, priv.data(), priv.size(), ctx) == 0, "libsignal refused a private key");
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(ctx, &sig, key, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  SIGNAL_UNREF(key);
  CHECK(rc == 0 && sig && signal_buffer_len(sig) == 64, "no 64-byte XEdDSA signature");
  Signature out;
  std::memcpy(out.data(), signal_buffer_data(sig), 64);
  signal_buffer_free(sig);
  return out;
}

bool VerifySignature(const Key& pub, std::string_view message, std::string_view sig) {
  // libsignal decodes a public key from its 33-byte form, so the type byte is put before the raw
  // 32 bytes.
  uint8_t encoded[33];
  encoded[0] = DjbType;
  std::memcpy(encoded + 1, pub.data(), 32);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, encoded, sizeof encoded, signalcrypto::Global()) != 0) return false;
  int rc = curve_verify_signature(key, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                  reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
  SIGNAL_UNREF(key);
  // libsignal returns 1 for a match, 0 for a mismatch and a negative code for an error; comparing
  // with 1 turns the last two into false.
  return rc == 1;
}

}  // namespace corvimbel::keys
