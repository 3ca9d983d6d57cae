// The server's side of the Noise XX handshake (Noise_XX_25519_AESGCM_SHA256), written
// from the Noise Protocol Framework's own definitions (CipherState, SymmetricState,
// HKDF over HMAC-SHA256) and independent of the client's handshake code, so that a
// misreading on one side is not mirrored on the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/fakewa/server.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

using Key32 = std::array<uint8_t, 32>;

struct KeyPair {
  Key32 Private{};
  Key32 Public{};
};

KeyPair GenerateKeyPair();
// The pair of a given (clamped) private key.
KeyPair KeyPairFromPrivate(const Key32& priv);
// X25519; fails on a low-order public key (an all-zero result).
base::Result<Key32> DH(const Key32& priv, std::span<const uint8_t> pub);

// Noise's CipherState: a key (or none) and a 64-bit nonce. Nonces are 32 zero bits and
// the counter big-endian, as the framework defines for AESGCM.
class CipherState {
 public:
  void InitializeKey(std::optional<Key32> k);
  bool HasKey() const { return k_.has_value(); }
  uint64_t Nonce() const { return n_; }
  std::vector<uint8_t> EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext);
  base::Result<std::vector<uint8_t>> DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext);

 private:
  std::optional<Key32> k_;
  uint64_t n_ = 0;
};

class SymmetricState {
 public:
  void InitializeSymmetric(std::string_view protocol_name);
  void MixKey(std::span<const uint8_t> ikm);
  void MixHash(std::span<const uint8_t> data);
  std::vector<uint8_t> EncryptAndHash(std::span<const uint8_t> plaintext);
  base::Result<std::vector<uint8_t>> DecryptAndHash(std::span<const uint8_t> ciphertext);
  std::pair<CipherState, CipherState> Split() const;
  const Key32& H() const { return h_; }
  const Key32& CK() const { return ck_; }

 private:
  CipherState cs_;
  Key32 ck_{};
  Key32 h_{};
};

// The responder of XX: ← e; → e, ee, s, es; ← s, se.
class NoiseResponder {
 public:
  static constexpr std::string_view kProtocolName = "Noise_XX_25519_AESGCM_SHA256";

  explicit NoiseResponder(KeyPair static_key, std::span<const uint8_t> prologue = kConnHeader);

  // The client's first message: its ephemeral key. WhatsApp's first message has no
  // payload field at all, so nothing further is mixed in.
  base::Status ReadMessageA(std::span<const uint8_t> client_ephemeral);

  struct MessageB {
    std::vector<uint8_t> Ephemeral;  // 32 bytes
    std::vector<uint8_t> Static;     // encrypted static key, 48 bytes
    std::vector<uint8_t> Payload;    // encrypted payload
  };
  // static_plaintext replaces the static key inside the encryption (to test a
  // client's length check); the key agreement still uses the real one.
  base::Result<MessageB> WriteMessageB(std::span<const uint8_t> payload,
                                       std::optional<std::vector<uint8_t>> static_plaintext = std::nullopt);

  struct MessageC {
    Key32 ClientStatic{};
    std::vector<uint8_t> Payload;
  };
  base::Result<MessageC> ReadMessageC(std::span<const uint8_t> encrypted_static,
                                      std::span<const uint8_t> encrypted_payload);

  // After message C: (ours to send, ours to receive).
  std::pair<CipherState, CipherState> Split() const;
  const Key32& HandshakeHash() const { return ss_.H(); }
  const KeyPair& Ephemeral() const { return e_; }
  const KeyPair& Static() const { return s_; }

 private:
  SymmetricState ss_;
  KeyPair s_;
  KeyPair e_;
  Key32 re_{};
};

// The handshake in the plain layout these tests use on the wire (WhatsApp wraps the
// same fields in protocol buffers, which the full fake server adds):
//   client → e (32 bytes)
//   server → e (32) ‖ encrypted static (48) ‖ encrypted payload
//   client → encrypted static (48) ‖ encrypted payload
struct RawHandshake {
  Key32 ClientStatic{};
  std::vector<uint8_t> ClientPayload;
  CipherState Send;
  CipherState Receive;
};
base::Result<RawHandshake> RespondRaw(Conn& conn, const KeyPair& static_key, std::span<const uint8_t> payload,
                                      std::chrono::nanoseconds timeout = testenv::kWait);

}  // namespace velqor::testing::fakewa
