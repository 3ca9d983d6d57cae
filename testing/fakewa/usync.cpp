/*
 * Answers user-sync and Messenger device queries from accounts scripted by a test, and pushes
 * notifications when a device list changes. The constructor registers two IQ handlers that share
 * one State with the Directory object; one mutex guards it, since queries arrive on connection
 * threads while the test changes accounts. A query is counted first, then the chosen
 * DirectoryFault may replace or distort the answer, and otherwise an entry is built for each user
 * asked about. Pushes ignore the fault: they change the stored account, hash the new list and send
 * after the lock is released.
 */
#include "testing/fakewa/usync.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/mutex.h"

namespace velqor::testing::fakewa {

namespace types = corvimbel::types;
using Bytes = std::vector<uint8_t>;
using Attrs = corvimbel::binary::Attrs;

namespace {

// The server parts that tell an account's phone identity from its LID identity; ByJID chooses its
// look-up by them.
constexpr const char* kPN = "s.whatsapp.net";
constexpr const char* kLID = "lid";

// Content may arrive as bytes or as a string; any other kind, such as a node without content,
// gives an empty text.
std::string Text(const corvimbel::binary::Value& v) {
  if (const auto* b = v.AsBytes()) return std::string(b->begin(), b->end());
  if (const auto* s = v.AsString()) return *s;
  return {};
}
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

JID Make(const std::string& user, uint16_t device, const std::string& server) {
  JID j;
  j.User = user;
  j.Device = device;
  j.Server = server;
  return j;
}

bool HasChild(const Node& n, std::string_view tag) {
  for (const auto& c : n.GetChildren()) {
    if (c.Tag == tag) return true;
  }
  return false;
}

}  // namespace

// Owned jointly by the Directory and the handlers it installs, so a query that arrives after the
// Directory is gone still finds its data.
struct Directory::State {
  mutable base::Mutex mu;
  std::map<std::string, DirectoryUser, std::less<>> users GUARDED_BY(mu);  // by phone
  std::map<std::string, std::string, std::less<>> by_lid GUARDED_BY(mu);   // LID user -> phone
  // Messenger user -> device ids and the hash sent with them. It is separate from users: a
  // Messenger query never looks at the phone accounts.
  std::map<std::string, std::pair<std::vector<uint16_t>, std::string>> messenger GUARDED_BY(mu);
  DirectoryFault fault GUARDED_BY(mu) = DirectoryFault::None;
  std::optional<DirectoryUser> unasked;
  // Counts by "mode/context", or "fbid" for the Messenger query.
  std::map<std::string, size_t> queries;
  // Token text by the jid of the entry that carried it; a later token for the same jid replaces
  // the earlier one.
  std::map<std::string, std::string> tokens;
  uint64_t next_id = 1;

  // The pointer leads into the map, so use it only while mu is held: Put may overwrite the account
  // at any other time.
  DirectoryUser* ByPhone(std::string_view phone) REQUIRES(mu) {
    auto it = users.find(phone);
    return it == users.end() ? nullptr : &it->second;
  }
  // The account an address names, in either of its identities.
  DirectoryUser* ByJID(const JID& j) REQUIRES(mu) {
    // Both identities end at the same record: a LID is first turned into a phone, then looked up
    // like one. Any other server, the hosted ones included, finds nothing.
    if (j.Server == kPN) return ByPhone(j.User);
    if (j.Server != kLID) return nullptr;
    auto it = by_lid.find(j.User);
    return it == by_lid.end() ? nullptr : ByPhone(it->second);
  }

  // The device addresses of an account in the form of one identity.
  static std::vector<JID> DevicesOf(const DirectoryUser& u, bool lid) {
    // Hosted devices get a server of their own. An account with Devices {0, 5} and HostedDevices
    // {99} gives three addresses, the last on "hosted" or "hosted.lid", and all three go into the
    // list's hash.
    std::vector<JID> out;
    out.reserve(u.Devices.size() + u.HostedDevices.size());
    const std::string& user = lid ? u.LID : u.Phone;
    for (auto d : u.Devices) out.push_back(Make(user, d, lid ? kLID : kPN));
    for (auto d : u.HostedDevices) out.push_back(Make(user, d, lid ? "hosted.lid" : "hosted"));
    return out;
  }

