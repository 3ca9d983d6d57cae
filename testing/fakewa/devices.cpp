/*
 * Plays the receiving end of the fake network: builds the bundles and retry receipts that devices
 * send, and checks stanzas from the client by decrypting them as each device would. A reader first
 * checks a stanza's shape, then finds the device's Signal party in the shared device map,
 * decrypts, strips the padding and parses the protobuf, returning an error at the first broken
 * rule. Devices must therefore be added before anything addressed to them is read. Decryption and
 * sender-key processing run on the stored parties, so one read builds on the session state left by
 * those before it.
 */
#include "testing/fakewa/devices.h"

#include <cstdlib>
#include <set>

#include <google/protobuf/unknown_field_set.h>

#include "testing/fakewa/receipts.h"
#include "testing/fakewa/usync.h"

namespace velqor::testing::fakewa {

namespace {

using corvimbel::binary::Bytes;

// Null becomes an empty string, so callers can pass the result of AsBytes() on without checking
// it.
std::string Text(const Bytes* b) { return b ? std::string(b->begin(), b->end()) : std::string(); }
std::string Key(const signalpeer::Key32& k) { return std::string(k.begin(), k.end()); }
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
// Keeps the low n bytes, highest first: 0x010203 with n = 3 gives 01 02 03, with n = 4 gives 00 01
// 02 03. Bits above n bytes are dropped, and n must not exceed 4 because a wider shift of a 32-bit
// value is undefined.
Bytes BigEndianBytes(uint32_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// A missing attribute and an empty one both read as "", so the empty() tests in the readers reject
// either.
std::string AttrText(const Node& n, const std::string& key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.Text();
}

// The reference points into n, or to the shared static vector when n has no child nodes, so n has
// to outlive its use.
const std::vector<Node>& Children(const Node& n) {
  static const std::vector<Node> none;
  const auto* c = n.Content.AsNodes();
  return c ? *c : none;
}

// The text in what names the plaintext, so an error tells which device and which layer failed.
base::Result<WAWebProtobufsE2E::Message> Parse(const std::string& padded, const std::string& what) {
  auto plain = Unpad(padded);
  if (!plain) return base::Fail(base::Wrap(what, plain.error()));
  WAWebProtobufsE2E::Message m;
  if (!m.ParseFromString(*plain)) return base::Fail(base::Error(what + ": not a Message"));
  return m;
}

}  // namespace

Node BundleNode(const JID& device, const signalpeer::Bundle& b) {
  std::vector<Node> children{
      Node{"registration", {}, BigEndianBytes(b.RegistrationID, 4)},
      Node{"type", {}, Bytes{5}},
      Node{"identity", {}, B(b.Identity)},
  };
  // A bundle without a one-time key leaves out the whole key element. Key ids are written in 3
  // bytes, so only values up to 0xFFFFFF survive intact, while the registration id takes 4.
  if (b.PreKeyID) {
    children.push_back(Node{
        "key", {}, std::vector<Node>{Node{"id", {}, BigEndianBytes(*b.PreKeyID, 3)}, Node{"value", {}, B(b.PreKey)}}});
  }
  children.push_back(
      Node{"skey",
           {},
           std::vector<Node>{Node{"id", {}, BigEndianBytes(b.SignedPreKeyID, 3)}, Node{"value", {}, B(b.SignedPreKey)},
                             Node{"signature", {}, B(b.Signature)}}});
  return Node{"user", {{"jid", device}}, std::move(children)};
}

Node DeviceRetryReceipt(const JID& from, const std::string& id, int64_t t, int count, const signalpeer::Bundle& b,
                        bool with_keys, const JID& participant) {
  Node receipt = RetryReceipt(from, id, t, count, b.RegistrationID, participant);
  if (!with_keys) return receipt;
  // Only the children of this node are used; its tag and jid are dropped when they move under
  // keys.
  Node user = BundleNode(participant.IsZero() ? from : participant, b);
  // The same children as a fetched bundle, minus the registration that sits beside them.
  std::vector<Node> keys;
  for (const auto& c : user.GetChildren()) {
    if (c.Tag != "registration") keys.push_back(c);
  }
  // The children are taken, extended and set back, so keys lands after whatever RetryReceipt
  // already put there.
  auto children = receipt.GetChildren();
  children.push_back(Node{"keys", {}, std::move(keys)});
  receipt.Content = std::move(children);
  return receipt;
}

// The post-increment makes the first bundle use key 1, the next key 2. A device without a Party
// leaves the counter alone and gets its bundle from its callback.
signalpeer::Bundle SimulatedDevice::NextBundle() { return Party ? Party->OwnBundle(NextPreKey++) : External.Bundle(); }

// Party wins when both are set. Without one the External callback must be filled in, since calling
// an empty std::function throws.
base::Result<std::string> SimulatedDevice::Decrypt(const signalpeer::Address& from, const std::string& type,
                                                   const std::string& data) {
  if (Party) return Party->Decrypt(from, type, data);
  return External.Decrypt(from, type, data);
}

// For the four servers tested here the server decides the agent and RawAgent is ignored; any other
// server keeps RawAgent. User "123", device 5, on HiddenUserServer becomes name "123_1", device 5;
// on DefaultUserServer the agent is 0 and the name stays "123".
signalpeer::Address SignalAddressOf(const JID& device) {
  int agent = device.RawAgent;
  if (device.Server == corvimbel::types::DefaultUserServer) agent = 0;
  if (device.Server == corvimbel::types::HiddenUserServer) agent = 1;
  if (device.Server == corvimbel::types::HostedServer) agent = 128;
  if (device.Server == corvimbel::types::HostedLIDServer) agent = 129;
  std::string name = agent == 0 ? device.User : device.User + "_" + std::to_string(agent);
  return signalpeer::Address{name, device.Device};
}

base::Result<std::string> Unpad(const std::string& padded) {
  if (padded.empty()) return base::Fail(base::Error("plaintext is empty"));
  auto n = static_cast<uint8_t>(padded.back());
  // The size check also keeps the subtraction below from wrapping. For "hi" followed by three
  // bytes of value 3, n is 3, the loop checks indexes 2 to 4 and "hi" is returned. Input that is
  // nothing but valid padding gives an empty string, not an error.
  if (n < 1 || n > 15 || n > padded.size()) return base::Fail(base::Error("padding length out of range"));
  for (size_t i = padded.size() - n; i < padded.size(); ++i) {
    if (static_cast<uint8_t>(padded[i]) != n) return base::Fail(base::Error("padding bytes differ from its length"));
  }
  return padded.substr(0, padded.size() - n);
}

base::Result<SenderKeyInfo> ReadSenderKeyDistribution(const std::string& skdm) {
  // The high nibble of the version byte is the message version, 3 today.
  if (skdm.empty() || (static_cast<uint8_t>(skdm[0]) >> 4) != 3) {
    return base::Fail(base::Error("distribution message without version 3"));
  }
  // Parsed without a schema: the fields are picked out by number and wire type. Others are
  // skipped, and if a number repeats the last value stays.
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(skdm.substr(1))) return base::Fail(base::Error("distribution message does not parse"));
  SenderKeyInfo out;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    if (f.number() == 1 && f.type() == google::protobuf::UnknownField::TYPE_VARINT) out.KeyID = uint32_t(f.varint());
    if (f.number() == 2 && f.type() == google::protobuf::UnknownField::TYPE_VARINT)
      out.Iteration = uint32_t(f.varint());
    if (f.number() == 4 && f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      out.SigningKey = f.length_delimited();
    }
  }
  // Only the signing key is required; an absent key id or iteration is left at 0 without an error.
  if (out.SigningKey.empty()) return base::Fail(base::Error("distribution message without signing key"));
  return out;
}

