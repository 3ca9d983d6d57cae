/*
 * Keeps the account side of a fake WhatsApp server: registered devices, pairing offers and
 * uploaded keys. The constructor hooks Impl's methods into a WAServer; a login either starts a
 * pairing or is matched to a registered device, and the session index is then tied to that device
 * so that key uploads and counts can find it. Devices, keys and peers are stored by JID text,
 * pairing data by session index. One non-recursive mutex guards this state, so methods let go of
 * it before they call another that locks, push to a session or run a test's hook.
 */
#include "testing/fakewa/accounts.h"

#include <algorithm>
#include <ctime>

#include "base/mutex.h"
#include "testing/fakewa/certs.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace velqor::testing::fakewa {

namespace {

using Bytes = corvimbel::binary::Bytes;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Writes the low n bytes of v, highest first: 258 with n = 3 gives 00 01 02. Higher bytes are
// dropped, so a 3-byte id must stay below 1 << 24.
Bytes BigEndian(uint32_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
  return b;
}
// Accepts any length: empty text gives 0, and beyond four bytes only the last four count. Callers
// that need an exact width check the size first.
uint32_t ReadBigEndian(const std::string& s) {
  uint32_t v = 0;
  for (unsigned char c : s) v = v << 8 | c;
  return v;
}
// Pads short input with zero bytes and cuts long input at 32, so Upload checks the length before
// it compares keys.
Key32 Key(const std::string& s) {
  Key32 k{};
  std::copy_n(s.begin(), std::min<size_t>(32, s.size()), k.begin());
  return k;
}
// The bytes of the first child with the tag, or nothing.
std::optional<std::string> ChildBytes(const Node& n, std::string_view tag) {
  for (const auto& c : n.GetChildren()) {
    if (c.Tag != tag) continue;
    if (const auto* b = c.Content.AsBytes()) return Text(*b);
    // The first child with the tag decides: when it holds no bytes, later children with the same
    // tag are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}
// The pointer leads into n's own children, so it must not outlive n.
const Node* Child(const Node& n, std::string_view tag) {
  for (const auto& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

}  // namespace

struct Accounts::Impl {
  // Not owned; the server must still exist when ReleasePings looks up sessions.
  WAServer* server = nullptr;
  mutable base::Mutex mu;
  std::map<std::string, RegisteredDevice> devices GUARDED_BY(mu);  // by ID text
  std::map<size_t, Registration> registrations GUARDED_BY(mu);     // by session index
  // The refs each session was sent, copied at that moment so that a later SetRefs does not change
  // what RefsOf reports.
  std::map<size_t, std::vector<std::string>> offered GUARDED_BY(mu);
  std::map<size_t, std::string> logged_in GUARDED_BY(mu);  // session index -> device ID text
  std::vector<std::string> refs GUARDED_BY(mu) = {"ref-one", "ref-two", "ref-three", "ref-four", "ref-five", "ref-six"};
  std::function<std::optional<Node>(Session&, const RegisteredDevice*)> verdict GUARDED_BY(mu);
  bool close_after_verdict GUARDED_BY(mu) = true;
  PingMode ping_mode GUARDED_BY(mu) = PingMode::Answer;
  std::vector<std::pair<size_t, Node>> held_pings GUARDED_BY(mu);
  size_t pings GUARDED_BY(mu) = 0;
  std::optional<int> reported_count GUARDED_BY(mu);
  std::map<std::string, std::vector<StoredPreKey>> prekeys GUARDED_BY(mu);
  std::map<std::string, StoredPreKey> signed_prekeys GUARDED_BY(mu);
  size_t uploads GUARDED_BY(mu) = 0;
  std::vector<std::string> refusals GUARDED_BY(mu);
  std::map<std::string, PeerBundle> peers GUARDED_BY(mu);
  int next_iq GUARDED_BY(mu) = 1;
  std::function<void()> on_change GUARDED_BY(mu);

  // Called without mu held: the hook reads the accounts back.
  void Changed() {
    // The copy keeps the hook alive through the call even if OnChange replaces it meanwhile.
    std::function<void()> hook;
    {
      base::MutexLock g(mu);
      hook = on_change;
    }
    if (hook) hook();
  }

  int CountOf(const Session& s) {
    // DeviceText locks mu itself, so it has to run before the lock below.
    auto dev = DeviceText(s);
    base::MutexLock g(mu);
    // A scripted count wins over the stored keys, even for a session that is not logged in.
    if (reported_count) return *reported_count;
    if (!dev) return 0;
    auto it = prekeys.find(*dev);
    return it == prekeys.end() ? 0 : static_cast<int>(it->second.size());
  }

  // Ends in one of four ways: failure 400 for a payload that does not parse, a pairing offer,
  // failure 401 for an unknown device, or the verdict's node or plain success for a known one.
  void Login(Session& s) {
    WAWebProtobufsWa6::ClientPayload p;
    if (!p.ParseFromString(s.ClientPayload())) {
      (void)s.Push(Node{"failure", {{"reason", "400"}}, {}});
      (void)s.Close(1000);
      return;
    }
    if (p.has_devicepairingdata()) return StartPairing(s, p);
    JID id = corvimbel::types::NewJID(std::to_string(p.username()), corvimbel::types::DefaultUserServer);
    id.Device = static_cast<uint16_t>(p.device());
    std::optional<RegisteredDevice> dev;
    decltype(verdict) v;
    bool close = true;
    {
      base::MutexLock g(mu);
      auto it = devices.find(id.String());
      // The ID alone is not enough: the session's static key must equal the registered one,
      // otherwise the device counts as unknown and gets 401.
      if (it != devices.end() && it->second.NoiseStatic == s.ClientStatic()) dev = it->second;
      // Copied so that it can be called after unlocking, which lets a verdict use the Accounts
      // methods itself.
      v = verdict;
      close = close_after_verdict;
    }
    if (!dev) {
      (void)s.Push(Node{"failure", {{"reason", "401"}, {"location", "fake"}}, {}});
      (void)s.Close(1000);
      return;
    }
    if (v) {
      // An empty result lets the login go on as usual. A returned node replaces the success, and
      // the session is never entered in logged_in, so an upload from it is refused even if it
      // stays open.
      if (auto n = v(s, &*dev)) {
        (void)s.Push(*n);
        if (close) (void)s.Close(1000);
        return;
      }
    }
    {
      base::MutexLock g(mu);
      // Entered before success is pushed, because the client may send its keys as soon as it sees
      // that node.
      logged_in[s.Index()] = dev->ID.String();
    }
    JID lid = dev->LID;
    (void)s.Push(Node{"success",
                      {{"t", std::to_string(std::time(nullptr))}, {"lid", lid}, {"location", "fake"}, {"props", "27"}},
                      {}});
  }

  // Saves the keys the client sent for RegistrationOf, then offers it the current refs, one node
  // for each. Both are stored before the push, so a test that reacts to the offer finds them.
  void StartPairing(Session& s, const WAWebProtobufsWa6::ClientPayload& p) {
    const auto& d = p.devicepairingdata();
    Registration r;
    r.RegistrationID = ReadBigEndian(d.eregid());
    r.Identity = Key(d.eident());
    r.SignedPreKeyID = ReadBigEndian(d.eskeyid());
    r.SignedPreKey = Key(d.eskeyval());
    r.SignedPreKeySignature = d.eskeysig();
    std::vector<std::string> these;
    std::string id;
    {
      base::MutexLock g(mu);
      registrations[s.Index()] = r;
      these = refs;
      offered[s.Index()] = these;
      id = "pair-" + std::to_string(next_iq++);
    }
    std::vector<Node> ref_nodes;
    ref_nodes.reserve(these.size());
    for (const auto& ref : these) ref_nodes.push_back(Node{"ref", {}, BytesOf(ref)});
    (void)s.Push(Node{"iq",
                      {{"from", corvimbel::types::ServerJID()}, {"id", id}, {"type", "set"}, {"xmlns", "md"}},
                      std::vector<Node>{Node{"pair-device", {}, std::move(ref_nodes)}}});
  }

  // Gives nothing until the session has logged in. Entries outlive the device's removal, so
  // callers that need a live device look it up in devices as well.
  std::optional<std::string> DeviceText(const Session& s) {
    base::MutexLock g(mu);
    auto it = logged_in.find(s.Index());
    if (it == logged_in.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Node> Ping(Session& s, const Node& iq) {
    base::MutexLock g(mu);
    // Counted before the mode is looked at, so dropped and held pings are included in Pings().
    pings++;
    switch (ping_mode) {
      case PingMode::Answer:
        return ResultFor(iq);
      case PingMode::Drop:
        return std::nullopt;
      case PingMode::Hold:
        // Keeps the session's index and a copy of the request, since the session may be gone by
        // the time ReleasePings answers.
        held_pings.emplace_back(s.Index(), iq);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Serves two questions: a count child asks how many one-time keys the session's device has left,
  // a key child asks for the bundles of the listed users.
  std::optional<Node> EncryptGet(Session& s, const Node& iq) {
    // Answered before the lock below is taken, because CountOf locks mu itself.
    if (Child(iq, "count")) return ResultFor(iq, {Node{"count", {{"value", std::to_string(CountOf(s))}}, {}}});
    const Node* key = Child(iq, "key");
    if (!key) return ErrorFor(iq, 400, "bad-request");
    std::vector<Node> users;
    base::MutexLock g(mu);
    for (const auto& u : key->GetChildren()) {
      auto jid_attr = u.Attrs.find("jid");
      // A user entry without a JID is left out of the answer altogether.
      if (jid_attr == u.Attrs.end() || !jid_attr->second.AsJID()) continue;
      JID jid = *jid_attr->second.AsJID();
      auto it = peers.find(jid.String());
      // An unknown peer gets an error inside its own user node, so the other users in the same
      // request still receive their bundles.
      if (it == peers.end()) {
        users.push_back(Node{"user",
                             {{"jid", jid}},
                             std::vector<Node>{Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}}});
        continue;
      }
      const PeerBundle& b = it->second;
      std::vector<Node> keys{Node{"identity", {}, BytesOf(b.Identity)}};
      // The one-time key is not used up: the same one is served on every request until AddPeer
      // replaces the bundle.
      if (b.PreKey) {
        keys.push_back(Node{"key",
                            {},
                            std::vector<Node>{Node{"id", {}, BigEndian(b.PreKey->ID, 3)},
                                              Node{"value", {}, BytesOf(b.PreKey->Public)}}});
      }
      keys.push_back(Node{"skey",
                          {},
                          std::vector<Node>{Node{"id", {}, BigEndian(b.SignedPreKey.ID, 3)},
                                            Node{"value", {}, BytesOf(b.SignedPreKey.Public)},
                                            Node{"signature", {}, BytesOf(b.SignedPreKey.Signature)}}});
      std::vector<Node> children{Node{"registration", {}, BigEndian(b.RegistrationID, 4)}};
      // The same key nodes go either inside one keys node or directly under user, so a test can
      // present both shapes.
      if (b.WrapInKeys) {
        children.push_back(Node{"keys", {}, std::move(keys)});
      } else {
        for (auto& k : keys) children.push_back(std::move(k));
      }
      users.push_back(Node{"user", {{"jid", jid}}, std::move(children)});
    }
    return ResultFor(iq, {Node{"list", {}, std::move(users)}});
  }

  // An upload is kept only when every part is what the protocol says it must be.
  std::optional<Node> Upload(Session& s, const Node& iq) {
    auto dev_text = DeviceText(s);
    std::optional<RegisteredDevice> dev;
    {
      base::MutexLock g(mu);
      // Works on a copy, so the checks below need no lock. A device removed after its login is
      // missing here and gets refused.
      if (dev_text && devices.count(*dev_text)) dev = devices[*dev_text];
    }
    // Takes mu to note the reason for Refusals(), so it must not be called while the lock is held.
    auto refuse = [&](std::string why) {
      base::MutexLock g(mu);
      refusals.push_back(std::move(why));
      return std::optional<Node>(ErrorFor(iq, 400, "bad-request"));
    };
    if (!dev) return refuse("upload from a session that is not logged in");
    auto reg = ChildBytes(iq, "registration");
    if (!reg || reg->size() != 4 || ReadBigEndian(*reg) != dev->Reg.RegistrationID) return refuse("registration id");
    auto type = ChildBytes(iq, "type");
    if (!type || *type != std::string(1, '\x05')) return refuse("key type");
    auto ident = ChildBytes(iq, "identity");
    if (!ident || ident->size() != 32 || Key(*ident) != dev->Reg.Identity) return refuse("identity");
    const Node* list = Child(iq, "list");
    if (!list) return refuse("no list");
    std::vector<StoredPreKey> keys;
    for (const auto& k : list->GetChildren()) {
      auto id = ChildBytes(k, "id");
      auto value = ChildBytes(k, "value");
      // One malformed key rejects the whole upload; nothing has been stored at this point, so no
      // partial set remains. An empty list passes.
      if (k.Tag != "key" || !id || id->size() != 3 || !value || value->size() != 32) return refuse("one-time key");
      keys.push_back(StoredPreKey{ReadBigEndian(*id), *value, ""});
    }
    const Node* skey = Child(iq, "skey");
    if (!skey) return refuse("no signed pre-key");
    auto sid = ChildBytes(*skey, "id");
    auto sval = ChildBytes(*skey, "value");
    auto ssig = ChildBytes(*skey, "signature");
    if (!sid || sid->size() != 3 || !sval || sval->size() != 32 || !ssig || ssig->size() != 64) {
      return refuse("signed pre-key shape");
    }
    // The signature covers 33 bytes: the type byte 5 followed by the 32-byte public key, checked
    // against the identity key the device registered with.
    if (!XEdDSAVerify(dev->Reg.Identity, std::string(1, '\x05') + *sval, *ssig))
      return refuse("signed pre-key signature");
    {
      base::MutexLock g(mu);
      auto& held = prekeys[*dev_text];
      // One-time keys are added to those already held, so 30 held and 50 sent make 80, and a
      // repeated id is kept twice. The signed pre-key replaces the previous one.
      held.insert(held.end(), keys.begin(), keys.end());
      signed_prekeys[*dev_text] = StoredPreKey{ReadBigEndian(*sid), *sval, *ssig};
      uploads++;
    }
    Changed();
    return ResultFor(iq);
  }

  std::optional<Node> RemoveCompanion(Session&, const Node& iq) {
    const Node* rm = Child(iq, "remove-companion-device");
    if (!rm) return ErrorFor(iq, 400, "bad-request");
    auto jid = rm->Attrs.find("jid");
    if (jid == rm->Attrs.end() || !jid->second.AsJID()) return ErrorFor(iq, 400, "bad-request");
    {
      base::MutexLock g(mu);
      std::string removed = jid->second.AsJID()->String();
      // Erasing an unknown device does nothing, and the request still gets a result and triggers
      // the change hook.
      devices.erase(removed);
      // A device linked again starts with no keys on the server.
      prekeys.erase(removed);
      signed_prekeys.erase(removed);
    }
    Changed();
    return ResultFor(iq);
  }
};

Accounts::Accounts(WAServer& server) : impl_(std::make_shared<Impl>()) {
  impl_->server = &server;
  // The server's handlers hold only a weak reference: once the Accounts is gone they do nothing,
  // and a call already running keeps Impl alive until it returns.
  std::weak_ptr<Impl> w = impl_;
  server.OnLogin([w](Session& s) {
    if (auto i = w.lock()) i->Login(s);
  });
  // Wraps a pointer to an Impl method as an IQ handler, so the registrations below share one
  // lifetime check.
  auto rule = [w](auto method) {
    return [w, method](Session& s, const Node& iq) -> std::optional<Node> {
      auto i = w.lock();
      if (!i) return std::nullopt;
      return ((*i).*method)(s, iq);
    };
  };
  server.OnIQ("w:p", "get", rule(&Impl::Ping));
  server.AnswerIQ("passive", "set");
  server.OnIQ("encrypt", "get", rule(&Impl::EncryptGet));
  server.OnIQ("encrypt", "set", rule(&Impl::Upload));
  server.OnIQ("md", "set", rule(&Impl::RemoveCompanion));
}

void Accounts::Register(RegisteredDevice d) {
  {
    base::MutexLock g(impl_->mu);
    // Read before d is moved into the map below.
    std::string id = d.ID.String();
    // A device number given anew holds none of the keys of the device it replaces.
    impl_->prekeys.erase(id);
    impl_->signed_prekeys.erase(id);
    impl_->devices[id] = std::move(d);
  }
  impl_->Changed();
}

std::optional<RegisteredDevice> Accounts::Find(const JID& id) const {
  base::MutexLock g(impl_->mu);
  auto it = impl_->devices.find(id.String());
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}

std::vector<RegisteredDevice> Accounts::Devices() const {
  base::MutexLock g(impl_->mu);
  std::vector<RegisteredDevice> out;
  for (const auto& [k, v] : impl_->devices) out.push_back(v);
  return out;
}

std::optional<Registration> Accounts::RegistrationOf(size_t session) const {
  base::MutexLock g(impl_->mu);
  auto it = impl_->registrations.find(session);
  if (it == impl_->registrations.end()) return std::nullopt;
  return it->second;
}

// Affects only pairings that start afterwards.
void Accounts::SetRefs(std::vector<std::string> refs) {
  base::MutexLock g(impl_->mu);
  impl_->refs = std::move(refs);
}

std::vector<std::string> Accounts::RefsOf(size_t session) const {
  base::MutexLock g(impl_->mu);
  auto it = impl_->offered.find(session);
  return it == impl_->offered.end() ? std::vector<std::string>{} : it->second;
}

// An empty function restores ordinary logins; close matters only when the verdict returns a node.
void Accounts::SetVerdict(std::function<std::optional<Node>(Session&, const RegisteredDevice*)> verdict, bool close) {
  base::MutexLock g(impl_->mu);
  impl_->verdict = std::move(verdict);
  impl_->close_after_verdict = close;
}

void Accounts::SetPingMode(PingMode m) {
  base::MutexLock g(impl_->mu);
  impl_->ping_mode = m;
}

size_t Accounts::ReleasePings() {
  std::vector<std::pair<size_t, Node>> held;
  {
    base::MutexLock g(impl_->mu);
    // Swapped out under the lock so that the pushes run without it, and so that a second call does
    // not answer the same pings again.
    held.swap(impl_->held_pings);
  }
  for (const auto& [index, iq] : held) {
    if (auto s = impl_->server->WaitSession(index, std::chrono::nanoseconds(0))) (void)s->Push(ResultFor(iq));
  }
  // Counts the pings that were held, including those whose session was no longer found.
  return held.size();
}

size_t Accounts::Pings() const {
  base::MutexLock g(impl_->mu);
  return impl_->pings;
}

// Passing nothing brings back the real count.
void Accounts::SetReportedCount(std::optional<int> count) {
  base::MutexLock g(impl_->mu);
  impl_->reported_count = count;
}

std::vector<StoredPreKey> Accounts::PreKeysOf(const JID& device) const {
  base::MutexLock g(impl_->mu);
  auto it = impl_->prekeys.find(device.String());
  return it == impl_->prekeys.end() ? std::vector<StoredPreKey>{} : it->second;
}

std::optional<StoredPreKey> Accounts::SignedPreKeyOf(const JID& device) const {
  base::MutexLock g(impl_->mu);
  auto it = impl_->signed_prekeys.find(device.String());
  if (it == impl_->signed_prekeys.end()) return std::nullopt;
  return it->second;
}

size_t Accounts::Uploads() const {
  base::MutexLock g(impl_->mu);
  return impl_->uploads;
}

std::vector<std::string> Accounts::Refusals() const {
  base::MutexLock g(impl_->mu);
  return impl_->refusals;
}

void Accounts::AddPeer(const JID& device, PeerBundle bundle) {
  base::MutexLock g(impl_->mu);
  impl_->peers[device.String()] = std::move(bundle);
}

int Accounts::PreKeyCount(const Session& s) const { return impl_->CountOf(s); }

// Replaces the one-time keys instead of adding to them, and leaves the signed pre-key alone when
// none is given. Call it after Register, which erases both. It neither runs the change hook nor
// counts as an upload.
void Accounts::RestorePreKeys(const JID& device, std::vector<StoredPreKey> keys,
                              std::optional<StoredPreKey> signed_key) {
  base::MutexLock g(impl_->mu);
  impl_->prekeys[device.String()] = std::move(keys);
  if (signed_key) impl_->signed_prekeys[device.String()] = std::move(*signed_key);
}

// The hook runs after Register, an accepted upload or a companion removal, on the thread that made
// the change.
void Accounts::OnChange(std::function<void()> hook) {
  base::MutexLock g(impl_->mu);
  impl_->on_change = std::move(hook);
}

std::optional<RegisteredDevice> Accounts::DeviceOf(const Session& s) const {
  auto text = impl_->DeviceText(s);
  if (!text) return std::nullopt;
  // Find looks the device up afresh, so a session whose device has since been removed yields
  // nothing.
  return Find(*corvimbel::types::ParseJID(*text));
}

}  // namespace velqor::testing::fakewa
