/*
 * Simulates other people's devices that send encrypted messages to the client under test, and
 * reads back how the client answers. The Injector keeps one Signal peer per device in a shared,
 * mutex-guarded State; AddDevice must come before Pairwise, Group or SenderKey for that device.
 * Those methods encrypt through the State, wrap the result with MessageStanza and return a node,
 * which goes to the session only through Push or PushAndWait. Answers are then matched to the
 * stanza by its id and sorted into acks, error acks, receipts and retry receipts.
 */
#include "testing/fakewa/inject.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace velqor::testing::fakewa {

namespace {

namespace sp = signalpeer;
using corvimbel::binary::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A missing attribute reads as an empty string, so callers that must tell the two apart test
// Attrs.contains instead.
std::string AttrValue(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.Text();
}

std::string FreshID() {
  // One counter serves the whole process, so ids differ across injectors and threads too. The
  // first is 3EB0FB0000000000000001, 22 characters, which fits the buffer with its terminator.
  static std::atomic<uint64_t> counter{0};
  char id[32];
  std::snprintf(id, sizeof id, "3EB0FB%016llX", static_cast<unsigned long long>(++counter));
  return id;
}

// Senders pad every version-2 plaintext: 1 to 15 bytes of their own count.
std::string Padded(std::string_view plaintext, int v) {
  if (v != 2) return std::string(plaintext);
  // The count follows from the length, so the same text is always padded alike while different
  // lengths cover the range: 30 bytes get 1, 44 bytes get 15. It is never 0, even for an empty
  // text.
  uint8_t n = static_cast<uint8_t>(1 + plaintext.size() % 15);
  return sp::Pad(std::string(plaintext), n);
}

// The ack of a message or status stanza (not of a receipt or notification).
bool IsStanzaAck(const Node& n) {
  if (n.Tag != "ack") return false;
  std::string c = AttrValue(n, "class");
  return c == "message" || c == "status" || c == "appdata";
}

sp::Address AddressOf(const JID& j) { return sp::Address{j.SignalAddressUser(), j.Device}; }

}  // namespace

Node EncNode(const std::string& type, std::string_view data, int v) {
  return Node{"enc", {{"v", std::to_string(v)}, {"type", type}}, B(data)};
}

namespace {

// A pairwise enc with the further attributes the caller asked for.
Node PairwiseEnc(const std::string& type, std::string_view data, int v, const StanzaOptions& o) {
  Node enc = EncNode(type, data, v);
  // The caller's attributes are applied last and can replace v or type, to make a deliberately odd
  // enc.
  for (const auto& [k, val] : o.EncAttrs) enc.Attrs[k] = val;
  return enc;
}

}  // namespace

// Gathers the defaults and the caller's options into one stanza. The caller's Attrs come last and
// win over from, id, type and t, and even put back a t that OmitT left out. The caller's Children
// follow the encrypted ones.
Node MessageStanza(const JID& from, std::vector<Node> children, StanzaOptions o) {
  corvimbel::binary::Attrs attrs{
      {"from", o.From.IsZero() ? from : o.From}, {"id", o.ID.empty() ? FreshID() : o.ID}, {"type", o.Type}};
  if (!o.OmitT) attrs["t"] = std::to_string(std::time(nullptr));
  for (auto& [k, v] : o.Attrs) attrs[k] = v;
  for (auto& c : o.Children) children.push_back(std::move(c));
  return Node{"message", std::move(attrs), std::move(children)};
}

// The state is held by shared_ptr so that the callbacks of AsRecipient can watch it through a
// weak_ptr. The accounts are only pointed at and must outlive the injector's use of them.
struct Injector::State {
  const Accounts* accounts;
  JID client, client_lid;
  mutable base::Mutex mu;  // the parties' Signal state
  std::map<JID, std::unique_ptr<sp::Peer>> devices GUARDED_BY(mu);
  size_t next_prekey GUARDED_BY(mu) = 0;  // the client's uploaded one-time keys, taken in order

