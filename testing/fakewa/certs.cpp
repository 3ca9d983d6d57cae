/*
 * Makes the certificate chain for a server key, and signs and checks messages with XEdDSA through
 * libsignal-protocol-c. BuildCertChain draws a new intermediate key on each call, serialises both
 * certificates' details, signs those bytes and works in the defects asked for, before or after
 * signing depending on which check should fail. Signing and verifying share one library context
 * behind a mutex. A library failure while signing aborts the process, while a failed verification
 * is just false.
 */
#include "testing/fakewa/certs.h"

#include <curve.h>
#include <openssl/rand.h>
#include <signal_protocol.h>

#include <cstdlib>

#include "base/mutex.h"
#include "testing/fakewa/noise.h"
#include "testing/fakewa/test_values.h"
#include "waCert/WACert.pb.h"

namespace velqor::testing::fakewa {

namespace {

// OpenSSL reports success as 1, the library expects 0 for success and a negative number for
// failure.
int RandomBytes(uint8_t* data, size_t len, void*) { return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : -1; }
// Signing uses none of these; the library only insists that they are set.
int NoHmacInit(void**, const uint8_t*, size_t, void*) { return -1; }
int NoUpdate(void*, const uint8_t*, size_t, void*) { return -1; }
int NoFinal(void*, signal_buffer**, void*) { return -1; }
void NoCleanup(void*, void*) {}
int NoDigestInit(void**, void*) { return -1; }
int NoCipher(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, void*) {
  return -1;
}

// libsignal-protocol-c's context with the one primitive its signing needs: randomness.
signal_context* SigningContext() {
  // Built on first use and kept for the life of the process. The provider may be a local variable
  // because the library copies it into the context.
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) std::abort();
    signal_crypto_provider p{};
    p.random_func = RandomBytes;
    p.hmac_sha256_init_func = NoHmacInit;
    p.hmac_sha256_update_func = NoUpdate;
    p.hmac_sha256_final_func = NoFinal;
    p.hmac_sha256_cleanup_func = NoCleanup;
    p.sha512_digest_init_func = NoDigestInit;
    p.sha512_digest_update_func = NoUpdate;
    p.sha512_digest_final_func = NoFinal;
    p.sha512_digest_cleanup_func = NoCleanup;
    p.encrypt_func = NoCipher;
    p.decrypt_func = NoCipher;
    if (signal_context_set_crypto_provider(c, &p) != 0) std::abort();
    return c;
  }();
  return ctx;
}

base::Mutex sign_mu;

// Cuts or pads to exactly n bytes: a 64-byte signature becomes 63 by losing its last byte, or 65
// by gaining a filler byte.
std::string Sized(std::string s, size_t n) {
  s.resize(n, '\x5a');
  return s;
}

}  // namespace

const std::array<uint8_t, 32>& TestRootPublicKey() {
  static const std::array<uint8_t, 32> pub = KeyPairFromPrivate(kTestRootPrivateKey).Public;
  return pub;
}

std::string XEdDSASign(const std::array<uint8_t, 32>& priv, std::string_view message) {
  base::MutexLock g(sign_mu);
  signal_context* ctx = SigningContext();
  ec_private_key* key = nullptr;
  if (curve_decode_private_point(&key, priv.data(), priv.size(), ctx) != 0) std::abort();
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(ctx, &sig, key, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  SIGNAL_UNREF(key);
  if (rc != 0 || !sig) std::abort();
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(sig)), signal_buffer_len(sig));
  signal_buffer_free(sig);
  return out;
}

bool XEdDSAVerify(const std::array<uint8_t, 32>& pub, std::string_view message, std::string_view sig) {
  base::MutexLock g(sign_mu);
  signal_context* ctx = SigningContext();
  uint8_t typed[33];
  typed[0] = 5;  // the Signal Protocol's type byte of a Curve25519 key
  std::copy(pub.begin(), pub.end(), typed + 1);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, typed, sizeof typed, ctx) != 0) return false;
  // The library answers 1 for a valid signature, 0 for a wrong one and a negative number for an
  // error such as a bad length, so only 1 counts.
  int rc = curve_verify_signature(key, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                  reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
  SIGNAL_UNREF(key);
  return rc == 1;
}

