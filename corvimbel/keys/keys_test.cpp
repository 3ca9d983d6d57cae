/*
 * Exercises key derivation, clamping and pre-key signatures. Fresh random keys serve the
 * round-trip checks, while one fixed X25519 pair ties the derivation to a published result. The
 * signature checks build the signed bytes by hand, so a change to the prefix used by Sign shows up
 * here.
 */
#include "corvimbel/keys/keys.h"

#include <string>

#include <gtest/gtest.h>

namespace corvimbel::keys {
namespace {

// The length is passed explicitly, so zero bytes inside a key do not cut the string short.
std::string Bytes(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }
std::string Bytes(const Signature& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

TEST(KeysTest, NewKeyPairIsClampedAndRederivable) {
  // An unclamped random first byte would still be divisible by 8 one time in eight, so a single
  // round could miss a lost clamp; fifty rounds make that very unlikely.
  for (int i = 0; i < 50; i++) {
    KeyPair kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] % 8, 0);
    // The range 64 to 127 means that the top bit is clear and the one below it is set.
    EXPECT_GE(kp.Priv[31], 64);
    EXPECT_LE(kp.Priv[31], 127);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv).Pub, kp.Pub);
  }
}

TEST(KeysTest, UnclampedPrivateKeyGivesSamePublicKeyAsClampedForm) {
  KeyPair kp = NewKeyPair();
  Key raw = kp.Priv;
  // Sets just the bits that clamping clears. X25519 masks them again on use, so the scalar and its
  // public key stay the same although the stored bytes differ.
  raw[0] |= 7;
  raw[31] |= 128;
  KeyPair other = NewKeyPairFromPrivateKey(raw);
  EXPECT_EQ(other.Priv, raw);  // kept as given
  EXPECT_EQ(other.Pub, kp.Pub);
}

TEST(KeysTest, KnownX25519Vector) {
  // RFC 7748 section 6.1: Alice's private key and public key.
  const uint8_t priv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                            0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                            0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const uint8_t pub[32] = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                           0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                           0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  Key k;
  std::copy(priv, priv + 32, k.begin());
  Key want;
  std::copy(pub, pub + 32, want.begin());
  EXPECT_EQ(NewKeyPairFromPrivateKey(k).Pub, want);
}

TEST(KeysTest, SignedPreKeyVerifiesOverTypedKeyOnly) {
  KeyPair identity = NewKeyPair();
  PreKey spk = identity.CreateSignedPreKey(7);
  ASSERT_TRUE(spk.Signature.has_value());
  EXPECT_EQ(spk.KeyID, 7u);
  std::string typed = std::string(1, '\x05') + Bytes(spk.Pub);
  EXPECT_TRUE(VerifySignature(identity.Pub, typed, Bytes(*spk.Signature)));
  // Dropping the type byte leaves a 32-byte message that was never signed; the next check keeps
  // the right message but uses an unrelated signer.
  EXPECT_FALSE(VerifySignature(identity.Pub, Bytes(spk.Pub), Bytes(*spk.Signature)));
  EXPECT_FALSE(VerifySignature(NewKeyPair().Pub, typed, Bytes(*spk.Signature)));
  // Two signatures of the same key differ (fresh randomness) and both verify.
  Signature again = identity.Sign(spk);
  EXPECT_NE(again, *spk.Signature);
  EXPECT_TRUE(VerifySignature(identity.Pub, typed, Bytes(again)));
  // A truncated signature never verifies.
  EXPECT_FALSE(VerifySignature(identity.Pub, typed, Bytes(again).substr(0, 63)));
}

TEST(KeysTest, OneTimePreKeyHasNoSignature) {
  // Comes from the same pair creation as a signed pre-key but never reaches Sign.
  PreKey pk = NewPreKey(42);
  EXPECT_EQ(pk.KeyID, 42u);
  EXPECT_FALSE(pk.Signature.has_value());
}

}  // namespace
}  // namespace corvimbel::keys
