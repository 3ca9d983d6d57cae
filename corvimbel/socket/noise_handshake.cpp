/*
 * Runs the symmetric side of the handshake over three linked values: the running hash, the
 * chaining key and the cipher with its counter. Start seeds them, each mixed secret replaces the
 * chaining key and the cipher, and each message sealed or opened feeds its ciphertext into the
 * hash. Because the hash is also the additional data of the next message, both peers must make the
 * same calls in the same order. Finish then turns the last chaining key into two transport
 * ciphers.
 */
#include "corvimbel/socket/noise_handshake.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <string>

namespace corvimbel::socket {

namespace {

std::shared_ptr<util::gcmutil::Cipher> MustPrepare(std::span<const uint8_t> key) {
  // Every key here is 32 bytes, which Prepare always accepts.
  return util::gcmutil::Prepare(key).value();
}

}  // namespace

std::array<uint8_t, 32> Sha256Slice(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> ExtractAndExpand(std::span<const uint8_t> salt,
                                                                             std::span<const uint8_t> input) {
  std::array<uint8_t, 64> okm{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go before the
  // derivation.
  EVP_KDF_free(kdf);
  // The parameter constructor takes a non-const char pointer, hence an array and not a literal;
  // length 0 makes it measure the string.
  char digest[] = "SHA256";
  // Empty inputs (Finish mixes in nothing) still need a pointer for the library.
  static uint8_t none = 0;
  auto ptr = [](std::span<const uint8_t> b) { return b.empty() ? &none : const_cast<uint8_t*>(b.data()); };
  // These entries store pointers, not copies, so the digest name, input and salt must stay alive
  // until the derive call returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(input), input.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  // With SHA-256 and 64 bytes of output HKDF cannot fail; a failing library would
  // leave zeros, which no peer would accept, rather than crash.
  EVP_KDF_derive(kctx, okm.data(), okm.size(), params);
  EVP_KDF_CTX_free(kctx);
  std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> out;
  // Bytes 0 to 31 become the first key and bytes 32 to 63 the second.
  std::copy(okm.begin(), okm.begin() + 32, out.first.begin());
  std::copy(okm.begin() + 32, okm.end(), out.second.begin());
  return out;
}

// Reading hash_ here works because it is declared before key_, so it is already zeroed when the
// cipher is prepared.
NoiseHandshake::NoiseHandshake() : key_(MustPrepare(hash_)) {}

void NoiseHandshake::Start(std::string_view pattern, std::span<const uint8_t> prologue) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size());
  if (bytes.size() == 32)
    std::copy(bytes.begin(), bytes.end(), hash_.begin());
  else
    hash_ = Sha256Slice(bytes);
  salt_ = hash_;
  key_ = MustPrepare(hash_);
  // An empty prologue still changes the hash, to SHA-256 of the old one, so the call cannot be
  // skipped for it.
  Authenticate(prologue);
}

void NoiseHandshake::Authenticate(std::span<const uint8_t> data) {
  std::vector<uint8_t> in;
  in.reserve(hash_.size() + data.size());
  in.insert(in.end(), hash_.begin(), hash_.end());
  in.insert(in.end(), data.begin(), data.end());
  hash_ = Sha256Slice(in);
}

std::vector<uint8_t> NoiseHandshake::Encrypt(std::span<const uint8_t> plaintext) {
  // Encrypt and Decrypt draw on one counter: after a key change, an Encrypt uses 0 and a following
  // Decrypt uses 1.
  auto iv = GenerateIV(PostIncrementCounter());
  // A 12-byte nonce and a prepared key: sealing cannot fail.
  std::vector<uint8_t> ct = key_->Seal(iv, plaintext, hash_).value();
  // Hashing comes after sealing, since the additional data must be the hash from before this
  // message, which is what the peer holds when opening it.
  Authenticate(ct);
  return ct;
}

base::Result<std::vector<uint8_t>> NoiseHandshake::Decrypt(std::span<const uint8_t> ciphertext) {
  auto iv = GenerateIV(PostIncrementCounter());
  auto pt = key_->Open(iv, ciphertext, hash_);
  if (pt) Authenticate(ciphertext);
  return pt;
}

base::Status NoiseHandshake::MixSharedSecretIntoKey(std::span<const uint8_t> priv, std::span<const uint8_t> pub) {
  auto fail = [](const std::string& why) {
    return base::Fail(base::Wrap("failed to do x25519 scalar multiplication", base::Error(why)));
  };
  // Both lengths are checked first because the calls below are told to read exactly 32 bytes.
  if (priv.size() != 32) return fail("curve25519: bad scalar length: " + std::to_string(priv.size()) + ", expected 32");
  if (pub.size() != 32) return fail("curve25519: bad point length: " + std::to_string(pub.size()) + ", expected 32");
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  std::array<uint8_t, 32> secret{};
  size_t len = secret.size();
  // The library refuses an all-zero result, which a low-order public key gives.
  bool ok = a && b && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
            EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == 32;
  // The free functions accept null, so this cleanup serves every outcome, including a key that
  // could not be created.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) return fail("curve25519: bad input point: low order point");
  // This is the first change to the state, so each earlier return leaves keys, hash and counter as
  // they were.
  MixIntoKey(secret);
  return {};
}

void NoiseHandshake::MixIntoKey(std::span<const uint8_t> input) {
  // Restarting at 0 repeats no nonce under one key, because the cipher is replaced below.
  counter_ = 0;
  auto [ck, k] = ExtractAndExpand(salt_, input);
  salt_ = ck;
  key_ = MustPrepare(k);
}

std::shared_ptr<NoiseSocket> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs, FrameHandler on_frame,
                                                    DisconnectHandler on_disconnect) {
  // The peer needs these two keys the other way round, its read key being the first half. The
  // chaining key itself is left unchanged.
  auto [w, r] = ExtractAndExpand(salt_, {});
  return NewNoiseSocket(std::move(fs), MustPrepare(w), MustPrepare(r), std::move(on_frame), std::move(on_disconnect));
}

}  // namespace corvimbel::socket