  // The key index and the timestamp are fixed values. Hosted devices carry is_hosted in place of a
  // key index.
  static Node DevicesNode(const DirectoryUser& u) {
    std::vector<Node> list;
    list.reserve(u.Devices.size() + u.HostedDevices.size());
    for (auto d : u.Devices) list.push_back(Node{"device", {{"id", std::to_string(d)}, {"key-index", "1"}}, {}});
    for (auto d : u.HostedDevices) {
      list.push_back(Node{"device", {{"id", std::to_string(d)}, {"is_hosted", "true"}}, {}});
    }
    return Node{"devices",
                {},
                std::vector<Node>{Node{"device-list", {}, std::move(list)}, Node{"key-index-list", {{"ts", "1"}}, {}}}};
  }

  // The answer entry for one account, with children named like the query's.
  static Node Entry(const DirectoryUser& u, JID jid, const Node& query, const std::string& contact_text,
                    DirectoryFault fault) {
    Node e{"user", {{"jid", jid}}, {}};
    std::vector<Node> children;
    // The query's children decide what the entry holds, in the same order. Something asked for
    // that the account lacks, such as a status or a picture, is left out rather than sent empty.
    for (const auto& q : query.GetChildren()) {
      if (q.Tag == "contact") {
        if (fault == DirectoryFault::ErrorEntry) {
          children.push_back(
              Node{"contact", {}, std::vector<Node>{Node{"error", {{"code", "500"}, {"text", "internal-error"}}, {}}}});
        } else {
          Attrs attrs;
          if (fault != DirectoryFault::NoContactType) attrs["type"] = u.Registered ? "in" : "out";
          // The text asked for goes back unchanged, with any "+" or suffix it had.
          children.push_back(Node{"contact", std::move(attrs), ToBytes(contact_text)});
        }
      } else if (q.Tag == "business" && !u.BusinessCert.empty()) {
        Attrs attrs{{"v", "1"}};
        if (!u.VerifiedLevel.empty()) attrs["verified_level"] = u.VerifiedLevel;
        children.push_back(
            Node{"business", {}, std::vector<Node>{Node{"verified_name", std::move(attrs), ToBytes(u.BusinessCert)}}});
      } else if (q.Tag == "devices" && u.Registered) {
        // An unregistered account shows no devices, even though DirectoryUser starts with device 0
        // in its list.
        children.push_back(DevicesNode(u));
      } else if (q.Tag == "status" && !u.Status.empty()) {
        children.push_back(Node{"status", {{"t", "1700000000"}}, ToBytes(u.Status)});
      } else if (q.Tag == "picture" && !u.PictureID.empty()) {
        children.push_back(Node{"picture", {{"id", u.PictureID}}, {}});
      } else if (q.Tag == "lid" && !u.LID.empty()) {
        children.push_back(Node{"lid", {{"val", Make(u.LID, 0, kLID)}}, {}});
      }
    }
    // With nothing to report the entry keeps only its jid, and its content stays unset instead of
    // being an empty list.
    if (!children.empty()) e.Content = std::move(children);
    return e;
  }

