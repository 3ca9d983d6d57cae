// The symmetric state of the Noise XX handshake (X25519, AES-256-GCM, SHA-256): the
// running hash, the chaining key, the current cipher and its nonce counter. The
// client's connection logic drives it in the order of the XX pattern and then calls
// Finish for the transport socket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/socket/noise_socket.h"
#include "corvimbel/util/gcmutil/gcmutil.h"

namespace corvimbel::socket {

// "Noise_XX_25519_AESGCM_SHA256" and four zero bytes: exactly 32 bytes, so Start
// takes it as the hash unchanged.
inline constexpr std::string_view NoiseStartPattern{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

class NoiseHandshake {
 public:
  // An empty state: hash and chaining key zero, the cipher keyed with zeros.
  NoiseHandshake();

  // h = the pattern when it is 32 bytes long, else its SHA-256; ck = h; k from h;
  // then the prologue is authenticated.
  void Start(std::string_view pattern, std::span<const uint8_t> prologue);
  // h = SHA-256(h || data).
  void Authenticate(std::span<const uint8_t> data);
  // Seals with the current key, the next nonce and h as additional data, then
  // authenticates the ciphertext.
  std::vector<uint8_t> Encrypt(std::span<const uint8_t> plaintext);
  // The counter advances whether or not the open succeeds; only on success is the
  // ciphertext authenticated. A tag mismatch is gcmutil::ErrOpen, unwrapped.
  base::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> ciphertext);
  // X25519(priv, pub) mixed into the key. Error "failed to do x25519 scalar
  // multiplication: ..." (a low-order public key, or keys not 32 bytes long); the
  // state is then unchanged.
  base::Status MixSharedSecretIntoKey(std::span<const uint8_t> priv, std::span<const uint8_t> pub);
  // (ck, k) = HKDF-SHA256(salt ck, input), first and second 32 bytes; the counter restarts at 0.
  void MixIntoKey(std::span<const uint8_t> input);
  // Derives the transport keys (the first half of HKDF(ck, empty) writes, the second
  // reads) and builds the Noise socket over fs.
  std::shared_ptr<NoiseSocket> Finish(std::shared_ptr<FrameSocket> fs, FrameHandler on_frame,
                                      DisconnectHandler on_disconnect);

  const std::array<uint8_t, 32>& Hash() const { return hash_; }
  const std::array<uint8_t, 32>& ChainingKey() const { return salt_; }
  uint32_t Counter() const { return counter_.load(); }

 private:
  uint32_t PostIncrementCounter() { return counter_.fetch_add(1); }

  std::array<uint8_t, 32> hash_{};
  std::array<uint8_t, 32> salt_{};
  std::shared_ptr<util::gcmutil::Cipher> key_;
  std::atomic<uint32_t> counter_{0};
};

// HKDF-SHA256 (RFC 5869) with empty info: the first 64 bytes as two keys.
std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> ExtractAndExpand(std::span<const uint8_t> salt,
                                                                             std::span<const uint8_t> input);
std::array<uint8_t, 32> Sha256Slice(std::span<const uint8_t> data);

}  // namespace corvimbel::socket