  // Sessions are kept under the client's LID address, while the account lookups below go by
  // client; both must name the same device.
  sp::Address Client() const { return AddressOf(client_lid); }

  // The client's bundle as the server hands it out: its registration, identity,
  // signed pre-key and the next one-time key it uploaded.
  base::Result<sp::Bundle> ClientBundle() REQUIRES(mu) {
    auto dev = accounts->Find(client);
    if (!dev) return base::Fail(base::Error("the fake server does not know " + client.String()));
    auto signed_key = accounts->SignedPreKeyOf(client);
    auto keys = accounts->PreKeysOf(client);
    if (!signed_key) return base::Fail(base::Error(client.String() + " has uploaded no signed pre-key"));
    sp::Bundle b;
    b.RegistrationID = dev->Reg.RegistrationID;
    b.DeviceID = client_lid.Device;
    std::copy(dev->Reg.Identity.begin(), dev->Reg.Identity.end(), b.Identity.begin());
    b.SignedPreKeyID = signed_key->ID;
    std::copy(signed_key->Public.begin(), signed_key->Public.end(), b.SignedPreKey.begin());
    std::copy(signed_key->Signature.begin(), signed_key->Signature.end(), b.Signature.begin());
    // Each bundle uses up one key, even if the session then fails to start. With two uploaded
    // keys, the third new sender gets a bundle without a one-time key, as a server gives once the
    // supply has run out.
    if (next_prekey < keys.size()) {
      const auto& k = keys[next_prekey++];
      b.PreKeyID = k.ID;
      std::copy(k.Public.begin(), k.Public.end(), b.PreKey.begin());
    }
    return b;
  }

  // Starts a session from the client's bundle the first time a device writes and reuses it
  // afterwards, so one-time keys are spent per sender and not per message. The text must already
  // be padded.
  base::Result<sp::Encrypted> Encrypt(const JID& device, std::string_view padded) REQUIRES(mu) {
    auto it = devices.find(device);
    if (it == devices.end()) return base::Fail(base::Error("no simulated sender " + device.String()));
    sp::Peer& p = *it->second;
    if (!p.HasSession(Client())) {
      auto b = ClientBundle();
      if (!b) return base::Fail(b.error());
      if (auto st = p.ProcessBundle(Client(), *b); !st) return base::Fail(st.error());
    }
    return p.Encrypt(Client(), padded);
  }
};

Injector::Injector(std::shared_ptr<Session> session, const Accounts& accounts, JID client, JID client_lid)
    : session_(std::move(session)), st_(std::make_shared<State>()) {
  st_->accounts = &accounts;
  st_->client = std::move(client);
  st_->client_lid = std::move(client_lid);
}

Injector::~Injector() = default;

signalpeer::Peer& Injector::AddDevice(const JID& device) {
  base::MutexLock g(st_->mu);
  auto& p = st_->devices[device];
  // An existing peer is kept, so adding a device twice does not lose its sessions. The peer lives
  // behind a unique_ptr and is never erased, so the returned reference stays valid as the map
  // grows.
  if (!p) p = sp::Peer::New(device.Device, 8);
  return *p;
}

ExternalDevice Injector::AsRecipient(const JID& device) {
  // Makes sure the peer exists, since both callbacks look it up with at(), which throws for an
  // unknown device.
  AddDevice(device);
  // The callbacks may outlive the injector and must not keep its state alive. Once it is gone,
  // Bundle gives an empty bundle and Decrypt an error.
  std::weak_ptr<State> weak = st_;
  ExternalDevice ext;
  ext.Bundle = [weak, device] {
    auto st = weak.lock();
    if (!st) return sp::Bundle{};
    base::MutexLock g(st->mu);
    return st->devices.at(device)->OwnBundle(1);
  };
  ext.Decrypt = [weak, device](const sp::Address& from, const std::string& type,
                               const std::string& data) -> base::Result<std::string> {
    auto st = weak.lock();
    if (!st) return base::Fail(base::Error("the injector is gone"));
    base::MutexLock g(st->mu);
    // This is the same peer that encrypts for Pairwise and Group, so both directions share its
    // keys and sessions.
    return st->devices.at(device)->Decrypt(from, type, data);
  };
  return ext;
}