  std::optional<Node> AnswerUsync(const Node& iq) {
    auto [usync, has_usync] = iq.GetOptionalChildByTag("usync");
    if (!has_usync) return ErrorFor(iq, 400, "bad-request");
    auto uag = usync.AttrGetter();
    std::string kind = uag.OptionalString("mode") + "/" + uag.OptionalString("context");
    const Node& query = usync.GetChildByTag("query");
    const Node& list = usync.GetChildByTag("list");
    base::MutexLock g(mu);
    // Counting and token recording come before the fault is applied, so a test can check a query
    // that then gets an error or no answer. Only a request without a usync child goes uncounted.
    queries[kind]++;
    for (const auto& u : list.GetChildren()) {
      auto [tok, has_tok] = u.GetOptionalChildByTag("tctoken");
      if (has_tok) tokens[u.AttrGetter().OptionalJIDOrEmpty("jid").String()] = Text(tok.Content);
    }
    // These three faults replace the whole answer. The others fall through and change single
    // entries or the list below.
    switch (fault) {
      case DirectoryFault::ErrorAnswer:
        return ErrorFor(iq, 500, "internal-server-error");
      case DirectoryFault::NoAnswer:
        return std::nullopt;
      case DirectoryFault::NoList:
        return ResultFor(iq, {Node{"usync", {{"sid", uag.OptionalString("sid")}}, {}}});
      default:
        break;
    }
    std::vector<Node> entries;
    if (fault != DirectoryFault::EmptyList) {
      // A contact child in the query means the listed users are named by phone text; otherwise
      // each carries a jid.
      bool lookup = HasChild(query, "contact");
      for (const auto& u : list.GetChildren()) {
        if (u.Tag != "user") continue;
        if (lookup) {
          std::string text = Text(u.GetChildByTag("contact").Content);
          std::string number = text.substr(0, text.find('@'));
          if (!number.empty() && number[0] == '+') number.erase(0, 1);
          DirectoryUser unknown;
          unknown.Phone = number;
          unknown.Registered = false;
          const DirectoryUser* acct = ByPhone(number);
          if (!acct) acct = &unknown;
          JID pn = Make(number, 0, kPN);
          // A registered account with a LID is answered under the LID, and pn_jid then carries the
          // phone address. All others are answered under the phone address alone.
          Node e =
              Entry(*acct, acct->Registered && !acct->LID.empty() ? Make(acct->LID, 0, kLID) : pn, query, text, fault);
          if (acct->Registered && !acct->LID.empty()) e.Attrs["pn_jid"] = pn;
          entries.push_back(std::move(e));
        } else {
          JID jid = u.AttrGetter().OptionalJIDOrEmpty("jid");
          const DirectoryUser* acct = ByJID(jid);
          // An address the directory does not know is echoed without children, which differs from
          // leaving it out of the list.
          if (!acct) {
            entries.push_back(Node{"user", {{"jid", jid}}, {}});
            continue;
          }
          // The entry keeps the jid as it was asked, so a LID query is answered in LID form. The
          // contact text is empty because this branch runs only when no contact was asked for.
          entries.push_back(Entry(*acct, jid, query, "", fault));
        }
      }
    }
    // Both go in at the front, so the list reads side_list, then a user without a jid, then the
    // proper entries. A client has to skip the first two to reach the rest.
    if (fault == DirectoryFault::NotUsers) {
      entries.insert(entries.begin(), Node{"user", {}, std::vector<Node>{Node{"devices", {}, {}}}});
      entries.insert(entries.begin(), Node{"side_list", {{"jid", Make("999", 0, kPN)}}, {}});
    }
    // Has no effect until SetUnasked has given an account. The entry takes the same form as the
    // asked ones, so only its address shows that nobody wanted it.
    if (fault == DirectoryFault::Unasked && unasked) {
      bool lookup = HasChild(query, "contact");
      JID jid = lookup && !unasked->LID.empty() ? Make(unasked->LID, 0, kLID) : Make(unasked->Phone, 0, kPN);
      Node e = Entry(*unasked, jid, query, "+" + unasked->Phone + "@c.us", DirectoryFault::None);
      if (lookup) e.Attrs["pn_jid"] = Make(unasked->Phone, 0, kPN);
      entries.push_back(std::move(e));
    }
    // The answer is always one page: index 0 and marked as the last.
    return ResultFor(iq, {Node{"usync",
                               {{"sid", uag.OptionalString("sid")},
                                {"mode", uag.OptionalString("mode")},
                                {"context", uag.OptionalString("context")},
                                {"index", "0"},
                                {"last", "true"}},
                               std::vector<Node>{Node{"result", {}, {}}, Node{"list", {}, std::move(entries)}}}});
  }

