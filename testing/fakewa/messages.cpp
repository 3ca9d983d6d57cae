/*
 * Registers two handlers on the fake server, one for pre-key queries and one for message stanzas,
 * which share a single State guarded by mu. An arriving stanza is logged, routed to the peer,
 * resend, group or direct check, decrypted by the devices it addresses and turned into deliveries
 * or problem lines. The lock is then released, and the scripted answer goes out, followed after an
 * ack by the retry receipts that waited for it. Tests add devices and scripts, drive the client,
 * call WaitStanzas and read copies of the records.
 */
#include "testing/fakewa/messages.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <regex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "testing/fakewa/receipts.h"
#include "testing/fakewa/usync.h"

namespace velqor::testing::fakewa {

namespace {

namespace sp = signalpeer;
using corvimbel::binary::Bytes;

// Content that is absent or not bytes reads as an empty string, so callers cannot tell it from an
// empty payload.
std::string Text(const Node& n) {
  const Bytes* b = n.Content.AsBytes();
  return b ? std::string(b->begin(), b->end()) : std::string();
}
// A missing attribute reads as an empty one, so a comparison with a wanted value fails for both
// and std::atoi of either gives 0.
std::string Attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.Text();
}

}  // namespace

// Everything the handlers and the public methods share. Methods marked REQUIRES(mu) run inside one
// stanza's critical section; a handler already running holds a shared_ptr, so the State outlives
// the Messages object until that handler ends.
struct Messages::State {
  // The device of the stanza being checked; the constructor's one otherwise.
  JID sender, sender_lid;
  // Put back after each stanza, because Reply, AskAgain and LoseSession use From() or OwnAccount()
  // between stanzas and must see the constructor's device there.
  JID default_sender, default_sender_lid;
  std::function<std::optional<Sender>(const Session&)> sender_of;  // set before any stanza

  // A device of the sender's own account, under either of its addresses.
  bool OwnAccount(const JID& device) const { return device.User == sender_lid.User || device.User == sender.User; }

  using Device = SimulatedDevice;

  mutable base::Mutex mu;
  mutable std::condition_variable cv;
  SimulatedDevices devices GUARDED_BY(mu);
  // LID to phone-number address. A recipient without an entry is not checked for
  // peer_recipient_pn.
  std::map<JID, JID> recipient_pn GUARDED_BY(mu);
  std::deque<AckScript> scripts GUARDED_BY(mu);
  std::vector<Node> stanzas GUARDED_BY(mu);
  // The first group or direct stanza under each id. It tells a repeat from a new stanza and
  // supplies the chat for retry receipts and resends; peer stanzas and resends to one device are
  // not entered.
  std::map<std::string, Node> first_by_id GUARDED_BY(mu);
  // Parallel to stanzas: entry i is the value of acks when stanza i arrived. Two stanzas sent
  // without waiting give 0, 0; a sender that waits for each ack gives 0, 1.
  std::vector<size_t> acks_before GUARDED_BY(mu);
  size_t acks GUARDED_BY(mu) = 0;
  std::vector<Delivery> deliveries GUARDED_BY(mu);
  std::vector<std::string> problems GUARDED_BY(mu);
  std::vector<std::vector<JID>> fetches GUARDED_BY(mu);
  std::vector<Node> retry_receipts GUARDED_BY(mu);
  std::vector<Node> pending GUARDED_BY(mu);  // receipts to push after the stanza's ack
  // This hook and the two other callbacks are copied out under mu and called after it is released,
  // so they may call back into Messages.
  std::function<int(const Session&)> count_of GUARDED_BY(mu);
  std::function<void()> on_change GUARDED_BY(mu);
  // The network's participant hash for the stanza being checked when it left out a
  // device; empty when it named every one.
  std::string server_phash GUARDED_BY(mu);

