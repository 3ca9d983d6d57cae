// Pairing pieces shared by the QR, phone-code and passkey paths: the device-identity
// signatures, the pending state of a pairing by code or by passkey, and the client's
// login and pairing state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"
#include "corvimbel/util/keys/keys.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace corvimbel {

// Whether the phone's account key signed details and our identity key (prefix: the
// account or the hosted account one).
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                            const std::string& prefix);
// Our countersignature over details, our identity key and the account key.
keys::Signature generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                                        const std::string& prefix);

// A pairing by linking code that this device started.
struct PhoneLinkingCache {
  types::JID jid;
  keys::KeyPair keyPair;
  std::string linkingCode;
  std::string pairingRef;
};

// A passkey pairing that this device started.
struct PasskeyLinkingCache {
  keys::KeyPair keyPair;
  std::string companionNonce;
  std::string pairingRef;
  int deviceType = 0;
  std::string encryptionKey;  // empty until the continuation derived it
};

}  // namespace corvimbel

namespace corvimbel {

// X25519 of our private key and a peer's public key; an error for a key that is not 32
// bytes or an all-zero result.
base::Result<std::string> x25519(const keys::Key& priv, std::string_view pub);

// The WebAuthn request options a passkey prologue (or the options query's answer) holds.
base::Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node);
// The phone's ephemeral identity of a passkey continuation.
base::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node);
// "XXXX-XXXX": what the user compares on both screens.
std::string passkeyPairingCode(const std::string& companion_nonce, const std::string& phone_public,
                               const std::string& phone_nonce);

}  // namespace corvimbel

namespace corvimbel {

// The state of login outcomes and the pairings by code and by passkey (outcome.cpp,
// pair_code.cpp, pair_passkey.cpp).
struct Client::PairingState {
  std::atomic<int64_t> last_unified_session_{0};  // Unix nanoseconds of the clock, 0 for never
  std::atomic<std::shared_ptr<PhoneLinkingCache>> phone_linking_cache_;
  std::atomic<std::shared_ptr<PasskeyLinkingCache>> passkey_linking_cache_;
  std::atomic<bool> passkey_skip_handoff_ux_{false};
};

}  // namespace corvimbel