std::string BuildCertChain(const CertOptions& o, const std::array<uint8_t, 32>& server_static) {
  // Each of these bytes has its continuation bit set, so the first protobuf tag never ends and
  // parsing fails.
  if (o.Garbage) return std::string("\xff\xff\xff\xff", 4);
  // XEdDSA signs with the private scalar as it is, so signing keys are clamped first.
  auto clamped = [] {
    Key32 k = GenerateKeyPair().Private;
    // Clears the three lowest bits and the highest one and sets the second highest. The public key
    // is then derived again from the changed scalar, so the pair matches.
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    return KeyPairFromPrivate(k);
  };
  KeyPair inter_key = clamped();
  Key32 root = kTestRootPrivateKey;
  // Only the signing key changes. The details stay as they would be, so nothing but the check
  // against the root fails.
  if (o.WrongRoot) root = clamped().Private;

  WACert::CertChain::NoiseCertificate::Details idet;
  idet.set_serial(o.IntermediateSerial);
  idet.set_issuerserial(o.IntermediateIssuerSerial);
  // The length is changed before signing, so the signature still covers the odd-sized key and only
  // the key itself is wrong.
  idet.set_key(Sized(std::string(inter_key.Public.begin(), inter_key.Public.end()), o.IntermediateKeyLength));
  if (o.IntermediateNotBefore) idet.set_notbefore(*o.IntermediateNotBefore);
  if (o.IntermediateNotAfter) idet.set_notafter(*o.IntermediateNotAfter);
  std::string idet_bytes = idet.SerializeAsString();

  WACert::CertChain::NoiseCertificate::Details ldet;
  ldet.set_serial(o.IntermediateSerial + 1);
  ldet.set_issuerserial(o.LeafIssuerSerial.value_or(o.IntermediateSerial));
  std::string leaf_key(server_static.begin(), server_static.end());
  // Also done before signing: the leaf's signature holds, and only the comparison with the
  // server's static key fails.
  if (o.LeafKeyMismatch) leaf_key.back() = static_cast<char>(leaf_key.back() ^ 1);
  ldet.set_key(leaf_key);
  if (o.LeafNotBefore) ldet.set_notbefore(*o.LeafNotBefore);
  if (o.LeafNotAfter) ldet.set_notafter(*o.LeafNotAfter);
  std::string ldet_bytes = ldet.SerializeAsString();

  std::string isig = Sized(XEdDSASign(root, idet_bytes), o.IntermediateSignatureLength);
  std::string lsig = XEdDSASign(inter_key.Private, ldet_bytes);
  // Flips one bit and keeps the length. It has to come before the resizing, since a signature cut
  // to fewer than 11 bytes has no byte 10.
  if (o.BadLeafSignature) lsig[10] = static_cast<char>(lsig[10] ^ 0x40);
  lsig = Sized(lsig, o.LeafSignatureLength);

  WACert::CertChain chain;
  // A chain without an intermediate differs from one whose intermediate is present but empty,
  // which is what leaving out both its details and its signature gives.
  if (!o.MissingIntermediate) {
    auto* i = chain.mutable_intermediate();
    if (!o.MissingIntermediateDetails) i->set_details(idet_bytes);
    if (!o.MissingIntermediateSignature) i->set_signature(isig);
  }
  auto* l = chain.mutable_leaf();
  if (!o.MissingLeafDetails) l->set_details(ldet_bytes);
  if (!o.MissingLeafSignature) l->set_signature(lsig);
  return chain.SerializeAsString();
}

}  // namespace velqor::testing::fakewa