  // The device's retry receipt for message id (Unix time t), with its fresh pre-key
  // bundle when with_keys. Runs under mu.
  Node RetryReceiptOf(const JID& jid, Device& d, const std::string& id, int64_t t, int count, bool with_keys)
      REQUIRES(mu) {
    // Needs d.Party, which the callers check first. The pre-key number advances on every call,
    // even when with_keys is false, so no two receipts are built from the same number.
    sp::Bundle b = d.Party->OwnBundle(d.NextPreKey++);
    Node receipt = DeviceRetryReceipt(jid, id, t, count, b, with_keys);
    // A device of the sender's own account names the chat the message went to.
    if (OwnAccount(jid)) {
      // Without a recorded first stanza for the id the receipt simply carries no recipient.
      if (auto first = first_by_id.find(id); first != first_by_id.end()) {
        if (auto to = first->second.Attrs.find("to"); to != first->second.Attrs.end()) {
          receipt.Attrs["recipient"] = to->second;
        }
      }
    }
    retry_receipts.push_back(receipt);
    return receipt;
  }

  // What a device cannot decrypt: a problem, or, from a device that lost its session,
  // a retry receipt as receiving devices send it. Runs under mu.
  void CannotDecrypt(const JID& jid, Device& d, const Node& msg, const std::string& why) REQUIRES(mu) {
    std::string id = Attr(msg, "id");
    if (!d.Lost || !d.Party) {
      Problem("device " + jid.String() + " cannot decrypt " + id + ": " + why);
      return;
    }
    // A reference into the per-message map, starting at 0, so the changes below persist for the
    // next failure of the same id.
    int& n = d.Retries[id];
    n++;
    const auto& children = msg.GetChildren();
    // Only on this device's first failure, and only when a lone enc is the stanza's whole content,
    // is the sender's number taken over: a copy with count 2 makes n 3, while one without a count
    // leaves it at 1. A direct first send has its copies under participants and so keeps 1.
    if (n == 1 && children.size() == 1 && children[0].Tag == "enc") {
      int sender_count = std::atoi(Attr(children[0], "count").c_str());
      if (sender_count > 0) n = sender_count + 1;
    }
    // The fourth request still goes out; a fifth failure, or a first one on a copy that already
    // carried count 4, ends as a problem instead.
    if (n > 4) {
      Problem("device " + jid.String() + " still cannot decrypt " + id + " after 4 retry receipts");
      return;
    }
    // Queued and not pushed here, since mu is held and the receipt must follow the ack. The first
    // request asks without keys; from the second on the bundle lets the sender build a new
    // session.
    pending.push_back(RetryReceiptOf(jid, d, id, std::atoll(Attr(msg, "t").c_str()), n, n > 1));
  }

  void Problem(std::string p) REQUIRES(mu) { problems.push_back(std::move(p)); }

  // The device the stanza is addressed to; a problem when "to" names none.
  std::optional<JID> To(const Node& msg, const std::string& what) REQUIRES(mu) {
    auto to = corvimbel::types::ParseJID(Attr(msg, "to"));
    if (!to) {
      Problem(what + " " + Attr(msg, "id") + " to " + Attr(msg, "to"));
      return std::nullopt;
    }
    return *to;
  }

  // The sender as the receiving devices name it in their session stores.
  sp::Address From() const { return sp::Address{sender_lid.SignalAddressUser(), sender_lid.Device}; }

