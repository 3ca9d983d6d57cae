/*
 * Seals and opens messages with AES-GCM through OpenSSL, expanding a key once and reusing it.
 * Prepare loads the key into two contexts, one per direction, and each later call sets only a
 * nonce. SealTo and OpenInPlace do the cipher work on the caller's buffers; Seal and Open wrap
 * them with buffers of their own. The free Encrypt and Decrypt prepare a cipher for a single
 * message.
 */
#include "corvimbel/util/gcmutil/gcmutil.h"

#include <openssl/evp.h>

#include <climits>
#include <string>

#include "base/mutex.h"

namespace corvimbel::util::gcmutil {

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be private to this source.
const base::Error ErrOpen("cipher: message authentication failed");
const base::Error ErrNonceSize("crypto/cipher: incorrect nonce length given to GCM");

namespace {

const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// OpenSSL takes int lengths; frames and payloads stay far below, but check anyway.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

// The deleter is the Impl's own: a type of this file's anonymous namespace in a field
// of a class with external linkage is a warning where files are compiled together.
struct Cipher::Impl {
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

  // A context carries the state of the message in progress, so its lock is held from setting the
  // nonce to handling the tag. With two locks, a long seal does not hold up an open.
  base::Mutex seal_mu;
  CtxPtr seal GUARDED_BY(seal_mu);
  base::Mutex open_mu;
  CtxPtr open GUARDED_BY(open_mu);
};

Cipher::Cipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting impl_ needs the complete Impl, which the header only declares.
Cipher::~Cipher() = default;

base::Result<std::shared_ptr<Cipher>> Prepare(std::span<const uint8_t> key) {
  const EVP_CIPHER* c = CipherFor(key.size());
  if (!c) {
    base::Error cause("crypto/aes: invalid key size " + std::to_string(key.size()));
    return base::Fail(base::Wrap("failed to initialize AES cipher", cause));
  }
  auto impl = std::make_unique<Cipher::Impl>();
  bool ready;
  {
    // Nobody else has it yet; the contexts are still only touched under their locks.
    base::MutexLock s(impl->seal_mu);
    base::MutexLock o(impl->open_mu);
    impl->seal.reset(EVP_CIPHER_CTX_new());
    impl->open.reset(EVP_CIPHER_CTX_new());
    // Cipher and key are set without a nonce, which comes with each message. The nonce length
    // stays at OpenSSL's GCM default of 12 bytes, the length that kNonceSize enforces.
    ready = impl->seal && impl->open && EVP_EncryptInit_ex(impl->seal.get(), c, nullptr, key.data(), nullptr) == 1 &&
            EVP_DecryptInit_ex(impl->open.get(), c, nullptr, key.data(), nullptr) == 1;
  }
  if (!ready) return base::Fail(base::Wrap("failed to initialize AES cipher", base::Error("openssl refused the key")));
  // Uses new because the constructor is private: Prepare is a friend, std::make_shared is not.
  return std::shared_ptr<Cipher>(new Cipher(std::move(impl)));
}

// Nonces are not tracked here: the caller must not seal two messages with the same nonce under one
// key, as GCM then loses its protection. For 100 bytes of plaintext, out must be exactly 116
// bytes.
base::Status Cipher::SealTo(std::span<uint8_t> out, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                            std::span<const uint8_t> ad) const {
  if (nonce.size() != kNonceSize) return base::Fail(ErrNonceSize);
  if (out.size() != plaintext.size() + kTagSize) return base::Fail("gcmutil: output buffer has the wrong size");
  if (!FitsInt(plaintext.size()) || !FitsInt(ad.size())) return base::Fail("gcmutil: message too long");
  base::MutexLock g(impl_->seal_mu);
  EVP_CIPHER_CTX* ctx = impl_->seal.get();
  int n = 0;
  // Null cipher and key keep the expanded key; only the nonce is replaced, which starts a new
  // message.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // A null output marks the input as associated data, which has to go in before the plaintext.
  // Empty spans are skipped, since their pointer may be null.
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  // For GCM this writes no bytes but completes the tag, which can be fetched only afterwards.
  if (ok) ok = EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &n) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + plaintext.size()) == 1;
  if (!ok) return base::Fail("gcmutil: seal failed");
  return {};
}

base::Result<std::vector<uint8_t>> Cipher::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> ad) const {
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  if (auto st = SealTo(out, nonce, plaintext, ad); !st) return base::Fail(st.error());
  return out;
}

// Input shorter than a tag fails with ErrOpen, just like a mismatch. Exactly 16 bytes is a valid
// sealed empty message: the tag is checked and the view is empty.
base::Result<std::span<uint8_t>> Cipher::OpenInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> buf,
                                                     std::span<const uint8_t> ad) const {
  if (nonce.size() != kNonceSize) return base::Fail(ErrNonceSize);
  if (buf.size() < kTagSize) return base::Fail(ErrOpen);
  if (!FitsInt(buf.size()) || !FitsInt(ad.size())) return base::Fail(ErrOpen);
  // The tag starts at this offset: a 21-byte buf has 5 bytes of body and its tag at offset 5.
  size_t body = buf.size() - kTagSize;
  base::MutexLock g(impl_->open_mu);
  EVP_CIPHER_CTX* ctx = impl_->open.get();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // The expected tag must be in place before the final call, which does the comparison.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), buf.data() + body) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  // Overwrites the ciphertext with plaintext that is not yet authenticated, so nothing may be used
  // from buf until the final call succeeds.
  if (ok && body > 0) ok = EVP_DecryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(body)) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(ctx, buf.data() + body, &n) == 1;
  if (!ok) return base::Fail(ErrOpen);
  return buf.first(body);
}

base::Result<std::vector<uint8_t>> Cipher::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                                std::span<const uint8_t> ad) const {
  // Works on a copy, so the caller's ciphertext stays as it was.
  std::vector<uint8_t> buf(ciphertext.begin(), ciphertext.end());
  auto r = OpenInPlace(nonce, buf, ad);
  if (!r) return base::Fail(r.error());
  // The plaintext starts at buf's first byte, so cutting off the tag is enough.
  buf.resize(r->size());
  return buf;
}

base::Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  // Expands the key on every call; for many messages under one key, keep the Cipher from Prepare.
  // A bad key is reported before a bad nonce.
  auto c = Prepare(key);
  if (!c) return base::Fail(c.error());
  return (*c)->Seal(nonce, plaintext, ad);
}

base::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) {
  auto c = Prepare(key);
  if (!c) return base::Fail(c.error());
  return (*c)->Open(nonce, ciphertext, ad);
}

}  // namespace corvimbel::util::gcmutil
