/*
 * Adapts OpenSSL to the callbacks libsignal needs for random bytes, HMAC, SHA-512 and AES, and
 * builds contexts wired to them. Make does the wiring for both kinds: Global shares one context
 * under a process-wide mutex, while OperationContext passes its own mutex as the user data that
 * LockOwn and UnlockOwn get back. HMAC and digest state travels as an opaque pointer from init
 * through update and final to cleanup, which frees it.
 */
#include "corvimbel/signalcrypto/signalcrypto.h"

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <signal_protocol.h>

#include "base/check.h"
#include "base/mutex.h"

namespace corvimbel::signalcrypto {
namespace {

int RandomFn(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int HmacInit(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The MAC context holds its own reference to the algorithm, so this one can go at once, before
  // the null check.
  EVP_MAC_free(mac);
  if (!ctx) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key, key_len, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *hmac_context = ctx;
  return 0;
}

int HmacUpdate(void* hmac_context, const uint8_t* data, size_t data_len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac_context), data, data_len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int HmacFinal(void* hmac_context, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The context is not freed here, since HmacCleanup does that. SHA-256 sets len to 32, and
  // signal_buffer_create copies just those bytes out of the stack array.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmac_context), md, &len, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void HmacCleanup(void* hmac_context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmac_context)); }

int ShaInit(void** digest_context, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digest_context = ctx;
  return 0;
}

int ShaUpdate(void* digest_context, const uint8_t* data, size_t data_len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, data_len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int ShaFinal(void* digest_context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digest_context);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return SG_ERR_UNKNOWN;
  // libsignal reuses the context after a final, so it starts over here.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void ShaCleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

// The key length in bytes picks the AES variant: 32 in CBC mode gives AES-256-CBC. Crypt turns a
// null result into SG_ERR_INVAL.
const EVP_CIPHER* CipherFor(int cipher, size_t key_len) {
  bool cbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
  if (!cbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
  switch (key_len) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

int Crypt(bool enc, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
          size_t iv_len, const uint8_t* in, size_t in_len) {
  const EVP_CIPHER* c = CipherFor(cipher, key_len);
  // OpenSSL reads a full 16-byte IV without being told its length, so a shorter one would be read
  // past its end.
  if (!c || iv_len != 16) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  int rc = SG_ERR_UNKNOWN;
  // Padding makes CBC output up to one block longer than the input: 16 bytes encrypt to 32, and 20
  // also to 32.
  auto* out = static_cast<uint8_t*>(std::malloc(in_len + EVP_MAX_BLOCK_LENGTH));
  int n1 = 0, n2 = 0;
  // Final appends its n2 bytes after the n1 from Update. When decrypting CBC, Update holds back
  // the last block until Final checks its padding: 32 bytes of ciphertext give n1 = 16 and n2 from
  // 0 to 15, and bad padding leaves rc at SG_ERR_UNKNOWN.
  if (out && EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out, &n1, in, static_cast<int>(in_len)) == 1 &&
      EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1) {
    *output = signal_buffer_create(out, static_cast<size_t>(n1) + static_cast<size_t>(n2));
    rc = *output ? 0 : SG_ERR_NOMEM;
  }
  std::free(out);
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

int EncryptFn(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
              const uint8_t* plaintext, size_t plaintext_len, void*) {
  return Crypt(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int DecryptFn(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
              const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return Crypt(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

// Recursive because libsignal may lock again on a thread that already holds the lock.
base::RecursiveMutex& GlobalLock() {
  static base::RecursiveMutex mu;
  return mu;
}
// libsignal's locking functions: it takes the lock in one call and gives it up in
// another, which the analysis cannot pair up.
void LockFn(void*) NO_THREAD_SAFETY_ANALYSIS { GlobalLock().lock(); }
void UnlockFn(void*) NO_THREAD_SAFETY_ANALYSIS { GlobalLock().unlock(); }

void LockOwn(void* ud) NO_THREAD_SAFETY_ANALYSIS { static_cast<base::RecursiveMutex*>(ud)->lock(); }
void UnlockOwn(void* ud) NO_THREAD_SAFETY_ANALYSIS { static_cast<base::RecursiveMutex*>(ud)->unlock(); }

signal_context* Make(base::RecursiveMutex* own) {
  signal_context* ctx = nullptr;
  CHECK(signal_context_create(&ctx, own) == 0, "libsignal context not created");
  signal_crypto_provider p{};
  p.random_func = RandomFn;
  p.hmac_sha256_init_func = HmacInit;
  p.hmac_sha256_update_func = HmacUpdate;
  p.hmac_sha256_final_func = HmacFinal;
  p.hmac_sha256_cleanup_func = HmacCleanup;
  p.sha512_digest_init_func = ShaInit;
  p.sha512_digest_update_func = ShaUpdate;
  p.sha512_digest_final_func = ShaFinal;
  p.sha512_digest_cleanup_func = ShaCleanup;
  p.encrypt_func = EncryptFn;
  p.decrypt_func = DecryptFn;
  CHECK(signal_context_set_crypto_provider(ctx, &p) == 0, "libsignal refused the crypto provider");
  // The pair must match the user data: LockOwn on a context made with null would dereference it.
  CHECK(signal_context_set_locking_functions(ctx, own ? LockOwn : LockFn, own ? UnlockOwn : UnlockFn) == 0,
        "libsignal refused the locking functions");
  return ctx;
}

}  // namespace

signal_context* Global() {
  // Initialisation of a function-local static runs once even when threads race here. It holds a
  // bare pointer, so no destructor tears the context down at exit.
  static signal_context* ctx = Make(nullptr);
  return ctx;
}

struct OperationContext::Lock {
  base::RecursiveMutex mu;
};

// lock_ is declared before ctx_ and so is initialised first; Make needs the address of its mutex.
OperationContext::OperationContext() : lock_(new Lock), ctx_(Make(&lock_->mu)) {}

OperationContext::~OperationContext() {
  // The context still points at the mutex, so it goes first.
  signal_context_destroy(ctx_);
  delete lock_;
}

std::string BufferString(const signal_buffer* b) {
  if (!b) return {};
  return std::string(reinterpret_cast<const char*>(signal_buffer_const_data(b)),
                     signal_buffer_len(const_cast<signal_buffer*>(b)));
}

signal_buffer* NewBuffer(std::string_view data) {
  // The bytes are copied, so data may go away afterwards; null comes back when the allocation
  // fails.
  return signal_buffer_create(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Drops one reference, and the object is destroyed with the last. The cast requires a type that
// starts with signal_type_base, which signal_buffer does not.
void Unref::operator()(void* p) const {
  if (p) signal_type_unref(static_cast<signal_type_base*>(p));
}

}  // namespace corvimbel::signalcrypto