  // Takes mu itself, so the caller must not hold it. The count query and the bundle fetch share
  // namespace and type; only the presence of a key child tells them apart.
  std::optional<Node> AnswerEncryptGet(const Node& iq, int prekey_count) {
    const Node& key = iq.GetChildByTag("key");
    if (key.Tag != "key") {
      return ResultFor(iq, {Node{"count", {{"value", std::to_string(prekey_count)}}, {}}});
    }
    base::MutexLock g(mu);
    std::vector<Node> users;
    std::vector<JID> asked;
    for (const auto& u : key.GetChildren()) {
      auto j = corvimbel::types::ParseJID(Attr(u, "jid"));
      // A jid that does not parse is left out of both the answer and the recorded fetch.
      if (!j) continue;
      asked.push_back(*j);
      auto* d = devices.Get(*j);
      if (!d) {
        // An unknown device gets its own error entry, so the other devices of the same fetch still
        // receive their bundles. It is recorded in fetches all the same.
        users.push_back(Node{"user",
                             {{"jid", *j}},
                             std::vector<Node>{Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}}});
        continue;
      }
      users.push_back(BundleNode(*j, d->NextBundle()));
    }
    fetches.push_back(std::move(asked));
    return ResultFor(iq, {Node{"list", {}, std::move(users)}});
  }

  // Call with mu held and sender_lid already set for the stanza, because From() picks the session
  // by it. Decryption moves the device's Signal state on, so a ciphertext should be passed here
  // once.
  base::Result<std::string> Decrypt(Device& d, const std::string& type, const std::string& data) {
    return d.Decrypt(From(), type, data);
  }

  // Checks the answer to a retry receipt: one "enc" for the device that asked, under
  // the first stanza's id, with the retry number and no fan-out. Runs under mu.
  void CheckResend(const Node& msg) REQUIRES(mu) {
    std::string id = Attr(msg, "id");
    auto to = To(msg, "resend of");
    if (!to) return;
    auto* dev = devices.Get(*to);
    if (!dev) {
      Problem("resend of " + id + " to unknown device " + to->String());
      return;
    }
    // Faults in the form are noted without stopping, so one stanza can yield several problem
    // lines; the method returns early only where the ciphertext cannot be read further.
    if (Attr(msg, "device_fanout") != "false") Problem("resend of " + id + " without device_fanout=false");
    if (Attr(msg, "t").empty()) Problem("resend of " + id + " without t");
    const Node& enc = msg.GetChildByTag("enc");
    std::string et = Attr(enc, "type");
    // Version 3 ends here: it is decrypted to prove the session works, but no padding is stripped,
    // no Delivery is recorded and the id need not be known.
    if (Attr(enc, "v") == "3" && (et == "pkmsg" || et == "msg")) {
      // A Messenger message: its transport carries its own padding; the test reads the rest.
      auto pt = Decrypt(*dev, et, Text(enc));
      if (!pt) Problem("device " + to->String() + " cannot decrypt the resend of " + id + ": " + pt.error().What());
      return;
    }
    if (!first_by_id.contains(id)) Problem("resend of " + id + ", which was never sent");
    if (Attr(enc, "v") != "2" || (et != "pkmsg" && et != "msg")) {
      Problem("enc of the resend of " + id + ": " + enc.String());
      return;
    }
    int count = std::atoi(Attr(enc, "count").c_str());
    if (count < 1) Problem("resend of " + id + " without a retry count");
    bool identity = msg.GetChildByTag("device-identity").Tag == "device-identity";
    // The device identity must be there exactly when the copy is a pkmsg. A pkmsg without it is
    // reported as absent, a msg with it as present.
    if (identity != (et == "pkmsg")) {
      Problem(std::string("device-identity ") + (identity ? "present" : "absent") + " in the resend of " + id + " as " +
              et);
    }
    auto pt = Decrypt(*dev, et, Text(enc));
    if (!pt) {
      // Lets a device that lost its session ask once more, so a failed resend can lead to a
      // further retry receipt under the same id.
      CannotDecrypt(*to, *dev, msg, "the resend: " + pt.error().What());
      return;
    }
    auto unpadded = Unpad(*pt);
    if (!unpadded) {
      Problem("bad padding in the resend of " + id + " to " + to->String());
      return;
    }
    // The message starts empty and is parsed in place below; count carries the retry number into
    // the record.
    Delivery d{id, *to, et, Attr(enc, "mediatype"), {}, count};
    if (!d.Message.ParseFromString(*unpadded)) {
      Problem("device " + to->String() + " got no message in the resend of " + id);
      return;
    }
    // As in the first send, the own account's devices learn which chat it went to.
    if (auto first = first_by_id.find(id); first != first_by_id.end()) {
      std::string chat = Attr(first->second, "to");
      bool own_account = OwnAccount(*to);
      if (own_account &&
          (!d.Message.has_devicesentmessage() || d.Message.devicesentmessage().destinationjid() != chat)) {
        Problem("own device " + to->String() + " did not get the device-sent form for " + chat + " in the resend of " +
                id);
      } else if (!own_account && d.Message.has_devicesentmessage()) {
        Problem("recipient device " + to->String() + " got the device-sent form in the resend of " + id);
      }
    }
    deliveries.push_back(std::move(d));
  }

  // A group or status-broadcast stanza, read by every member device of the set that
  // got a copy; what each read is recorded as its delivery. Runs under mu.
  void CheckGroup(const Node& msg) REQUIRES(mu) {
    std::string id = Attr(msg, "id");
    auto read = devices.ReadGroupStanza(msg, sender_lid, sender);
    if (!read) {
      Problem("group stanza " + id + ": " + read.error().What());
      return;
    }
    for (auto& [device, r] : read->Devices) {
      deliveries.push_back(
          Delivery{id, *corvimbel::types::ParseJID(device), r.EncType, read->MediaType, std::move(r.Message)});
    }
  }

  // A peer stanza to the own phone, read by the phone. Runs under mu.
  void CheckPeer(const Node& msg) REQUIRES(mu) {
    std::string id = Attr(msg, "id");
    auto phone = To(msg, "peer stanza");
    if (!phone) return;
    // The own phone is known by its LID in the sender's sessions, whichever address the stanza names.
    if (!devices.Get(*phone) && phone->User == sender.User) {
      phone = corvimbel::types::NewJID(sender_lid.User, corvimbel::types::HiddenUserServer);
    }
    auto m = devices.ReadPeerStanza(msg, *phone, sender_lid);
    if (!m) {
      Problem("peer stanza " + id + ": " + m.error().What());
      return;
    }
    deliveries.push_back(Delivery{id, *phone, Attr(msg.GetChildByTag("enc"), "type"), "", std::move(*m)});
  }

  // The answer to a member device's retry receipt in a group: read by that device. Runs under mu.
  void CheckGroupResend(const Node& msg, const JID& group) REQUIRES(mu) {
    std::string id = Attr(msg, "id");
    if (!first_by_id.contains(id)) Problem("resend of " + id + ", which was never sent");
    // In a group resend "to" names the group, so the device that asked is found in participant.
    auto device = corvimbel::types::ParseJID(Attr(msg, "participant"));
    if (!device) {
      Problem("group resend of " + id + " without participant");
      return;
    }
    auto read = devices.ReadResend(msg, sender_lid, group, *device);
    if (!read) {
      Problem("group resend of " + id + ": " + read.error().What());
      return;
    }
    deliveries.push_back(Delivery{id, *device, read->EncType, Attr(msg.GetChildByTag("enc"), "mediatype"),
                                  std::move(read->Message), read->RetryCount});
  }

  // Status broadcasts count as groups here. An address that does not parse gives false, which
  // leaves it to the direct checks to report.
  static bool ToGroup(const Node& msg) {
    auto to = corvimbel::types::ParseJID(Attr(msg, "to"));
    return to && (to->Server == corvimbel::types::GroupServer || to->Server == corvimbel::types::BroadcastServer);
  }

  // Checks one stanza and records what each device got. Runs under mu.
  void Check(const Node& msg) REQUIRES(mu) {
    std::string id = Attr(msg, "id");
    static const std::regex id_form("^3EB0[0-9A-F]{18}$");
    // The form is 22 characters in all, upper-case hex only. A mismatch is noted and the check
    // goes on.
    if (!std::regex_match(id, id_form)) Problem("id " + id + " is not of the form 3EB0 and 18 hex digits");
    std::string type = Attr(msg, "type");
    if (type != "text" && type != "media") Problem("type " + type + " of " + id);
    auto to = corvimbel::types::ParseJID(Attr(msg, "to"));
    if (!to || to->Server != corvimbel::types::HiddenUserServer) {
      Problem("to " + Attr(msg, "to") + " of " + id + " is not a LID");
      // Without a LID recipient the set of wanted devices cannot be worked out, so nothing further
      // is checked.
      return;
    }
    if (auto it = recipient_pn.find(*to); it != recipient_pn.end()) {
      if (Attr(msg, "peer_recipient_pn") != it->second.String()) {
        Problem("peer_recipient_pn " + Attr(msg, "peer_recipient_pn") + " of " + id + ", want " + it->second.String());
      }
    }
    // Every device of the recipient and of the own account, except the sender.
    std::set<JID> want;
    for (const auto& [j, d] : devices.All()) {
      // The sending device is excluded under both of its addresses, as it may be registered under
      // either.
      if ((j.User == to->User || j.User == sender_lid.User) && j != sender_lid && j != sender) want.insert(j);
    }
    std::set<JID> got;
    bool any_pkmsg = false;
    for (const auto& t : msg.GetChildByTag("participants").GetChildren()) {
      auto dj = corvimbel::types::ParseJID(Attr(t, "jid"));
      if (t.Tag != "to" || !dj) {
        Problem("participant " + t.String() + " of " + id);
        continue;
      }
      // A repeated device is reported, but its second ciphertext is still decrypted like the
      // first.
      if (!got.insert(*dj).second) Problem("two ciphertexts for " + dj->String() + " in " + id);
      if (*dj == sender || *dj == sender_lid) Problem("a ciphertext for the sending device in " + id);
      const Node& enc = t.GetChildByTag("enc");
      std::string et = Attr(enc, "type");
      if (enc.Tag != "enc" || Attr(enc, "v") != "2" || (et != "pkmsg" && et != "msg")) {
        Problem("enc of " + dj->String() + " in " + id + ": " + enc.String());
        continue;
      }
      // Set before decryption, so the device-identity check below depends on what was sent and not
      // on whether a device could read it.
      any_pkmsg = any_pkmsg || et == "pkmsg";
      std::string media = Attr(enc, "mediatype");
      // Holds both ways: a media stanza needs a mediatype on every enc, and a text stanza must
      // have none.
      if ((type == "media") != !media.empty()) {
        std::string what = "mediatype '" + media + "' in a ";
        what += type;
        what += " stanza ";
        what += id;
        Problem(std::move(what));
      }
      auto* dev = devices.Get(*dj);
      if (!dev) {
        Problem("a ciphertext for unknown device " + dj->String() + " in " + id);
        continue;
      }
      auto pt = Decrypt(*dev, et, Text(enc));
      if (!pt) {
        CannotDecrypt(*dj, *dev, msg, pt.error().What());
        continue;
      }
      auto unpadded = Unpad(*pt);
      if (!unpadded) {
        Problem("bad padding for " + dj->String() + " in " + id);
        continue;
      }
      Delivery d{id, *dj, et, media, {}};
      if (!d.Message.ParseFromString(*unpadded)) {
        Problem("device " + dj->String() + " got no message in " + id);
        continue;
      }
      bool own_account = OwnAccount(*dj);
      // The sender's other devices must get the message wrapped with the chat it went to, or they
      // could not file it; the recipient's devices must get it bare.
      if (own_account) {
        if (!d.Message.has_devicesentmessage() || d.Message.devicesentmessage().destinationjid() != to->String()) {
          Problem("own device " + dj->String() + " did not get the device-sent form for " + to->String());
        }
      } else if (d.Message.has_devicesentmessage()) {
        Problem("recipient device " + dj->String() + " got the device-sent form");
      }
      deliveries.push_back(std::move(d));
    }
    bool left_out = false;
    for (const auto& w : want) {
      // A device counts as covered once it is named with a valid jid, even if its enc was
      // malformed or unreadable; those cases already have their own problem line.
      if (got.contains(w)) continue;
      Problem("no ciphertext for " + w.String() + " in " + id);
      left_out = true;
    }
    if (left_out) {
      // The server takes the stanza for the devices it names and answers with the
      // hash of the device list it knows (the sending device included).
      std::vector<JID> all(want.begin(), want.end());
      // want omits the sending device, so it is added back under its LID. With two recipient
      // devices, one other own device and the sender, the hash covers four, not only those left
      // out.
      all.push_back(sender_lid);
      server_phash = Directory::DeviceListHash(all);
    }
    bool identity = msg.GetChildByTag("device-identity").Tag == "device-identity";
    if (identity != any_pkmsg) {
      Problem(std::string("device-identity ") + (identity ? "present" : "absent") + " in " + id +
              (any_pkmsg ? " with" : " without") + " a pkmsg");
    }
  }
};

