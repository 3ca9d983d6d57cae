// A remote Signal party for tests: libsignal-protocol-c over in-memory stores and a
// crypto provider of its own, so that what the client's Signal adapter sends and
// accepts is checked against the protocol library alone, not against the adapter's
// own stores, record formats or crypto glue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velqor::testing::signalpeer {

// A Signal address: the name (a JID's Signal address user) and the device id.
struct Address {
  std::string Name;
  int32_t Device = 0;
};

using Key32 = std::array<uint8_t, 32>;

// What a device publishes so that others can start a session with it. Keys are the
// 32-byte Curve25519 public keys; the signature is over the signed pre-key in its
// 33-byte typed form.
struct Bundle {
  uint32_t RegistrationID = 0;
  int32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;  // absent: no one-time pre-key
  Key32 PreKey{};
  uint32_t SignedPreKeyID = 0;
  Key32 SignedPreKey{};
  std::array<uint8_t, 64> Signature{};
  Key32 Identity{};
};

struct Encrypted {
  std::string Type;  // "pkmsg" or "msg"
  std::string Data;
};

class Peer {
 public:
  // A party with a fresh identity, registration id, signed pre-key and pre-keys 1..n.
  static std::unique_ptr<Peer> New(int32_t device_id = 0, unsigned one_time_prekeys = 4);
  // The same with a given identity (a Curve25519 private key), for a party whose
  // identity others already know, such as a phone whose account key signed a pairing.
  static std::unique_ptr<Peer> NewWithIdentity(int32_t device_id, const Key32& identity_private,
                                               unsigned one_time_prekeys = 4);
  // The party's whole state as one text (identity, registration id, keys, sessions,
  // identities and sender keys), and a party made again from such a text: a simulated
  // device that keeps its sessions when its program restarts.
  std::string Save() const;
  static base::Result<std::unique_ptr<Peer>> Restore(std::string_view saved);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The bundle with the one-time pre-key of that id, or without one.
  Bundle OwnBundle(std::optional<uint32_t> prekey_id = 1) const;
  Key32 IdentityPublic() const;
  bool HasSession(const Address& remote) const;
  // Forgets the session with remote (a reinstalled app, a lost database): its next
  // "msg" cannot be decrypted until a new session is built.
  void DropSession(const Address& remote);

  // Starts a session from the remote's bundle (the next Encrypt gives a "pkmsg").
  base::Status ProcessBundle(const Address& remote, const Bundle& bundle);
  base::Result<Encrypted> Encrypt(const Address& remote, std::string_view plaintext);
  // type "pkmsg" or "msg".
  base::Result<std::string> Decrypt(const Address& remote, std::string_view type, std::string_view data);

  // This party's sender-key distribution message for the group (the key is made on first use).
  base::Result<std::string> SenderKeyDistribution(const std::string& group, const Address& self);
  base::Result<std::string> GroupEncrypt(const std::string& group, const Address& self, std::string_view plaintext);
  // Group receiving: takes a sender's distribution message, then decrypts that
  // sender's group messages (still padded).
  base::Status ProcessSenderKeyDistribution(const std::string& group, const Address& sender, std::string_view skdm);
  base::Result<std::string> GroupDecrypt(const std::string& group, const Address& sender, std::string_view data);

  struct Impl;

 private:
  explicit Peer(std::unique_ptr<Impl> impl);
  static std::unique_ptr<Peer> Make(int32_t device_id, unsigned one_time_prekeys,
                                    const std::optional<Key32>& identity_private);
  std::unique_ptr<Impl> impl_;
};

// Pads a plaintext the way WhatsApp senders do: n bytes of value n (1 <= n <= 15).
std::string Pad(std::string plaintext, uint8_t n);

}  // namespace velqor::testing::signalpeer
