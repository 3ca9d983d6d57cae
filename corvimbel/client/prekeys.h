// Pre-keys on the wire: the node form of one-time and signed pre-keys that uploads,
// fetches and retry receipts share, and the bundle a peer's "user" node decodes to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/keys/keys.h"

namespace corvimbel::store {
struct PreKeyBundle;
}

namespace corvimbel {

// What starts a Signal session with one device of a peer.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;  // none when the server had no one-time key left
  std::optional<keys::Key> PreKeyPublic;
  uint32_t SignedPreKeyID = 0;
  keys::Key SignedPreKeyPublic{};
  keys::Signature SignedPreKeySignature{};
  keys::Key IdentityKey{};

  bool operator==(const PreKeyBundle&) const = default;
};

// The fetch result for one JID: the bundle, or why that user had none.
struct PreKeyResp {
  std::optional<PreKeyBundle> bundle;
  base::Error err;
};

// "registration" holding the registration id as 4 bytes big-endian, as the pre-key
// upload and the retry receipt carry it.
binary::Node registrationNode(uint32_t registration_id);
// "key" (or "skey" with the signature) holding "id" (the low 24 bits, 3 bytes
// big-endian) and "value".
binary::Node preKeyToNode(const keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<keys::PreKey>& keys);
// A pre-key without its private half.
base::Result<keys::PreKey> nodeToPreKey(const binary::Node& node);
base::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const binary::Node& node);
// The same bundle in the form the Signal store starts a session from.
store::PreKeyBundle ToStoreBundle(const PreKeyBundle& b);

}  // namespace corvimbel