signalpeer::Peer& SimulatedDevices::Add(Accounts& accounts, const JID& device) {
  auto party = signalpeer::Peer::New(device.Device);
  signalpeer::Bundle b = party->OwnBundle();
  PeerBundle pb;
  pb.RegistrationID = b.RegistrationID;
  pb.Identity = Key(b.Identity);
  if (b.PreKeyID) pb.PreKey = StoredPreKey{*b.PreKeyID, Key(b.PreKey), ""};
  pb.SignedPreKey =
      StoredPreKey{b.SignedPreKeyID, Key(b.SignedPreKey), std::string(b.Signature.begin(), b.Signature.end())};
  accounts.AddPeer(device, std::move(pb));
  // Adding a device that is already in the map replaces its Party, which destroys the old peer and
  // invalidates references to it, but keeps the record's NextPreKey, Lost and Retries.
  auto& slot = devices_[device];
  slot.Party = std::move(party);
  return *slot.Party;
}

// Takes ownership of party, which must not be null because it is dereferenced for the return
// value. Nothing is published to an Accounts here.
signalpeer::Peer& SimulatedDevices::Add(const JID& device, std::unique_ptr<signalpeer::Peer> party) {
  auto& slot = devices_[device];
  slot.Party = std::move(party);
  return *slot.Party;
}

