// AES-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext: the
// cipher of the Noise handshake and transport and of sealed message payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace corvimbel::util::gcmutil {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The failure of every open whose tag does not match: "cipher: message authentication failed".
extern const base::Error ErrOpen;
// A nonce that is not 12 bytes long: "crypto/cipher: incorrect nonce length given to GCM".
extern const base::Error ErrNonceSize;

// One AES-GCM key ready for use. Safe for concurrent use by several threads; each
// direction (seal, open) keeps its own key schedule and is serialised on its own.
class Cipher {
 public:
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  size_t NonceSize() const { return kNonceSize; }
  size_t Overhead() const { return kTagSize; }

  // ciphertext || tag in a new buffer.
  base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> ad = {}) const;
  // Writes ciphertext || tag into out, which must hold plaintext.size() + 16 bytes.
  // out may begin at plaintext's first byte (sealing in place).
  base::Status SealTo(std::span<uint8_t> out, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> ad = {}) const;
  // The plaintext in a new buffer; ErrOpen when the tag does not match.
  base::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                          std::span<const uint8_t> ad = {}) const;
  // Opens buf (ciphertext || tag) in place: on success the plaintext is the returned
  // view, the first buf.size() - 16 bytes of buf. On failure buf's content is undefined.
  base::Result<std::span<uint8_t>> OpenInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> buf,
                                               std::span<const uint8_t> ad = {}) const;

 private:
  struct Impl;
  explicit Cipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend base::Result<std::shared_ptr<Cipher>> Prepare(std::span<const uint8_t> key);
};

// An AES cipher of the key's size (16, 24 or 32 bytes: AES-128, -192 or -256) in GCM.
// Error "failed to initialize AES cipher: crypto/aes: invalid key size N" otherwise.
base::Result<std::shared_ptr<Cipher>> Prepare(std::span<const uint8_t> key);

// Prepare, then seal into a new buffer. The only error is Prepare's (or a bad nonce).
base::Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> plaintext, std::span<const uint8_t> ad = {});
// Prepare, then open into a new buffer; a tag mismatch is ErrOpen itself, not wrapped.
base::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad = {});

}  // namespace corvimbel::util::gcmutil