Messages::Messages(WAServer& server, JID sender, JID sender_lid, int prekey_count) : st_(std::make_shared<State>()) {
  st_->sender = st_->default_sender = std::move(sender);
  st_->sender_lid = st_->default_sender_lid = std::move(sender_lid);
  // The server keeps the handlers, so they hold the State weakly; once the Messages object is gone
  // a query gets no answer from here and a stanza is ignored.
  std::weak_ptr<State> weak = st_;
  server.OnIQ("encrypt", "get", [weak, prekey_count](Session& s, const Node& iq) -> std::optional<Node> {
    auto st = weak.lock();
    if (!st) return std::nullopt;
    std::function<int(const Session&)> count_of;
    {
      base::MutexLock g(st->mu);
      count_of = st->count_of;
    }
    return st->AnswerEncryptGet(iq, count_of ? count_of(s) : prekey_count);
  });
  server.OnNode("message", [weak](Session& session, const Node& msg) {
    auto st = weak.lock();
    if (!st) return;
    std::string id = Attr(msg, "id");
    AckScript script;
    std::function<std::optional<Sender>(const Session&)> sender_of;
    std::function<void()> on_change;
    std::string server_phash;
    {
      base::MutexLock g(st->mu);
      // Copied here and called later without mu, which is not recursive: a callback that used a
      // Messages accessor would otherwise deadlock.
      sender_of = st->sender_of;
      on_change = st->on_change;
    }
    // Looked up outside the lock: the registry has a lock of its own.
    std::optional<Sender> from = sender_of ? sender_of(session) : std::nullopt;
    {
      base::MutexLock g(st->mu);
      // Must come before the routing below, since From(), OwnAccount() and the group and peer
      // checks all read these two. They stay valid because mu is held until they are put back.
      st->sender = from ? from->ID : st->default_sender;
      st->sender_lid = from ? from->LID : st->default_sender_lid;
      st->server_phash.clear();
      st->stanzas.push_back(msg);
      st->acks_before.push_back(st->acks);
      // Looked up before the new stanza is entered, otherwise every first send would be taken for
      // a repeat.
      auto first = st->first_by_id.find(id);
      bool group = State::ToGroup(msg);
      // The order of the branches matters: a peer stanza is tested first, so that an enc of its
      // own cannot route it as a resend, and resends come before the id lookup because they reuse
      // a known id with different content.
      if (Attr(msg, "category") == "peer") {
        st->CheckPeer(msg);
      } else if (msg.GetChildByTag("enc").Tag == "enc" && Attr(msg, "category").empty() &&
                 (!group || msg.Attrs.contains("participant"))) {
        // A group's first stanza carries its "skmsg" beside the copies; a resend names its one participant.
        if (group) {
          st->CheckGroupResend(msg, *corvimbel::types::ParseJID(Attr(msg, "to")));
        } else {
          st->CheckResend(msg);
        }
      } else if (first == st->first_by_id.end()) {
        st->first_by_id.emplace(id, msg);
        if (group) {
          st->CheckGroup(msg);
        } else {
          st->Check(msg);
        }
      } else if (!(first->second == msg)) {
        // A resend must be the same stanza: the devices drop it by its id.
        st->Problem("the resend of " + id + " differs from the first stanza");
      }
      st->sender = st->default_sender;
      st->sender_lid = st->default_sender_lid;
      server_phash = st->server_phash;
      if (!st->scripts.empty()) {
        // One script is used up per arriving stanza, whichever branch checked it, so resends and
        // peer stanzas take their turn too.
        script = std::move(st->scripts.front());
        st->scripts.pop_front();
      }
      // Signalled after the checks and under the same lock, so a test woken by WaitStanzas already
      // sees this stanza's deliveries and problems, though perhaps not yet its ack.
      st->cv.notify_all();
    }
    // What the devices read (their Signal state moved on) is kept before the ack.
    if (on_change) on_change();
    if (script.Before) script.Before();
    // Sleeps on the handler's own thread with mu free, so tests can read the records meanwhile.
    if (script.Delay > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(script.Delay);
    // Dropping wins over NoAck, and NoAck over Instead. None of the three counts as an ack, and
    // retry receipts queued by then stay in pending until a later stanza is acknowledged.
    if (script.DropBeforeAck) {
      session.Drop();
      return;
    }
    if (script.NoAck) return;
    if (script.Instead) {
      (void)session.Push(*script.Instead);
      return;
    }
    corvimbel::binary::Attrs attrs{{"class", "message"}, {"id", id}, {"t", std::to_string(std::time(nullptr))}};
    if (auto to = msg.Attrs.find("to"); to != msg.Attrs.end()) attrs["from"] = to->second;
    if (script.Error != 0) attrs["error"] = std::to_string(script.Error);
    // A scripted hash takes precedence over the one computed for a stanza that left devices out.
    if (!script.PHash.empty()) {
      attrs["phash"] = script.PHash;
    } else if (!server_phash.empty()) {
      attrs["phash"] = server_phash;
    }
    std::vector<Node> receipts;
    {
      base::MutexLock g(st->mu);
      // Counted before the push: a client that sends its next stanza as soon as it sees the ack
      // must find it included in acks_before.
      st->acks++;
      receipts.swap(st->pending);
    }
    (void)session.Push(Node{"ack", std::move(attrs), {}});
    // What the devices could not decrypt comes back after the server took the stanza.
    for (const auto& r : receipts) (void)session.Push(r);
  });
}

Messages::~Messages() = default;

signalpeer::Peer& Messages::AddDevice(const JID& device) { return AddDevice(device, sp::Peer::New(device.Device, 64)); }

// The device set owns the party, and the returned reference is used after the lock is gone; work
// on it inside Hold when stanzas may be arriving.
signalpeer::Peer& Messages::AddDevice(const JID& device, std::unique_ptr<signalpeer::Peer> party) {
  base::MutexLock g(st_->mu);
  return st_->devices.Add(device, std::move(party));
}

void Messages::AddExternalDevice(const JID& device, ExternalDevice ext) {
  base::MutexLock g(st_->mu);
  st_->devices.AddExternal(device, std::move(ext));
}

void Messages::ExpectRecipient(const JID& lid, const JID& pn) {
  base::MutexLock g(st_->mu);
  st_->recipient_pn[lid] = pn;
}

void Messages::SenderOf(std::function<std::optional<Sender>(const Session&)> of) {
  base::MutexLock g(st_->mu);
  st_->sender_of = std::move(of);
}

void Messages::ScriptAck(AckScript script) {
  base::MutexLock g(st_->mu);
  st_->scripts.push_back(std::move(script));
}

void Messages::CountOf(std::function<int(const Session&)> count) {
  base::MutexLock g(st_->mu);
  st_->count_of = std::move(count);
}

void Messages::OnChange(std::function<void()> hook) {
  base::MutexLock g(st_->mu);
  st_->on_change = std::move(hook);
}

// fn must not call other methods of this object that lock mu, since the mutex is not recursive and
// they would deadlock.
void Messages::Hold(const std::function<void()>& fn) const {
  base::MutexLock g(st_->mu);
  fn();
}

base::Result<Node> Messages::Reply(Session& session, const JID& device, const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  sp::Encrypted e;
  {
    base::MutexLock g(st_->mu);
    auto* party = st_->devices.Find(device);
    if (!party) return base::Fail(base::Error("no simulated device " + device.String()));
    // Encrypting moves the party's session on, so it happens under mu. It addresses the
    // constructor's sender, not one named by SenderOf, because no stanza is being checked.
    auto enc = party->Encrypt(st_->From(), sp::Pad(m.SerializeAsString(), 5));
    if (!enc) return base::Fail(enc.error());
    e = std::move(*enc);
  }
  // Shared by all Messages objects in the process, so replies from several fake networks do not
  // collide. The first id is 3EB0FA followed by fifteen zeros and a 1, 22 characters like the
  // client's own ids.
  static std::atomic<int> counter{0};
  char id[32];
  std::snprintf(id, sizeof id, "3EB0FA%016X", ++counter);
  Node msg{"message",
           {{"from", device}, {"id", std::string(id)}, {"type", "text"}, {"t", std::to_string(std::time(nullptr))}},
           std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", e.Type}}, Bytes(e.Data.begin(), e.Data.end())}}};
  // Pushed without mu. If the push fails the error is returned, but the session has already
  // advanced.
  if (auto st = session.Push(msg); !st) return base::Fail(st.error());
  return msg;
}

base::Result<Node> Messages::AskAgain(Session& session, const JID& device, const std::string& id, int count,
                                      bool with_keys) {
  Node receipt;
  {
    base::MutexLock g(st_->mu);
    auto* d = st_->devices.Get(device);
    // A device without a party of its own cannot supply the key bundle a receipt is built from, so
    // it is refused like an unknown one.
    if (!d || !d->Party) return base::Fail(base::Error("no simulated device " + device.String()));
    // Stamped with the current time, not the original message's. The given count goes out as it is
    // and leaves the device's own retry counter alone; the receipt is recorded even if the push
    // then fails.
    receipt = st_->RetryReceiptOf(device, *d, id, std::time(nullptr), count, with_keys);
  }
  if (auto st = session.Push(receipt); !st) return base::Fail(st.error());
  return receipt;
}

base::Status Messages::LoseSession(const JID& device) {
  base::MutexLock g(st_->mu);
  auto* d = st_->devices.Get(device);
  if (!d || !d->Party) {
    return base::Fail(base::Error("no simulated device " + device.String()));
  }
  d->Party->DropSession(st_->From());
  // Switches CannotDecrypt from reporting a problem to asking again. It stays set after a new
  // session is built, so later failures are also answered with receipts.
  d->Lost = true;
  return base::Ok();
}

std::vector<Node> Messages::RetryReceipts() const {
  base::MutexLock g(st_->mu);
  return st_->retry_receipts;
}

std::vector<Node> Messages::Stanzas() const {
  base::MutexLock g(st_->mu);
  return st_->stanzas;
}

bool Messages::WaitStanzas(size_t n, std::chrono::nanoseconds limit) const {
  base::MutexLock lk(st_->mu);
  // The size is tested before waiting, so n already reached returns at once; false means the limit
  // passed first. The wait releases mu, which lets the handler append.
  return st_->cv.wait_for(lk.Native(), limit, [&]() REQUIRES(st_->mu) { return st_->stanzas.size() >= n; });
}

// Index i belongs to the stanza at index i of Stanzas().
std::vector<size_t> Messages::AcksBeforeEach() const {
  base::MutexLock g(st_->mu);
  return st_->acks_before;
}

std::vector<Delivery> Messages::Deliveries() const {
  base::MutexLock g(st_->mu);
  return st_->deliveries;
}

// A copy taken at this moment; wait for the expected stanzas first, or an empty result only means
// nothing was checked yet.
std::vector<std::string> Messages::Problems() const {
  base::MutexLock g(st_->mu);
  return st_->problems;
}

std::vector<std::vector<JID>> Messages::PreKeyFetches() const {
  base::MutexLock g(st_->mu);
  return st_->fetches;
}

}  // namespace velqor::testing::fakewa