  std::optional<Node> AnswerFBID(const Node& iq) {
    base::MutexLock g(mu);
    queries["fbid"]++;
    // Only these three faults apply to the Messenger query; under any other, the normal answer is
    // sent. NoList here means a result without any content.
    switch (fault) {
      case DirectoryFault::ErrorAnswer:
        return ErrorFor(iq, 500, "internal-server-error");
      case DirectoryFault::NoAnswer:
        return std::nullopt;
      case DirectoryFault::NoList:
        return ResultFor(iq);
      default:
        break;
    }
    std::vector<Node> users;
    for (const auto& u : iq.GetChildByTag("users").GetChildren()) {
      JID jid = u.AttrGetter().OptionalJIDOrEmpty("jid");
      auto it = messenger.find(jid.User);
      std::vector<Node> devices;
      std::string dhash;
      // An unknown user still gets an entry, with an empty devices node and no dhash.
      if (it != messenger.end()) {
        for (auto d : it->second.first) devices.push_back(Node{"device", {{"id", std::to_string(d)}}, {}});
        dhash = it->second.second;
      }
      Node dn{"devices", {}, {}};
      if (!dhash.empty()) dn.Attrs["dhash"] = dhash;
      if (!devices.empty()) dn.Content = std::move(devices);
      users.push_back(Node{"user", {{"jid", jid}}, std::vector<Node>{std::move(dn)}});
    }
    return ResultFor(iq, {Node{"users", {}, std::move(users)}});
  }