// A Party already in the record stays and keeps precedence. A device with only External is not
// returned by Find, so the stanza readers report it as not simulated.
void SimulatedDevices::AddExternal(const JID& device, ExternalDevice ext) {
  devices_[device].External = std::move(ext);
}

// The pointer stays valid while other devices are added, because std::map does not move its
// entries.
SimulatedDevice* SimulatedDevices::Get(const JID& device) {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : &it->second;
}

// Null both for an unknown device and for one played only through External.
signalpeer::Peer* SimulatedDevices::Find(const JID& device) {
  auto* d = Get(device);
  return d ? d->Party.get() : nullptr;
}

base::Result<GroupReading> SimulatedDevices::ReadGroupStanza(const Node& stanza, const JID& sender,
                                                             const JID& sender_listed,
                                                             const std::vector<JID>& expected) {
  return readGroup(stanza, sender, sender_listed, &expected);
}

base::Result<GroupReading> SimulatedDevices::ReadGroupStanza(const Node& stanza, const JID& sender,
                                                             const JID& sender_listed) {
  return readGroup(stanza, sender, sender_listed, nullptr);
}

// A null expected turns off the phash comparison and the list of owed copies; all other checks run
// in both modes. An error partway leaves the devices handled before it with their messages already
// decrypted and sender keys processed.
base::Result<GroupReading> SimulatedDevices::readGroup(const Node& stanza, const JID& sender, const JID& sender_listed,
                                                       const std::vector<JID>* expected) {
  if (stanza.Tag != "message") return base::Fail(base::Error("not a message stanza: " + stanza.Tag));
  GroupReading out;
  out.Chat = AttrText(stanza, "to");
  out.PHash = AttrText(stanza, "phash");
  if (out.PHash.empty()) return base::Fail(base::Error("group stanza without phash"));
  // The hash covers the full list, the sending device included, although that device gets no copy.
  if (expected && out.PHash != Directory::DeviceListHash(*expected)) {
    return base::Fail(base::Error("phash " + out.PHash + " is not the hash of the devices looked up, " +
                                  Directory::DeviceListHash(*expected)));
  }
  const auto& children = Children(stanza);
  if (children.empty() || children.front().Tag != "participants") {
    return base::Fail(base::Error("the first child is not participants"));
  }
  // The sender-key ciphertext closes the stanza; only a reporting token may follow it.
  size_t sk = children.size() - 1;
  // With participants, enc, reporting, sk starts at 2 and moves to 1. With participants alone it
  // stays 0 and the tag check below fails.
  if (children[sk].Tag == "reporting" && sk > 0) --sk;
  const Node& skmsg = children[sk];
  if (skmsg.Tag != "enc" || AttrText(skmsg, "type") != "skmsg" || AttrText(skmsg, "v") != "2") {
    return base::Fail(base::Error("the last child is not the skmsg enc: " + skmsg.String()));
  }
  out.MediaType = AttrText(skmsg, "mediatype");
  for (size_t i = 0; i < children.size(); ++i) {
    if (i != sk && children[i].Tag == "enc") return base::Fail(base::Error("a second enc outside participants"));
    if (children[i].Tag == "device-identity") out.DeviceIdentity = true;
  }

  // Devices still owed a copy. Each copy found is erased, so what remains after the loop was
  // missed.
  std::set<std::string> want;
  for (const JID& d : expected ? *expected : std::vector<JID>{}) {
    // The sender can appear under either of its two addresses, so both are skipped.
    if (d == sender || d == sender_listed) continue;
    want.insert(d.String());
  }
  const signalpeer::Address from = SignalAddressOf(sender);
  bool any_prekey = false;
  for (const Node& to : Children(children.front())) {
    std::string device = AttrText(to, "jid");
    if (to.Tag != "to" || device.empty())
      return base::Fail(base::Error("participants child is not a to: " + to.String()));
    // The erase runs in both modes, but its result counts only with an expected list. There a
    // second copy for the same device fails too, since the first one already removed the entry.
    if (!want.erase(device) && expected) {
      return base::Fail(base::Error("a copy for a device that is not expected: " + device));
    }
    auto jid = corvimbel::types::ParseJID(device);
    auto* party = jid ? Find(*jid) : nullptr;
    if (!party) return base::Fail(base::Error("no simulated device " + device));
    const auto& encs = Children(to);
    if (encs.size() != 1 || encs[0].Tag != "enc") return base::Fail(base::Error("to " + device + " without one enc"));
    const Node& enc = encs[0];
    DeviceReading r;
    r.EncType = AttrText(enc, "type");
    if (AttrText(enc, "v") != "2" || (r.EncType != "pkmsg" && r.EncType != "msg")) {
      return base::Fail(base::Error("pairwise enc of " + device + " is not v2 pkmsg/msg: " + enc.String()));
    }
    if (!AttrText(enc, "mediatype").empty()) {
      return base::Fail(base::Error("pairwise enc of " + device + " carries a mediatype"));
    }
    any_prekey = any_prekey || r.EncType == "pkmsg";
    auto padded = party->Decrypt(from, r.EncType, Text(enc.Content.AsBytes()));
    if (!padded) return base::Fail(base::Wrap(device + " cannot decrypt its enc", padded.error()));
    auto dist = Parse(*padded, device + "'s pairwise plaintext");
    if (!dist) return base::Fail(dist.error());
    r.Distribution = std::move(*dist);
    // Reading the submessage before the has_ check is fine: protobuf returns a default instance
    // when it is unset.
    const auto& skdm = r.Distribution.senderkeydistributionmessage();
    if (!r.Distribution.has_senderkeydistributionmessage() || skdm.groupid() != out.Chat) {
      return base::Fail(base::Error(device + " got no distribution message for " + out.Chat));
    }
    // Has to come before GroupDecrypt, which needs the sender key this message delivers. Both
    // calls use the same chat text and sender address, so the key is found again.
    if (auto st = party->ProcessSenderKeyDistribution(out.Chat, from, skdm.axolotlsenderkeydistributionmessage());
        !st) {
      return base::Fail(base::Wrap(device + " cannot process the distribution message", st.error()));
    }
    // Every device decrypts the same skmsg bytes, each with its own party, which proves that each
    // copy delivered a working key.
    auto group_padded = party->GroupDecrypt(out.Chat, from, Text(skmsg.Content.AsBytes()));
    if (!group_padded) return base::Fail(base::Wrap(device + " cannot decrypt the skmsg", group_padded.error()));
    auto msg = Parse(*group_padded, device + "'s group plaintext");
    if (!msg) return base::Fail(msg.error());
    r.Message = std::move(*msg);
    out.Devices.emplace(device, std::move(r));
  }
  if (!want.empty()) return base::Fail(base::Error("no distribution message for " + *want.begin()));
  // Compared in both directions: a pkmsg needs device-identity, and device-identity without a
  // pkmsg is an error as well.
  if (any_prekey != out.DeviceIdentity) {
    return base::Fail(base::Error(any_prekey ? "pkmsg without device-identity" : "device-identity without a pkmsg"));
  }
  return out;
}