base::Result<Node> Injector::Pairwise(const JID& device, std::string_view plaintext, StanzaOptions o) {
  sp::Encrypted e;
  {
    // The lock covers just the step that advances the session; the node is built outside it.
    base::MutexLock g(st_->mu);
    auto enc = st_->Encrypt(device, Padded(plaintext, o.V));
    if (!enc) return base::Fail(enc.error());
    e = std::move(*enc);
  }
  Node enc = PairwiseEnc(e.Type, e.Data, o.V, o);
  return MessageStanza(device, {std::move(enc)}, std::move(o));
}

base::Result<Node> Injector::Pairwise(const JID& device, const WAWebProtobufsE2E::Message& m, StanzaOptions o) {
  return Pairwise(device, m.SerializeAsString(), std::move(o));
}

base::Result<Node> Injector::Group(const JID& group, const JID& device, const WAWebProtobufsE2E::Message& m,
                                   StanzaOptions o, bool with_skdm) {
  std::vector<Node> children;
  std::string group_id = group.String();
  sp::Address self = AddressOf(device);
  // Held to the end, so no other call can move this sender's key on between the distribution
  // message and the group message.
  base::MutexLock g(st_->mu);
  auto it = st_->devices.find(device);
  if (it == st_->devices.end()) return base::Fail(base::Error("no simulated sender " + device.String()));
  // The sender key exists from its first distribution message on, whether or not
  // this stanza carries it.
  auto skdm = it->second->SenderKeyDistribution(group_id, self);
  if (!skdm) return base::Fail(skdm.error());
  if (with_skdm) {
    WAWebProtobufsE2E::Message dist;
    dist.mutable_senderkeydistributionmessage()->set_groupid(group_id);
    dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*skdm);
    // The distribution is always padded and marked as version 2, whatever o.V says; o.V applies to
    // the group message alone. EncAttrs, in turn, go on this pairwise enc and not on the skmsg.
    auto enc = st_->Encrypt(device, Padded(dist.SerializeAsString(), 2));
    if (!enc) return base::Fail(enc.error());
    children.push_back(PairwiseEnc(enc->Type, enc->Data, 2, o));
  }
  auto sk = it->second->GroupEncrypt(group_id, self, Padded(m.SerializeAsString(), o.V));
  if (!sk) return base::Fail(sk.error());
  children.push_back(EncNode("skmsg", *sk, o.V));
  // try_emplace keeps a participant the caller has set, so a test can name a different sender from
  // the one that encrypted.
  o.Attrs.try_emplace("participant", device);
  return MessageStanza(group, std::move(children), std::move(o));
}

// Sends the sender key alone, without a group message, so that a later Group call with with_skdm
// false can be read.
base::Result<Node> Injector::SenderKey(const JID& group, const JID& device, StanzaOptions o) {
  std::string group_id = group.String();
  base::MutexLock g(st_->mu);
  auto it = st_->devices.find(device);
  if (it == st_->devices.end()) return base::Fail(base::Error("no simulated sender " + device.String()));
  auto skdm = it->second->SenderKeyDistribution(group_id, AddressOf(device));
  if (!skdm) return base::Fail(skdm.error());
  WAWebProtobufsE2E::Message dist;
  dist.mutable_senderkeydistributionmessage()->set_groupid(group_id);
  dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*skdm);
  auto enc = st_->Encrypt(device, Padded(dist.SerializeAsString(), 2));
  if (!enc) return base::Fail(enc.error());
  o.Attrs.try_emplace("participant", device);
  Node pairwise = PairwiseEnc(enc->Type, enc->Data, 2, o);
  return MessageStanza(group, {std::move(pairwise)}, std::move(o));
}