  // Call with mu held. The ids run dev-1, dev-2 and so on, shared by both kinds of notification.
  std::string NextID() { return "dev-" + std::to_string(next_id++); }
};

// The handlers capture the shared state and not this, so they don't depend on the Directory's
// lifetime. A rule added later for the same query takes precedence, as WAServer searches its
// newest rules first.
Directory::Directory(WAServer& server) : st_(std::make_shared<State>()) {
  auto st = st_;
  server.OnIQ("usync", "get", [st](Session&, const Node& iq) { return st->AnswerUsync(iq); });
  server.OnIQ("fbid:devices", "get", [st](Session&, const Node& iq) { return st->AnswerFBID(iq); });
}

// Replaces the whole account stored under the same phone. The key is a copy of its own because
// user is moved from in the same call.
void Directory::Put(DirectoryUser user) {
  base::MutexLock g(st_->mu);
  if (!user.LID.empty()) st_->by_lid[user.LID] = user.Phone;
  std::string phone = user.Phone;
  st_->users.insert_or_assign(std::move(phone), std::move(user));
}

// The hash is stored as given and not worked out from the devices, so a test may pair a list with
// any hash.
void Directory::PutMessenger(std::string user, std::vector<uint16_t> devices, std::string dhash) {
  base::MutexLock g(st_->mu);
  st_->messenger[std::move(user)] = {std::move(devices), std::move(dhash)};
}

// Stays in force for all later queries until it is set again; DirectoryFault::None restores normal
// answers.
void Directory::SetFault(DirectoryFault fault) {
  base::MutexLock g(st_->mu);
  st_->fault = fault;
}

void Directory::SetUnasked(DirectoryUser user) {
  base::MutexLock g(st_->mu);
  st_->unasked = std::move(user);
}

size_t Directory::Queries(const std::string& kind) const {
  base::MutexLock g(st_->mu);
  auto it = st_->queries.find(kind);
  return it == st_->queries.end() ? 0 : it->second;
}

std::map<std::string, std::string> Directory::Tokens() const {
  base::MutexLock g(st_->mu);
  return st_->tokens;
}

std::string Directory::DeviceListHash(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) {
    texts.push_back(d.User + "." + std::to_string(d.RawAgent) + ":" + std::to_string(d.Device) + "@" + d.Server);
  }
  // Sorting makes the hash independent of the order of the devices. The order is that of the
  // texts, not the numbers: ":10@" comes before ":2@", because "1" sorts before "2".
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // EVP_EncodeBlock also writes a closing NUL, so the 8 characters need 9 bytes of room. The count
  // it returns leaves the NUL out, which makes the result 10 characters with its "2:".
  unsigned char b64[16] = {};
  int n = EVP_EncodeBlock(b64, digest, 6);  // 6 bytes make 8 characters and no padding
  return "2:" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

namespace {

// <notification type="devices" from=PN lid=LID><tag device_hash device_lid_hash><device jid lid/></tag></notification>
Node DeviceChange(const std::string& id, const DirectoryUser& u, const std::string& tag, uint16_t device,
                  std::string pn_hash, std::string lid_hash) {
  Node dev{"device", {{"jid", Make(u.Phone, device, kPN)}}, {}};
  Attrs change{{"device_hash", pn_hash}};
  // An account without a LID gets no LID attribute at any level: not on the device, the change or
  // the notification.
  if (!u.LID.empty()) {
    dev.Attrs["lid"] = Make(u.LID, device, kLID);
    change["device_lid_hash"] = std::move(lid_hash);
  }
  Node n{"notification", {{"id", id}, {"type", "devices"}, {"from", Make(u.Phone, 0, kPN)}, {"t", "1700000000"}}, {}};
  if (!u.LID.empty()) n.Attrs["lid"] = Make(u.LID, 0, kLID);
  n.Content = std::vector<Node>{Node{tag, std::move(change), std::vector<Node>{std::move(dev)}}};
  return n;
}

}  // namespace

base::Status Directory::AddDevice(Session& session, const std::string& phone, uint16_t device, bool wrong_hash) {
  Node n;
  {
    // The notification is built under the lock, so that its hashes match the list just changed. It
    // is sent after the lock is released, so a slow send does not hold up query answers.
    base::MutexLock g(st_->mu);
    auto* u = st_->ByPhone(phone);
    if (!u) return base::Fail("no such account in the directory");
    u->Devices.push_back(device);
    // Only the phone hash is falsified. The device is really in the list, so a client that notices
    // the mismatch and queries again gets the true devices.
    std::string pn_hash = wrong_hash ? "2:AAAAAAAA" : DeviceListHash(State::DevicesOf(*u, false));
    std::string lid_hash = u->LID.empty() ? "" : DeviceListHash(State::DevicesOf(*u, true));
    n = DeviceChange(st_->NextID(), *u, "add", device, pn_hash, lid_hash);
  }
  return session.Push(n);
}

base::Status Directory::RemoveDevice(Session& session, const std::string& phone, uint16_t device) {
  Node n;
  {
    base::MutexLock g(st_->mu);
    auto* u = st_->ByPhone(phone);
    if (!u) return base::Fail("no such account in the directory");
    // Removes the id from the ordinary devices only. If it was not there the list stays as it is,
    // and the notification is sent all the same.
    std::erase(u->Devices, device);
    std::string lid_hash = u->LID.empty() ? "" : DeviceListHash(State::DevicesOf(*u, true));
    n = DeviceChange(st_->NextID(), *u, "remove", device, DeviceListHash(State::DevicesOf(*u, false)), lid_hash);
  }
  return session.Push(n);
}

// Leaves the stored list alone and announces its present hash, which must then lead the client to
// ask for the list again.
base::Status Directory::UpdateDevices(Session& session, const std::string& phone) {
  Node n;
  {
    base::MutexLock g(st_->mu);
    auto* u = st_->ByPhone(phone);
    if (!u) return base::Fail("no such account in the directory");
    n = DeviceChange(st_->NextID(), *u, "update", 0, DeviceListHash(State::DevicesOf(*u, false)), "");
  }
  return session.Push(n);
}

base::Status Directory::PushMessengerDevices(Session& session, const std::string& user,
                                             const std::vector<uint16_t>& devices, std::string dhash) {
  std::vector<Node> list;
  list.reserve(devices.size());
  for (auto d : devices) list.push_back(Node{"device", {{"id", std::to_string(d)}}, {}});
  std::string id;
  {
    base::MutexLock g(st_->mu);
    // Stored before the push, so a device query sent in reply to the notification gets the same
    // list and hash. A user not seen before is added.
    st_->messenger[user] = {devices, dhash};
    id = st_->NextID();
  }
  Node n{"notification",
         {{"id", id}, {"type", "fbid:devices"}, {"from", Make(user, 0, types::MessengerServer)}},
         std::vector<Node>{Node{"devices", {{"dhash", dhash}}, std::move(list)}}};
  return session.Push(n);
}

}  // namespace velqor::testing::fakewa