base::Result<Node> SimulatedDevices::RetryReceiptOf(const JID& chat, const JID& device, const std::string& id,
                                                    int64_t t, int count, bool with_keys, uint32_t prekey_id) {
  auto* party = Find(device);
  if (!party) return base::Fail(base::Error("no simulated device " + device.String()));
  bool group = chat.Server == corvimbel::types::GroupServer;
  // The bundle is built even when with_keys is false, because its registration id goes into the
  // receipt either way.
  return DeviceRetryReceipt(group ? chat : device, id, t, count, party->OwnBundle(prekey_id), with_keys,
                            group ? device : JID{});
}

// The shape is checked in full before Decrypt, so a malformed resend does not touch the device's
// session.
base::Result<ResendReading> SimulatedDevices::ReadResend(const Node& stanza, const JID& sender, const JID& chat,
                                                         const JID& device) {
  std::string id = AttrText(stanza, "id");
  if (stanza.Tag != "message") return base::Fail(base::Error("not a message stanza: " + stanza.Tag));
  bool group = chat.Server == corvimbel::types::GroupServer;
  std::string want_to = group ? chat.String() : device.String();
  if (AttrText(stanza, "to") != want_to) {
    return base::Fail(base::Error("resend of " + id + " to " + AttrText(stanza, "to") + ", want " + want_to));
  }
  if (group && AttrText(stanza, "participant") != device.String()) {
    return base::Fail(base::Error("resend of " + id + " names participant " + AttrText(stanza, "participant")));
  }
  bool has_fanout = stanza.Attrs.contains("device_fanout");
  // In a group the attribute's mere presence is wrong, whatever its value. Otherwise it must read
  // "false", and a missing one reads as "" and fails.
  if (group ? has_fanout : AttrText(stanza, "device_fanout") != "false") {
    return base::Fail(
        base::Error("resend of " + id + " with device_fanout '" + AttrText(stanza, "device_fanout") + "'"));
  }
  if (AttrText(stanza, "t").empty()) return base::Fail(base::Error("resend of " + id + " without t"));
  const Node* enc = nullptr;
  bool identity = false;
  for (const Node& c : Children(stanza)) {
    if (c.Tag == "participants") return base::Fail(base::Error("resend of " + id + " fans out again"));
    if (c.Tag == "device-identity") identity = true;
    if (c.Tag != "enc") continue;
    if (enc) return base::Fail(base::Error("resend of " + id + " with more than one enc"));
    enc = &c;
  }
  if (!enc) return base::Fail(base::Error("resend of " + id + " without enc"));
  ResendReading out;
  out.EncType = AttrText(*enc, "type");
  if (AttrText(*enc, "v") != "2" || (out.EncType != "pkmsg" && out.EncType != "msg")) {
    return base::Fail(base::Error("enc of the resend of " + id + " is not v2 pkmsg/msg: " + enc->String()));
  }
  // atoi returns 0 for a missing or non-numeric count, so the test below catches both along with a
  // literal 0.
  out.RetryCount = std::atoi(AttrText(*enc, "count").c_str());
  if (out.RetryCount < 1) return base::Fail(base::Error("resend of " + id + " without a retry count"));
  if (identity != (out.EncType == "pkmsg")) {
    return base::Fail(base::Error("device-identity does not match the enc type " + out.EncType));
  }
  auto* party = Find(device);
  if (!party) return base::Fail(base::Error("no simulated device " + device.String()));
  const signalpeer::Address from = SignalAddressOf(sender);
  auto padded = party->Decrypt(from, out.EncType, Text(enc->Content.AsBytes()));
  if (!padded) return base::Fail(base::Wrap(device.String() + " cannot decrypt the resend of " + id, padded.error()));
  auto msg = Parse(*padded, device.String() + "'s resend plaintext");
  if (!msg) return base::Fail(msg.error());
  out.Message = std::move(*msg);
  if (group) {
    const auto& skdm = out.Message.senderkeydistributionmessage();
    if (!out.Message.has_senderkeydistributionmessage() || skdm.groupid() != chat.String()) {
      return base::Fail(base::Error("the resend of " + id + " carries no distribution message for " + chat.String()));
    }
    // Stored under the chat text and sender address that readGroup also uses, so a later group
    // stanza can rely on this key.
    if (auto st = party->ProcessSenderKeyDistribution(chat.String(), from, skdm.axolotlsenderkeydistributionmessage());
        !st) {
      return base::Fail(base::Wrap(device.String() + " cannot process the distribution message", st.error()));
    }
  }
  return out;
}

