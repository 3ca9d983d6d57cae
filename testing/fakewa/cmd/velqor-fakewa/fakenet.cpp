/*
 * Joins the fake servers into one network that links phones, collects what linked devices send to
 * a scripted recipient and pushes receipts back. Start builds the parts, takes up kept state and
 * starts the confirmation loop last; from then on scans, queries and the loop share maps guarded
 * by separate mutexes. The message checker is made at the first link, or by load when a device was
 * kept, and until then the calls that need it fail or answer with empty lists. With a state
 * directory, reported changes rewrite one JSON file with the whole state.
 */
#include "testing/fakewa/cmd/velqor-fakewa/fakenet.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomicfile.h"
#include "base/encoding.h"
#include "testing/fakewa/receipts.h"
#include "testing/fakewa/test_values.h"

namespace velqor::testing::fakewa::cmd {

namespace {

using corvimbel::types::JID;

std::string Raw(const Key32& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// The text of such an address is the key of devices_ and parties_ and of the lists in Status, so
// lookups only match when made from the same user, server and device number.
JID DeviceAddress(const std::string& user, const std::string& server, uint16_t device) {
  JID j = corvimbel::types::NewJID(user, server);
  j.Device = device;
  return j;
}

std::string HexKey(const Key32& k) { return base::HexEncode(Raw(k)); }

// Takes exactly 64 hex digits for a 32-byte key. The size check guards the copy, and out stays
// untouched when the field is missing, is no string or does not decode.
bool KeyFrom(const nlohmann::json& j, const char* name, Key32& out) {
  std::string raw;
  if (!j.contains(name) || !j[name].is_string() || !base::HexDecode(j[name].get<std::string>(), raw) ||
      raw.size() != out.size()) {
    return false;
  }
  std::copy(raw.begin(), raw.end(), out.begin());
  return true;
}

constexpr const char* kKeptFile = "accounts.json";

// A further phone of its own account, for a second or third linked number: its
// LID user is made from its number so it stays the same across runs.
std::string LIDFor(const std::string& phone) { return "9" + phone + "1"; }

}  // namespace

base::Result<std::unique_ptr<FakeNet>> FakeNet::Start(const NetOptions& opts) {
  std::unique_ptr<FakeNet> n(new FakeNet());
  n->opts_ = opts;
  WAOptions wo;
  // Tests of the client cut frames on purpose; a network for the service need not.
  wo.Socket.SplitPattern = {};
  auto server = WAServer::Start(std::move(wo));
  if (!server) return base::Fail(server.error());
  n->server_ = std::move(*server);
  n->accounts_ = std::make_unique<Accounts>(*n->server_);
  n->directory_ = std::make_unique<Directory>(*n->server_);
  n->appstate_ = std::make_unique<AppStateServer>(*n->server_);
  n->privacy_ = std::make_unique<PrivacyServer>(*n->server_, std::map<std::string, std::string>{});
  // The media host serves the chat server's certificate, so one trusted root covers both.
  MediaHostOptions mo;
  mo.CA = n->server_->CA();
  auto media = MediaHost::Start(mo);
  if (!media) return base::Fail(base::Wrap("start the media host", media.error()));
  n->media_ = std::move(*media);
  n->media_->ServeMediaConn(*n->server_);

  n->directory_->Put(DirectoryUser{.Phone = opts.PhoneUser, .LID = opts.PhoneLID, .Devices = {0}});
  {
    base::MutexLock g(n->phones_mu_);
    // Must exist before load or a scan asks for it: phoneOf would otherwise make this phone with a
    // LID from LIDFor instead of the configured one.
    n->phones_[opts.PhoneUser] = std::make_unique<Phone>(*n->accounts_, opts.PhoneUser, opts.PhoneLID);
  }
  n->directory_->Put(
      DirectoryUser{.Phone = opts.RecipientPhone, .LID = opts.RecipientLID, .Devices = opts.RecipientDevices});
  // Each of the recipient's devices publishes a bundle; a sender's pre-key fetch gets it.
  for (uint16_t d : opts.RecipientDevices) {
    auto peer = signalpeer::Peer::New(d);
    signalpeer::Bundle b = peer->OwnBundle(1);
    PeerBundle pb;
    pb.RegistrationID = b.RegistrationID;
    pb.Identity = Raw(b.Identity);
    pb.PreKey = StoredPreKey{*b.PreKeyID, Raw(b.PreKey), ""};
    pb.SignedPreKey = StoredPreKey{b.SignedPreKeyID, Raw(b.SignedPreKey),
                                   std::string(reinterpret_cast<const char*>(b.Signature.data()), b.Signature.size())};
    JID lid = DeviceAddress(opts.RecipientLID, corvimbel::types::HiddenUserServer, d);
    n->accounts_->AddPeer(lid, pb);
    // The keys of this map decide which device names PushReceipts and LoseSession accept.
    n->devices_[lid.String()] = std::move(peer);
  }
  if (!opts.StateDir.empty()) {
    // Loading comes before the hook is set. Registering the kept devices counts as a change, and
    // saving at that point would write a half-loaded state over the file being read.
    if (auto st = n->load(); !st) return base::Fail(st.error());
    FakeNet* self = n.get();
    n->accounts_->OnChange([self] { self->keep(); });
  }
  if (opts.AutoReceipts) {
    FakeNet* self = n.get();
    // Started last, once load has finished filling the maps that the loop reads.
    n->confirmer_ = std::jthread([self](const std::stop_token& stop) { self->confirmLoop(stop); });
  }
  return n;
}

FakeNet::~FakeNet() {
  // The loop pushes through the server's sessions, so it has to be finished before the server
  // goes. The stop request wakes it from its wait, but a push under way is still waited for.
  if (confirmer_.joinable()) {
    confirmer_.request_stop();
    confirmer_.join();
  }
  // The connections end first: their hooks keep the accounts through this network.
  server_.reset();
  // The accounts are kept on the way out, where no caller is left to take a failure:
  // it is printed rather than thrown out of the destructor.
  if (!opts_.StateDir.empty()) {
    try {
      (void)save();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velqor-fakewa: cannot keep the accounts: %s\n", e.what());
    }
  }
}

// Rebuilds the phones, the devices with their uploaded keys and, when a device was kept, the
// message checker from what save wrote. A phone or device with a missing or unreadable key fails
// the whole load, while a recipient or phone party that cannot be restored is replaced by a new
// one.
base::Status FakeNet::load() {
  std::string path = (std::filesystem::path(opts_.StateDir) / kKeptFile).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Ok();  // a first run
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and so is
  // caught by the next check.
  auto j = nlohmann::json::parse(in, nullptr, false);
  base::Error bad("cannot read the kept accounts in " + path + " (remove it to start afresh)");
  if (!j.is_object() || !j.value("phones", nlohmann::json()).is_array() ||
      !j.value("devices", nlohmann::json()).is_array()) {
    return base::Fail(bad);
  }
  for (const auto& p : j["phones"]) {
    KeyPair account;
    if (!p.is_object() || !p.value("user", nlohmann::json()).is_string() ||
        !p.value("next_device", nlohmann::json()).is_number_unsigned() ||
        !KeyFrom(p, "account_private", account.Private) || !KeyFrom(p, "account_public", account.Public)) {
      return base::Fail(bad);
    }
    // phoneOf makes the phone if it is a further number. Restoring the next device number along
    // with the account key lets later links count on from there instead of reusing a number.
    phoneOf(p["user"]).Restore(account, p["next_device"].get<uint16_t>());
  }
  for (const auto& d : j["devices"]) {
    RegisteredDevice dev;
    const auto& reg = d.value("registration", nlohmann::json());
    auto id = corvimbel::types::ParseJID(d.value("id", ""));
    auto lid = corvimbel::types::ParseJID(d.value("lid", ""));
    std::string signature;
    if (!id || !lid || !reg.is_object() || !KeyFrom(d, "noise_static", dev.NoiseStatic) ||
        !KeyFrom(reg, "identity", dev.Reg.Identity) || !KeyFrom(reg, "signed_prekey", dev.Reg.SignedPreKey) ||
        !base::HexDecode(reg.value("signed_prekey_signature", ""), signature)) {
      return base::Fail(bad);
    }
    dev.ID = *id;
    dev.LID = *lid;
    dev.Reg.RegistrationID = reg.value("registration_id", 0u);
    dev.Reg.SignedPreKeyID = reg.value("signed_prekey_id", 0u);
    dev.Reg.SignedPreKeySignature = signature;
    accounts_->Register(dev);
    // The keys the device uploaded and nobody fetched yet.
    std::vector<StoredPreKey> keys;
    std::optional<StoredPreKey> signed_key;
    // Gives nullopt for an entry that is no object, has no unsigned id or holds bad hex; both
    // callers turn that into a failed load.
    auto key = [&](const nlohmann::json& k) -> std::optional<StoredPreKey> {
      StoredPreKey out;
      if (!k.is_object() || !k.value("id", nlohmann::json()).is_number_unsigned() ||
          !base::HexDecode(k.value("public", ""), out.Public) ||
          !base::HexDecode(k.value("signature", ""), out.Signature)) {
        return std::nullopt;
      }
      out.ID = k["id"].get<uint32_t>();
      return out;
    };
    for (const auto& k : d.value("uploaded_prekeys", nlohmann::json::array())) {
      auto one = key(k);
      if (!one) return base::Fail(bad);
      keys.push_back(std::move(*one));
    }
    // A missing field means that no signed pre-key was held when the file was written, which is
    // fine; a field that is there but unreadable is not.
    if (d.contains("uploaded_signed_prekey")) {
      signed_key = key(d["uploaded_signed_prekey"]);
      if (!signed_key) return base::Fail(bad);
    }
    accounts_->RestorePreKeys(dev.ID, std::move(keys), std::move(signed_key));
  }
  // The message checker, with the Signal sessions the service's numbers still have
  // with the recipient's devices and their own phones. It reads each connection as
  // its own device's; the one it is made for only names connections without one, so
  // any linked device does when the first one was logged out since.
  std::optional<RegisteredDevice> sender;
  if (auto id = corvimbel::types::ParseJID(j.value("sender", "")); id && !id->IsZero()) sender = accounts_->Find(*id);
  if (auto devices = accounts_->Devices(); !sender && !devices.empty()) sender = devices.front();
  if (sender) {
    nlohmann::json parties = j.value("parties", nlohmann::json::object());
    std::vector<std::pair<std::string, const Phone*>> phones;
    {
      // The list is copied so that phones_mu_ is free again before msg_mu_ is taken. The plain
      // pointers stay good because phones_ owns each phone through a unique_ptr and entries are
      // not erased.
      base::MutexLock g(phones_mu_);
      for (const auto& [user, phone] : phones_) phones.emplace_back(user, phone.get());
    }
    base::MutexLock g(msg_mu_);
    // Has to come before the own phones, since addOwnPhone does nothing while there is no checker.
    startMessages(*sender, &parties);
    for (const auto& [user, phone] : phones) addOwnPhone(user, *phone, &parties);
  }
  return base::Ok();
}

// Gathers the phones, then the accounts, then the message parties, and releases each mutex before
// the next step. It takes phones_mu_ and msg_mu_ itself, so a caller must hold neither.
base::Status FakeNet::save() {
  // A scan and the confirmation loop can both save; they share one temporary file.
  base::MutexLock saving(save_mu_);
  nlohmann::json j = {{"phones", nlohmann::json::array()}, {"devices", nlohmann::json::array()}};
  {
    base::MutexLock g(phones_mu_);
    for (const auto& [user, phone] : phones_) {
      j["phones"].push_back({{"user", user},
                             {"account_private", HexKey(phone->AccountKey().Private)},
                             {"account_public", HexKey(phone->AccountKey().Public)},
                             {"next_device", phone->NextDeviceJID().Device}});
    }
  }
  auto key = [](const StoredPreKey& k) {
    return nlohmann::json{
        {"id", k.ID}, {"public", base::HexEncode(k.Public)}, {"signature", base::HexEncode(k.Signature)}};
  };
  for (const auto& d : accounts_->Devices()) {
    nlohmann::json prekeys = nlohmann::json::array();
    for (const auto& k : accounts_->PreKeysOf(d.ID)) prekeys.push_back(key(k));
    j["devices"].push_back({{"id", d.ID.String()},
                            {"lid", d.LID.String()},
                            {"noise_static", HexKey(d.NoiseStatic)},
                            {"registration",
                             {{"registration_id", d.Reg.RegistrationID},
                              {"identity", HexKey(d.Reg.Identity)},
                              {"signed_prekey_id", d.Reg.SignedPreKeyID},
                              {"signed_prekey", HexKey(d.Reg.SignedPreKey)},
                              {"signed_prekey_signature", base::HexEncode(d.Reg.SignedPreKeySignature)}}},
                            {"uploaded_prekeys", std::move(prekeys)}});
    if (auto s = accounts_->SignedPreKeyOf(d.ID)) j["devices"].back()["uploaded_signed_prekey"] = key(*s);
  }
  {
    base::MutexLock g(msg_mu_);
    // Before the first link there is no checker, and sender and parties are left out of the file;
    // load takes their absence as nothing to restore.
    if (messages_) {
      j["sender"] = sender_;
      nlohmann::json parties = nlohmann::json::object();
      // Read while no stanza moves them on.
      messages_->Hold([&] {
        for (const auto& [addr, party] : parties_) parties[addr] = party->Save();
        for (const auto& [user, party] : own_phones_) {
          // addOwnPhone looks the party up under the same name, so the two must change together:
          // the configured phone is \"own_phone\", a further number 12345 is \"own_phone 12345\".
          parties[user == opts_.PhoneUser ? std::string("own_phone") : "own_phone " + user] = party->Save();
        }
      });
      j["parties"] = std::move(parties);
    }
  }
  return base::WriteFileAtomic((std::filesystem::path(opts_.StateDir) / kKeptFile).string(), j.dump(1) + "\n");
}

// The form of save that hooks call. They have nobody to hand a failure to, so a failed status and
// an exception are both printed, and the change that set off the hook goes on.
void FakeNet::keep() {
  try {
    if (auto st = save(); !st)
      std::fprintf(stderr, "velqor-fakewa: cannot keep the accounts: %s\n", st.error().What().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velqor-fakewa: cannot keep the accounts: %s\n", e.what());
  }
}

// Finds a number's phone, or makes it together with its directory entry: 12345 gets the LID user
// 9123451. The reference stays valid after the lock is released, because the map holds a pointer
// to the phone and does not drop it.
Phone& FakeNet::phoneOf(const std::string& user) {
  base::MutexLock g(phones_mu_);
  auto& phone = phones_[user];
  if (!phone) {
    directory_->Put(DirectoryUser{.Phone = user, .LID = LIDFor(user), .Devices = {0}});
    phone = std::make_unique<Phone>(*accounts_, user, LIDFor(user));
  }
  return *phone;
}

// Takes each delivery to a recipient device through its receipts, picking the due ones about every
// 200 ms. With a delay of one second, a message first seen at 0 s gets its delivery receipt at
// about 1 s, and the read receipt about a second after the client acknowledged that one.
void FakeNet::confirmLoop(const std::stop_token& stop) {
  using clock = std::chrono::steady_clock;
  // The first configured device stands for the one the person reads on; only this one sends read
  // receipts.
  const std::string primary = DeviceAddress(opts_.RecipientLID, corvimbel::types::HiddenUserServer,
                                            opts_.RecipientDevices.empty() ? 0 : opts_.RecipientDevices[0])
                                  .String();
  base::MutexLock lk(stop_mu_);
  while (!stop.stop_requested()) {
    // The condition is never true, so the wait ends by its timeout or at once when a stop is
    // requested.
    stop_cv_.wait_for(lk.Native(), stop, std::chrono::milliseconds(200), [] { return false; });
    if (stop.stop_requested()) break;
    lk.Unlock();
    struct Due {
      std::string device, id, type;
    };
    std::vector<Due> due;
    auto now = clock::now();
    {
      base::MutexLock g(msg_mu_);
      if (messages_) {
        for (const auto& d : messages_->Deliveries()) {
          std::string dev = d.Device.String();
          if (!opts_.AutoReceipts || !parties_.contains(dev)) continue;  // only the recipient's devices confirm
          // Deliveries lists old messages again on each round. The entry made at first sight keeps
          // its due time, so the delay does not start over and a message delivered twice to a
          // device is confirmed once.
          auto [it, fresh] = confirms_.try_emplace({dev, d.StanzaID});
          if (fresh) it->second.due = now + opts_.ReceiptDelay;
        }
        // sent is the stage reached: 0 for nothing yet, 1 for the delivery receipt, 2 for
        // finished. An empty type stands for the delivery receipt.
        for (auto& [key, c] : confirms_) {
          if (c.sent >= 2 || now < c.due) continue;
          if (c.sent == 1 && key.first != primary) {
            c.sent = 2;  // the person reads on one device
            continue;
          }
          due.push_back({key.first, key.second, c.sent == 0 ? "" : "read"});
        }
      }
    }
    for (const auto& d : due) {
      // Pushed without msg_mu_, since PushReceipts waits for the client's acknowledgement and
      // Status or Received would be held up meanwhile.
      auto pushed = PushReceipts(ReceiptRequest{.IDs = {d.id}, .From = d.device, .Type = d.type});
      base::MutexLock g(msg_mu_);
      auto& c = confirms_[{d.device, d.id}];
      if (pushed) {
        c.sent++;
        c.due = clock::now() + opts_.ReceiptDelay;
      } else if (++c.failures >= 50) {
        c.sent = 2;  // the connection that sent it is gone for good
      }
    }
    lk.Lock();
  }
}

// Gives what a client must be set up with to accept this network: where to connect, the root key
// and the signature prefixes, next to the scripted phone and recipient. Of the root only the
// public half is given out.
nlohmann::ordered_json FakeNet::Describe() const {
  std::string prefixes[3];
  for (size_t i = 0; i < 3; ++i) prefixes[i] = base::HexEncode(kTestSignaturePrefixes[i]);
  const auto& root = TestRootPublicKey();
  return {
      {"websocket_url", server_->URL()},
      {"origin", "https://web.whatsapp.com"},
      {"cert_root_key", base::HexEncode(std::string_view(reinterpret_cast<const char*>(root.data()), root.size()))},
      {"account_signature_prefix", prefixes[0]},
      {"hosted_account_signature_prefix", prefixes[1]},
      {"device_signature_prefix", prefixes[2]},
      {"qr_link_host", kTestQRLinkHost},
      {"phone", opts_.PhoneUser},
      {"phone_lid", opts_.PhoneLID},
      {"recipient", opts_.RecipientPhone},
      {"recipient_lid", opts_.RecipientLID},
      {"recipient_devices", opts_.RecipientDevices},
      // Named by the answer to the client's media connection query; for reading only.
      {"media_host_address", media_->Host()},
  };
}

base::Result<nlohmann::ordered_json> FakeNet::scan(const std::string& qr, const std::string& phone_number) {
  auto fields = ParseQR(qr);
  if (!fields) return base::Fail(base::Wrap("not a QR text of this network", fields.error()));
  // The connection that shows the code is the one that was offered its reference.
  std::shared_ptr<Session> shows;
  // Goes from the newest connection to the oldest. Comparing before the decrement lets the
  // unsigned index reach 0 without wrapping: three sessions are tried as 2, 1, 0.
  for (size_t i = server_->Sessions(); i-- > 0;) {
    auto refs = accounts_->RefsOf(i);
    if (std::find(refs.begin(), refs.end(), fields->Ref) != refs.end()) {
      shows = server_->WaitSession(i, std::chrono::seconds(1));
      break;
    }
  }
  if (!shows) return base::Fail(base::Error("no connection of this network shows that QR code (it may have expired)"));
  if (shows->Ended())
    return base::Fail(base::Error("the connection that showed that QR code has ended; show a new one"));
  std::string user = phone_number.empty() ? opts_.PhoneUser : phone_number;
  // One scan at a time, because two scans for the same number would work on the same Phone.
  // msg_mu_ is not held during the pairing, so messages of other devices can still be looked up.
  base::MutexLock g(scan_mu_);
  Phone& phone = phoneOf(user);
  auto scan = phone.Scan(*shows, qr);
  if (!scan) return base::Fail(scan.error());
  if (!scan->Confirmed) {
    return base::Fail(
        base::Error("the client did not confirm the pairing: " +
                    (scan->Problem.empty() ? std::to_string(scan->ErrorCode) + " " + scan->ErrorText : scan->Problem)));
  }
  nlohmann::ordered_json out = {{"linked", true}, {"phone", user}};
  // A confirmed scan may come without a device; then the link is reported without its addresses
  // and the checker is left alone.
  if (scan->Device) {
    out["device"] = scan->Device->ID.String();
    out["lid"] = scan->Device->LID.String();
    base::MutexLock m(msg_mu_);
    // Does something only for the first linked device. The phone of each further number is added
    // by the call after it.
    startMessages(*scan->Device);
    addOwnPhone(user, phone);
  }
  return out;
}

base::Result<nlohmann::ordered_json> FakeNet::Scan(const std::string& qr, const std::string& phone_number) {
  auto out = scan(qr, phone_number);
  if (out && !opts_.StateDir.empty()) {
    // Saving when the device was registered is not enough: the checker and the phone's party are
    // set up after that, so only this save is sure to include them. A failure is returned here
    // rather than printed, but the device stays linked.
    if (auto st = save(); !st) return base::Fail(base::Wrap("keep the new device", st.error()));
  }
  return out;
}

nlohmann::ordered_json FakeNet::Status() const {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : accounts_->Devices()) {
    devices.push_back(
        {{"device", d.ID.String()}, {"lid", d.LID.String()}, {"prekeys", accounts_->PreKeysOf(d.ID).size()}});
  }
  // What each of the recipient's devices received since this network started, with
  // the receipts it sent by itself.
  nlohmann::ordered_json received = nlohmann::ordered_json::object();
  // Each device gets a list up front, so one that received nothing shows as empty. Deliveries to
  // other addresses are dropped below because they have no list.
  for (uint16_t n : opts_.RecipientDevices) {
    received[DeviceAddress(opts_.RecipientLID, corvimbel::types::HiddenUserServer, n).String()] =
        nlohmann::ordered_json::array();
  }
  {
    base::MutexLock g(msg_mu_);
    if (messages_) {
      for (const auto& d : messages_->Deliveries()) {
        std::string dev = d.Device.String();
        if (!received.contains(dev)) continue;
        nlohmann::ordered_json m = {{"id", d.StanzaID}};
        const auto& msg = d.Message;
        if (msg.has_conversation()) m["text"] = msg.conversation();
        if (msg.has_extendedtextmessage()) m["text"] = msg.extendedtextmessage().text();
        if (msg.has_documentmessage()) {
          m["file_name"] = msg.documentmessage().filename();
          m["caption"] = msg.documentmessage().caption();
        }
        // Counts only what confirmLoop sent. Without an entry, as when automatic receipts are off
        // or the loop has not seen the message yet, the answer is none; receipts pushed by hand do
        // not show.
        auto c = confirms_.find({dev, d.StanzaID});
        int sent = c == confirms_.end() ? 0 : c->second.sent;
        const bool reads =
            !opts_.RecipientDevices.empty() &&
            dev == DeviceAddress(opts_.RecipientLID, corvimbel::types::HiddenUserServer, opts_.RecipientDevices[0])
                       .String();
        // Stage 2 means read only on the first device. The loop moves the others to 2 without a
        // read receipt, so they stay at delivered.
        m["receipts_sent"] = sent == 0 ? "none" : sent == 1 || !reads ? "delivered" : "delivered, read";
        received[dev].push_back(std::move(m));
      }
    }
  }
  return {
      {"linked", devices}, {"connections", server_->Sessions()}, {"pings", accounts_->Pings()}, {"received", received}};
}

namespace {

// A party kept by an earlier run under that name, or nullptr.
std::unique_ptr<signalpeer::Peer> Kept(const nlohmann::json* saved, const std::string& name) {
  // A name that is absent, no string or not restorable gives nullptr, and the callers then begin
  // with a new party that has none of the old sessions.
  if (!saved || !saved->contains(name) || !(*saved)[name].is_string()) return nullptr;
  auto p = signalpeer::Peer::Restore((*saved)[name].get<std::string>());
  return p ? std::move(*p) : nullptr;
}

}  // namespace

// Has to choose as Start and phoneOf do, or the phone's party would be added under an address the
// directory does not give for that number.
std::string FakeNet::lidOf(const std::string& user) const {
  return user == opts_.PhoneUser ? opts_.PhoneLID : LIDFor(user);
}

// Sets up the checker and the recipient's devices once; later calls return at once, so saved only
// matters on the first. The caller holds msg_mu_.
void FakeNet::startMessages(const RegisteredDevice& sender, const nlohmann::json* saved) {
  if (messages_) return;
  messages_ = std::make_unique<Messages>(*server_, sender.ID, sender.LID);
  sender_ = sender.ID.String();
  // A pre-key count is answered from the keys each device uploaded.
  Accounts* held = accounts_.get();
  messages_->CountOf([held](const Session& s) { return held->PreKeyCount(s); });
  if (!opts_.StateDir.empty()) {
    FakeNet* self = this;
    messages_->OnChange([self] { self->keep(); });
  }
  // Every linked number sends on its own connection; the checker reads each stanza as
  // its device's.
  Accounts* accounts = accounts_.get();
  // Looked up for each session, so two linked numbers are told apart. Without a device for the
  // session, the checker goes by the device it was made with.
  messages_->SenderOf([accounts](const Session& s) -> std::optional<Messages::Sender> {
    auto dev = accounts->DeviceOf(s);
    if (!dev) return std::nullopt;
    return Messages::Sender{dev->ID, dev->LID};
  });
  for (uint16_t d : opts_.RecipientDevices) {
    JID addr = DeviceAddress(opts_.RecipientLID, corvimbel::types::HiddenUserServer, d);
    auto party = Kept(saved, addr.String());
    // parties_ only points at the parties, which the checker owns; save uses these pointers to
    // write their sessions out.
    parties_[addr.String()] = party ? &messages_->AddDevice(addr, std::move(party)) : &messages_->AddDevice(addr);
  }
  messages_->ExpectRecipient(corvimbel::types::NewJID(opts_.RecipientLID, corvimbel::types::HiddenUserServer),
                             corvimbel::types::NewJID(opts_.RecipientPhone, corvimbel::types::DefaultUserServer));
}

void FakeNet::addOwnPhone(const std::string& user, const Phone& phone, const nlohmann::json* saved) {
  // A second device of the same number finds the phone already there. Replacing its party would
  // lose the sessions it has built up.
  if (!messages_ || own_phones_.contains(user)) return;
  auto party = Kept(saved, user == opts_.PhoneUser ? std::string("own_phone") : "own_phone " + user);
  // The identity is the phone's account key, which the state file keeps as well, so it stays the
  // same even when the party itself has to be made anew after a restart.
  if (!party) party = signalpeer::Peer::NewWithIdentity(0, phone.AccountKey().Private, 16);
  // The pointer is taken before the move and stays good after it, since only ownership passes to
  // own_phones_. The two callbacks below use it for as long as the checker may call them.
  signalpeer::Peer* own = party.get();
  own_phones_[user] = std::move(party);
  messages_->AddExternalDevice(
      corvimbel::types::NewJID(lidOf(user), corvimbel::types::HiddenUserServer),
      ExternalDevice{.Bundle = [own] { return own->OwnBundle(1); },
                     .Decrypt = [own](const signalpeer::Address& from, const std::string& type,
                                      const std::string& data) { return own->Decrypt(from, type, data); }});
}

base::Result<nlohmann::ordered_json> FakeNet::Received() const {
  base::MutexLock g(msg_mu_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (!messages_) return nlohmann::ordered_json{{"messages", list}, {"problems", list}};
  for (const auto& d : messages_->Deliveries()) {
    nlohmann::ordered_json m = {{"device", d.Device.String()}, {"id", d.StanzaID}, {"enc", d.EncType}};
    if (d.RetryCount) m["retry"] = d.RetryCount;
    const WAWebProtobufsE2E::Message* msg = &d.Message;
    // A message sent on to another device comes wrapped, with the real content inside. The
    // destination is noted, and from here on msg points at the inner message, so text and document
    // fields are read from there.
    if (msg->has_devicesentmessage()) {
      m["device_sent_to"] = msg->devicesentmessage().destinationjid();
      msg = &msg->devicesentmessage().message();
    }
    if (msg->has_conversation()) m["text"] = msg->conversation();
    if (msg->has_extendedtextmessage()) m["text"] = msg->extendedtextmessage().text();
    if (msg->has_documentmessage()) {
      const auto& doc = msg->documentmessage();
      m["caption"] = doc.caption();
      m["mimetype"] = doc.mimetype();
      m["file_name"] = doc.filename();
      m["direct_path"] = doc.directpath();
      m["media_key"] = base::HexEncode(doc.mediakey());
      m["file_sha256"] = base::HexEncode(doc.filesha256());
      m["file_enc_sha256"] = base::HexEncode(doc.fileencsha256());
      m["file_length"] = doc.filelength();
    }
    list.push_back(std::move(m));
  }
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const auto& p : messages_->Problems()) problems.push_back(p);
  nlohmann::ordered_json retries = nlohmann::ordered_json::array();
  for (const auto& r : messages_->RetryReceipts()) {
    auto ag = r.AttrGetter();
    const Node& retry = r.GetChildByTag("retry");
    auto from = r.Attrs.find("from");
    // A missing sender gives an empty device, and a count that is absent or no number gives 0.
    // Whether the keys came along is told by the tag of the child that was found.
    retries.push_back({{"device", from == r.Attrs.end() ? std::string() : from->second.Text()},
                       {"id", ag.OptionalString("id")},
                       {"count", std::atoi(retry.AttrGetter().OptionalString("count").c_str())},
                       {"keys", r.GetChildByTag("keys").Tag == "keys"}});
  }
  return nlohmann::ordered_json{{"messages", list}, {"problems", problems}, {"retry_receipts", retries}};
}

base::Status FakeNet::HoldNextAck() {
  base::MutexLock g(msg_mu_);
  if (!messages_) return base::Fail(base::Error("no number is linked yet"));
  messages_->ScriptAck(AckScript{.NoAck = true});
  return base::Ok();
}

// Looks through what each open connection received, newest first. Ended ones are skipped, so a
// message sent before a reconnect is not found even though the client is back.
std::shared_ptr<Session> FakeNet::senderOf(const std::string& message_id) const {
  for (size_t i = server_->Sessions(); i-- > 0;) {
    auto s = server_->WaitSession(i, std::chrono::seconds(1));
    if (!s || s->Ended()) continue;
    for (const auto& n : s->Received()) {
      if (n.Tag == "message" && n.AttrGetter().OptionalString("id") == message_id) return s;
    }
  }
  return nullptr;
}

// Sends receipts from one recipient device and waits for the client to acknowledge each stanza.
// The connection is chosen by the first id alone, so all ids of a request should have been sent on
// the same one.
base::Result<nlohmann::ordered_json> FakeNet::PushReceipts(const ReceiptRequest& req) {
  if (req.IDs.empty()) return base::Fail(base::Error("name at least one message id"));
  auto from = corvimbel::types::ParseJID(req.From);
  if (!from || !devices_.contains(from->String())) {
    std::string known;
    for (const auto& [name, _] : devices_) known += (known.empty() ? "" : ", ") + name;
    return base::Fail(base::Error("\"" + req.From + "\" is not one of the recipient's devices (" + known + ")"));
  }
  auto session = senderOf(req.IDs[0]);
  if (!session) return base::Fail(base::Error("no open connection sent the message " + req.IDs[0]));
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<Node> stanzas;
  // For the ids A, B and C, plain makes three stanzas, list makes one with the id A that names B
  // and C besides, and grouped makes one that holds an entry per message with the device as its
  // reader.
  if (req.Form == "plain") {
    for (const auto& id : req.IDs)
      stanzas.push_back(ReceiptStanza{.From = *from, .ID = id, .Type = req.Type, .T = now}.Build());
  } else if (req.Form == "list") {
    ReceiptStanza r{.From = *from, .ID = req.IDs[0], .Type = req.Type, .T = now};
    r.MoreIDs.assign(req.IDs.begin() + 1, req.IDs.end());
    stanzas.push_back(r.Build());
  } else if (req.Form == "grouped") {
    auto group = corvimbel::types::ParseJID(req.Group);
    if (!group || group->Server != corvimbel::types::GroupServer) {
      return base::Fail(base::Error("\"" + req.Group + "\" is not a group address"));
    }
    std::vector<GroupedMessage> messages;
    messages.reserve(req.IDs.size());
    for (const auto& id : req.IDs) {
      messages.push_back(
          GroupedMessage{.ID = id, .Readers = {GroupedReader{.User = *from, .T = now, .Type = req.Type}}});
    }
    // Shared by all calls in the process and atomic, so concurrent requests get different stanza
    // ids and each acknowledgement can be matched to its own receipt.
    static std::atomic<int> counter{0};
    stanzas.push_back(GroupedReceipt(*group, "grouped-" + std::to_string(++counter), now, messages));
  } else {
    return base::Fail(base::Error("form must be plain, list or grouped, not \"" + req.Form + "\""));
  }
  nlohmann::ordered_json pushed = nlohmann::ordered_json::array();
  for (const auto& r : stanzas) {
    std::string id = r.AttrGetter().OptionalString("id");
    // Counted before the push: a quick acknowledgement could otherwise arrive before the count was
    // taken, and the wait would look only at what came after it.
    size_t before = session->Received().size();
    // One receipt is finished before the next is sent. The first failure ends the request, and
    // receipts already pushed stay with the client.
    if (auto st = session->Push(r); !st) return base::Fail(base::Wrap("push the receipt " + id, st.error()));
    auto ack = session->WaitForAfter(before, [&](const Node& n) {
      auto ag = n.AttrGetter();
      return n.Tag == "ack" && ag.OptionalString("class") == "receipt" && ag.OptionalString("id") == id;
    });
    if (!ack) return base::Fail(base::Wrap("the client did not acknowledge the receipt " + id, ack.error()));
    if (auto st = CheckReceiptAck(r, *ack); !st) return base::Fail(st.error());
    pushed.push_back(r.String());
  }
  return nlohmann::ordered_json{{"pushed", pushed}};
}

base::Status FakeNet::LoseSession(const std::string& device) {
  base::MutexLock g(msg_mu_);
  if (!messages_) return base::Fail(base::Error("no number is linked yet"));
  auto j = corvimbel::types::ParseJID(device);
  if (!j || !devices_.contains(j->String())) {
    return base::Fail(base::Error("\"" + device + "\" is not one of the recipient's devices"));
  }
  if (auto st = messages_->LoseSession(*j); !st) return st;
  if (!opts_.StateDir.empty()) {
    // The device forgot for good: a restart does not give it the session back.
    g.Unlock();
    keep();
  }
  return base::Ok();
}

base::Status FakeNet::VerifyMedia(const std::string& message_id, const std::string& file) const {
  std::optional<WAWebProtobufsE2E::DocumentMessage> doc;
  {
    base::MutexLock g(msg_mu_);
    if (!messages_) return base::Fail(base::Error("no number is linked yet"));
    for (const auto& d : messages_->Deliveries()) {
      // Several devices can receive the same id, and the last matching delivery is used. The
      // document is copied, so the mutex is free before the file is read.
      if (d.StanzaID == message_id && d.Message.has_documentmessage()) doc = d.Message.documentmessage();
    }
  }
  if (!doc) return base::Fail(base::Error("no device received a document under the id " + message_id));
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Tested on in, which has failed if the file could not be opened. An empty file sets the fail
  // state of ss instead, so testing ss would refuse an empty document.
  if (!in) return base::Fail(base::Error("cannot read " + file));
  // These are the key, hashes and length as the recipient's device decrypted them, so the check
  // covers what a recipient was told and not what the sender reports.
  MediaClaims claims{doc->mediakey(), doc->fileencsha256(), doc->filesha256(), doc->filelength()};
  return media_->Verify(doc->directpath(), "WhatsApp Document Keys", claims, ss.str());
}

}  // namespace velqor::testing::fakewa::cmd
