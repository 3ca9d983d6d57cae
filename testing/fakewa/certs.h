// The server's certificate chain as the Noise handshake carries it: an intermediate
// signed by the root and a leaf, for the server's static key, signed by the
// intermediate. Every check a client makes has a knob that breaks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqor::testing::fakewa {

struct CertOptions {
  bool WrongRoot = false;         // the intermediate is signed by some other key
  bool BadLeafSignature = false;  // the leaf's signature does not verify
  size_t IntermediateSignatureLength = 64;
  size_t LeafSignatureLength = 64;
  uint32_t IntermediateSerial = 7;
  uint32_t IntermediateIssuerSerial = 0;
  std::optional<uint32_t> LeafIssuerSerial;  // unset: the intermediate's serial
  size_t IntermediateKeyLength = 32;
  bool LeafKeyMismatch = false;  // the leaf names a key that differs in its last byte
  // Unix seconds; unset leaves the field out (0 on the wire).
  std::optional<uint64_t> IntermediateNotBefore = 1, IntermediateNotAfter = 4102444800;
  std::optional<uint64_t> LeafNotBefore = 1, LeafNotAfter = 4102444800;
  bool MissingIntermediateDetails = false, MissingIntermediateSignature = false;
  bool MissingLeafDetails = false, MissingLeafSignature = false;
  bool MissingIntermediate = false;
  bool Garbage = false;  // bytes that are no certificate chain at all
};

// The serialised CertChain for the server's static public key.
std::string BuildCertChain(const CertOptions& opts, const std::array<uint8_t, 32>& server_static);

// XEdDSA signature of message by a Curve25519 private key, as the Signal Protocol signs.
std::string XEdDSASign(const std::array<uint8_t, 32>& priv, std::string_view message);
// True when sig is an XEdDSA signature of message by the Curve25519 public key pub.
bool XEdDSAVerify(const std::array<uint8_t, 32>& pub, std::string_view message, std::string_view sig);

}  // namespace velqor::testing::fakewa
