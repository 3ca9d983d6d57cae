/*
 * Encrypts and decrypts whole strings with AES-CBC through OpenSSL, doing the padding itself.
 * Encrypt pads a copy of the plaintext and Decrypt copies the ciphertext; both hand that copy to
 * Run, which overwrites it in place. Decrypt then passes the result to Unpad. No state outlives a
 * call.
 */
#include "corvimbel/util/cbcutil/cbcutil.h"

#include <openssl/evp.h>

#include <memory>

#include "base/rand.h"

namespace corvimbel::util::cbcutil {

namespace {

constexpr size_t kBlock = 16;

base::Result<const EVP_CIPHER*> CipherFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
  }
  return base::Fail("crypto/aes: invalid key size " + std::to_string(key_size));
}

// Runs the cipher without its own padding over whole blocks, in place.
base::Status Run(bool encrypt, std::string_view key, std::string_view iv, std::string& data) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return base::Fail(cipher.error());
  if (iv.size() != kBlock) return base::Fail("cipher.NewCBCEncrypter: IV length must equal block size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  int n = 0;
  // With padding off, the update puts out every whole block at once, so no final call is needed
  // and n must equal the input size. Left on, decryption would hold the last block back.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), p, &n, p, int(data.size())) != 1 ||
      size_t(n) != data.size()) {
    return base::Fail("AES-CBC failed");
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Unpad(std::string data) {
  if (data.empty()) return data;
  // Goes through unsigned char because a byte such as 0xF0 could otherwise turn negative and then
  // into a huge size. A count of 0 drops nothing.
  size_t p = static_cast<unsigned char>(data.back());
  if (p > data.size()) {
    return base::Fail("padding is greater then the length: " + std::to_string(p) + " / " + std::to_string(data.size()));
  }
  data.resize(data.size() - p);
  return data;
}

base::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return base::Fail("ciphertext isn't a multiple of block size: " + std::to_string(ciphertext.size()) + " / 16");
  }
  std::string data(ciphertext);
  if (auto st = Run(false, key, iv, data); !st) return base::Fail(st.error());
  return Unpad(std::move(data));
}

base::Result<std::string> Encrypt(std::string_view key, std::optional<std::string_view> iv,
                                  std::string_view plaintext) {
  if (auto c = CipherFor(key.size()); !c) return base::Fail(c.error());
  std::string own_iv;
  if (!iv) {
    own_iv = base::SecureRandomBytes(kBlock);
    // iv only views own_iv, which must therefore live until Run is done.
    iv = own_iv;
  }
  // Ranges from 1 to 16: 17 bytes get 15 more and 16 bytes get 16, so the last byte is a padding
  // count whatever the plaintext.
  size_t pad = kBlock - plaintext.size() % kBlock;
  std::string data(plaintext);
  data.append(pad, static_cast<char>(pad));
  if (auto st = Run(true, key, *iv, data); !st) return base::Fail(st.error());
  // own_iv stays empty when the caller supplied the IV, so it also tells which form to return.
  if (own_iv.empty()) return data;
  return own_iv + data;
}

}  // namespace corvimbel::util::cbcutil