base::Result<WAWebProtobufsE2E::Message> SimulatedDevices::ReadPeerStanza(const Node& stanza, const JID& phone,
                                                                          const JID& sender) {
  if (stanza.Tag != "message" || AttrText(stanza, "category") != "peer" || AttrText(stanza, "type") != "text") {
    return base::Fail(base::Error("not a peer message stanza: " + stanza.String()));
  }
  const auto& children = Children(stanza);
  // The size test comes first because it guards the two indexed reads after it.
  if (children.size() < 2 || children[0].Tag != "meta" || AttrText(children[0], "appdata") != "default" ||
      children[1].Tag != "enc") {
    return base::Fail(base::Error("peer stanza is not meta then enc: " + stanza.String()));
  }
  const Node& enc = children[1];
  std::string type = AttrText(enc, "type");
  // device-identity counts only as the third child; children after that are not examined.
  bool identity = children.size() > 2 && children[2].Tag == "device-identity";
  if ((type == "pkmsg") != identity) return base::Fail(base::Error("device-identity does not match the enc type"));
  auto* party = Find(phone);
  if (!party) return base::Fail(base::Error("no simulated device " + phone.String()));
  auto padded = party->Decrypt(SignalAddressOf(sender), type, Text(enc.Content.AsBytes()));
  if (!padded) return base::Fail(base::Wrap("the phone cannot decrypt the peer message", padded.error()));
  return Parse(*padded, "peer plaintext");
}

base::Result<WAWebProtobufsE2E::Message> ReadNewsletterStanza(const Node& stanza) {
  const auto& children = Children(stanza);
  if (stanza.Tag != "message" || children.size() != 1 || children[0].Tag != "plaintext") {
    return base::Fail(base::Error("newsletter stanza is not one plaintext child: " + stanza.String()));
  }
  // Parsed directly, without Unpad, because this plaintext carries no padding. Zero bytes parse to
  // an empty Message.
  WAWebProtobufsE2E::Message m;
  if (!m.ParseFromString(Text(children[0].Content.AsBytes()))) {
    return base::Fail(base::Error("newsletter plaintext is not a Message"));
  }
  return m;
}

}  // namespace velqor::testing::fakewa
