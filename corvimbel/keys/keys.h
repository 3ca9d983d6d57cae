// Curve25519 key pairs and pre-keys of a device, and the Signal-style signature of a
// pre-key by the identity key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvimbel::keys {

using Key = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
struct PreKey;

// The Signal Protocol's type byte of a Curve25519 public key.
inline constexpr uint8_t DjbType = 5;

struct KeyPair {
  Key Pub{};   // Curve25519 public key
  Key Priv{};  // private scalar

  // A signed pre-key with this (identity) pair as the signer.
  PreKey CreateSignedPreKey(uint32_t key_id) const;
  // The XEdDSA signature of the byte 5 followed by the public key of key_to_sign.
  Signature Sign(const KeyPair& key_to_sign) const;

  bool operator==(const KeyPair&) const = default;
};

struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  std::optional<keys::Signature> Signature;  // none for a one-time pre-key

  bool operator==(const PreKey&) const = default;
};

// A fresh clamped pair from the secure random source (a broken source stops the program).
KeyPair NewKeyPair();
// The pair of a stored private key; the key is kept as given (X25519 clamps on use).
KeyPair NewKeyPairFromPrivateKey(const Key& priv);
// A new one-time pre-key with the ID and no signature.
PreKey NewPreKey(uint32_t key_id);

// XEdDSA over Curve25519, as the Signal Protocol signs and verifies.
Signature SignMessage(const Key& priv, std::string_view message);
// True only when sig is a valid signature of message by pub.
bool VerifySignature(const Key& pub, std::string_view message, std::string_view sig);

}  // namespace corvimbel::keys