base::Result<Node> Injector::WithoutSession(const JID& device, const WAWebProtobufsE2E::Message& m, StanzaOptions o) {
  // The sender answers a party that started a session with it, so its message is a
  // plain "msg" of a session the client never saw.
  auto sender = sp::Peer::New(device.Device, 2);
  auto other = sp::Peer::New(1, 2);
  sp::Address sender_addr{"sender", device.Device}, other_addr{"other", 1};
  if (auto st = other->ProcessBundle(sender_addr, sender->OwnBundle(1)); !st) return base::Fail(st.error());
  auto first = other->Encrypt(sender_addr, "hello");
  if (!first) return base::Fail(first.error());
  // Decrypting the greeting gives the sender its side of the session, which it needs before it can
  // reply.
  if (auto pt = sender->Decrypt(other_addr, first->Type, first->Data); !pt) return base::Fail(pt.error());
  auto msg = sender->Encrypt(other_addr, Padded(m.SerializeAsString(), o.V));
  if (!msg) return base::Fail(msg.error());
  // Guards the scenario: a pre-key message would carry what the client needs to start a session,
  // and the missing-session case would not be tested.
  if (msg->Type != "msg") return base::Fail(base::Error("expected a msg, got " + msg->Type));
  Node enc = PairwiseEnc("msg", msg->Data, o.V, o);
  return MessageStanza(device, {std::move(enc)}, std::move(o));
}

Node Injector::Unavailable(const JID& from, const std::string& type, StanzaOptions o) {
  corvimbel::binary::Attrs a;
  if (!type.empty()) a["type"] = type;
  return MessageStanza(from, {Node{"unavailable", std::move(a), {}}}, std::move(o));
}

Node Injector::NewsletterPlaintext(const JID& newsletter, const WAWebProtobufsE2E::Message& m, StanzaOptions o) {
  // The serialised message goes out as it is, with neither encryption nor padding.
  return MessageStanza(newsletter, {Node{"plaintext", {}, B(m.SerializeAsString())}}, std::move(o));
}

base::Status Injector::Push(const Node& stanza) { return session_->Push(stanza); }

base::Result<Node> Injector::PushAndWait(const Node& stanza, AnswerKind kind, size_t n,
                                         std::chrono::nanoseconds limit) {
  if (auto st = Push(stanza); !st) return base::Fail(st.error());
  // The wait goes by the stanza's own id, so a stanza built by hand must carry one; MessageStanza
  // fills it in by default.
  return WaitAnswer(AttrValue(stanza, "id"), kind, n, limit);
}

bool Injector::IsAnswer(const Node& n, const std::string& id, AnswerKind kind) {
  if (AttrValue(n, "id") != id) return false;
  switch (kind) {
    case AnswerKind::Ack:
      return IsStanzaAck(n) && !n.Attrs.contains("error");
    case AnswerKind::ErrorAck:
      return IsStanzaAck(n) && n.Attrs.contains("error");
    case AnswerKind::Receipt:
      // A receipt without a type counts here too, because the missing attribute reads as empty and
      // so differs from "retry".
      return n.Tag == "receipt" && AttrValue(n, "type") != "retry";
    case AnswerKind::RetryReceipt:
      return n.Tag == "receipt" && AttrValue(n, "type") == "retry";
  }
  return false;
}

std::vector<Node> Injector::Answers(const std::string& id) const {
  std::vector<Node> out;
  for (auto& n : session_->Received()) {
    if (AttrValue(n, "id") != id) continue;
    // Takes acks with and without an error and receipts of either kind, so a test can check that
    // nothing beyond the expected answer came.
    if (IsStanzaAck(n) || n.Tag == "receipt") out.push_back(std::move(n));
  }
  return out;
}

base::Result<Node> Injector::WaitAnswer(const std::string& id, AnswerKind kind, size_t n,
                                        std::chrono::nanoseconds limit) const {
  // The id is captured by value, so the predicate does not depend on the caller's string.
  return session_->WaitForNth([id, kind](const Node& node) { return IsAnswer(node, id, kind); }, n, limit);
}

}  // namespace velqor::testing::fakewa
