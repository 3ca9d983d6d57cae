// The fake network's simulated receiving devices: one set of Signal parties (signal
// peers over libsignal, or a device played by another Signal implementation) for the
// recipients, the group members and the own phone, whose bundles the pre-key fetch
// hands out. The set reads what the client sends the way a receiving device does:
// a direct copy decrypted with its device's own session, a group stanza's pairwise
// "enc" decrypted to the sender-key distribution message, that message processed and
// the one "skmsg" decrypted with the sender key, a peer stanza to the own phone, and
// the resend that answers a retry receipt; the padding stripped, the message parsed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/types/jid.h"
#include "testing/fakewa/accounts.h"
#include "testing/signalpeer/signalpeer.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

// A receiving device played outside this file (for example by another Signal
// implementation): its bundle and its decryption of (sender, type, ciphertext).
struct ExternalDevice {
  std::function<signalpeer::Bundle()> Bundle;
  std::function<base::Result<std::string>(const signalpeer::Address& from, const std::string& type,
                                          const std::string& data)>
      Decrypt;
};

// A device's pre-key bundle in the form of the pre-key fetch's answer: <user jid=..>
// with registration, type, identity, key (when it has a one-time key) and skey.
Node BundleNode(const JID& device, const signalpeer::Bundle& b);
// The retry receipt of a device that could not decrypt message id (sent at Unix time
// t): from is the chat (the device itself in a one-to-one chat, the group with the
// device as participant otherwise). with_keys adds the device's bundle b in a <keys>
// child, from which the sender must start a new session.
Node DeviceRetryReceipt(const JID& from, const std::string& id, int64_t t, int count, const signalpeer::Bundle& b,
                        bool with_keys, const JID& participant = {});

// The Signal address of a device: the user with "_1" for a LID ("_128"/"_129" for
// hosted ones), and the device number.
signalpeer::Address SignalAddressOf(const JID& device);

// Strips the 1..15 bytes of value n that a sender appends; an error when they are not there.
base::Result<std::string> Unpad(const std::string& padded);

// The sender key a distribution message hands over (libsignal's version byte, then
// its protocol buffer): the key id and signing key stay while the key is reused, the
// iteration moves on with every message.
struct SenderKeyInfo {
  uint32_t KeyID = 0;
  uint32_t Iteration = 0;
  std::string SigningKey;
};
base::Result<SenderKeyInfo> ReadSenderKeyDistribution(const std::string& skdm);

// What one receiving device read from a group stanza.
struct DeviceReading {
  std::string EncType;                      // "pkmsg" or "msg" of its pairwise "enc"
  WAWebProtobufsE2E::Message Distribution;  // the pairwise plaintext (holds the SKDM)
  WAWebProtobufsE2E::Message Message;       // the group message itself
};

struct GroupReading {
  std::string Chat;       // "to"
  std::string PHash;      // "phash"
  std::string MediaType;  // "mediatype" of the skmsg, "" when absent
  bool DeviceIdentity = false;
  std::map<std::string, DeviceReading> Devices;  // by device address text
};

// What one device read from the answer to its retry receipt.
struct ResendReading {
  std::string EncType;                 // "pkmsg" or "msg"
  int RetryCount = 0;                  // the enc's "count"
  WAWebProtobufsE2E::Message Message;  // the whole plaintext (in a group with the distribution message)
};

// One simulated device: its own party, or one played outside.
struct SimulatedDevice {
  std::unique_ptr<signalpeer::Peer> Party;  // or External
  ExternalDevice External;
  uint32_t NextPreKey = 1;             // the one-time key of the next bundle it hands out
  bool Lost = false;                   // asks for what it cannot decrypt again
  std::map<std::string, int> Retries;  // retry receipts it sent by itself, by message id

  // Its bundle for the pre-key fetch, with a fresh one-time key each time.
  signalpeer::Bundle NextBundle();
  base::Result<std::string> Decrypt(const signalpeer::Address& from, const std::string& type, const std::string& data);
};

class SimulatedDevices {
 public:
  // A device with a fresh party (identity, signed pre-key, one-time pre-keys), its
  // bundle published for the pre-key fetch through accounts.
  signalpeer::Peer& Add(Accounts& accounts, const JID& device);
  // A device with a party of the caller's (fresh, or one saved by an earlier run),
  // whose bundles are handed out by the caller's pre-key fetch (NextBundle).
  signalpeer::Peer& Add(const JID& device, std::unique_ptr<signalpeer::Peer> party);
  void AddExternal(const JID& device, ExternalDevice ext);
  signalpeer::Peer* Find(const JID& device);
  // The device's record; nullptr for one not in the set.
  SimulatedDevice* Get(const JID& device);
  const std::map<JID, SimulatedDevice>& All() const { return devices_; }

  // Reads a group or status-broadcast stanza sent by sender (the sending device's own
  // LID address, under which its sessions and sender key are known) that should reach
  // exactly the expected devices (every device the sender looked up, its own included;
  // the sending device itself, listed as sender_listed, gets no copy). Fails on the
  // first rule broken: the stanza's shape ("participants" first, the one "skmsg" last
  // or followed only by a reporting token, "phash" the hash of the expected list,
  // "device-identity" exactly when a "pkmsg" is present), an expected device without
  // its copy or a copy for one not expected, a distribution message for another
  // group, a ciphertext that does not decrypt, or a plaintext without its padding.
  base::Result<GroupReading> ReadGroupStanza(const Node& stanza, const JID& sender, const JID& sender_listed,
                                             const std::vector<JID>& expected);
  // The same reading where the devices the sender looked up are not known (the server
  // side's checker): every copy must be for a device of the set, the rest of the rules
  // but the "phash" and the full list hold.
  base::Result<GroupReading> ReadGroupStanza(const Node& stanza, const JID& sender, const JID& sender_listed);

  // The device could not decrypt message id in chat and asks for it again: from the
  // group with itself as participant, or from itself in a one-to-one chat. with_keys
  // adds a fresh bundle of its party (one-time key prekey_id, not the published one).
  base::Result<Node> RetryReceiptOf(const JID& chat, const JID& device, const std::string& id, int64_t t, int count,
                                    bool with_keys, uint32_t prekey_id = 2);
  // Reads the sender's answer to that receipt as the device does: one pairwise "enc"
  // (v 2, with the retry "count", "device-identity" exactly with a "pkmsg") addressed
  // to the chat with the device as participant in a group (without "device_fanout"),
  // or to the device with "device_fanout" false otherwise; decrypted with the
  // device's own session state, unpadded and parsed. In a group the plaintext must
  // carry the sender-key distribution message for that group, which the device then
  // processes, so that the sender's later group messages are readable.
  base::Result<ResendReading> ReadResend(const Node& stanza, const JID& sender, const JID& chat, const JID& device);

  // Reads a peer stanza with the device's party (the own primary phone): its shape
  // ("category" "peer", "meta" appdata "default", one bare "enc") and the message.
  base::Result<WAWebProtobufsE2E::Message> ReadPeerStanza(const Node& stanza, const JID& phone, const JID& sender);

 private:
  base::Result<GroupReading> readGroup(const Node& stanza, const JID& sender, const JID& sender_listed,
                                       const std::vector<JID>* expected);
  std::map<JID, SimulatedDevice> devices_;
};

// A newsletter stanza carries its message as plaintext: the parsed "plaintext" child
// (empty for a revoke), after checking that nothing in it is encrypted.
base::Result<WAWebProtobufsE2E::Message> ReadNewsletterStanza(const Node& stanza);

}  // namespace velqor::testing::fakewa
