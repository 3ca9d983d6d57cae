// Group, status-broadcast, newsletter and peer sending against the fake server, whose
// simulated member devices read every stanza with libsignal of their own.
#include <gtest/gtest.h>

#include <set>

#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/send.h"
#include "corvimbel/store/signal.h"
#include "testing/clienttest/login_testutil.h"
#include "testing/clienttest/message_testpeer.h"
#include "testing/clienttest/send_seam.h"
#include "testing/fakewa/devices.h"
#include "testing/fakewa/groups.h"
#include "testing/fakewa/messages.h"
#include "testing/fakewa/receipts.h"
#include "testing/fakewa/usync.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

// Drives the Sender's newsletter, status, group and peer paths against a fake server and reads the
// stanzas back as the receiving devices would. This helper reaches the Sender through SendSeam;
// the fixtures build on one another, from a logged-in client to simulated member devices to a
// group that answers retries. A test usually sends under an id of its own, waits for the stanza
// with that id and hands it to a reader that decrypts it. Sessions and sender keys live on within
// a test, so the order of its sends matters.
struct GroupSendTestPeer {
  Client& c;
  SendTimings timings;
  base::Context ctx = base::Context::Background();

  auto sendNewsletter(const std::string& id, const E2EMessage& m, const std::string& media_id, const types::JID& to) {
    return SendSeam::SenderOf(c).sendNewsletter(ctx, id, &m, media_id, timings, to);
  }
  auto getBroadcastListParticipants(const types::JID& j) {
    return SendSeam::SenderOf(c).getBroadcastListParticipants(ctx, j);
  }
  // The arguments are not in the order of Sender::sendGroup, which takes the participants first
  // and own before chat. Both are JIDs, so a mix-up would compile.
  auto sendGroup(const std::string& id, const E2EMessage& m, const std::vector<types::JID>& participants,
                 const types::JID& chat, const types::JID& own) {
    return SendSeam::SenderOf(c).sendGroup(ctx, participants, id, m, own, chat, timings, StanzaExtras{});
  }
  auto sendPeerStanza(const std::string& id, const E2EMessage& m, const types::JID& to) {
    return SendSeam::SenderOf(c).sendPeerStanza(ctx, id, m, timings, to);
  }
};

namespace sendgroup_test {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using logintest::IsIQ;
using types::JID;

// Dereferences the parse result unchecked, so it is meant for well-formed literals only.
JID J(std::string_view s) { return *types::ParseJID(s); }

// The marker lets a plain comparison tell a missing attribute from one with an empty text.
std::string AttrOf(const Node& n, const std::string& k) {
  auto it = n.Attrs.find(k);
  return it == n.Attrs.end() ? std::string("<absent>") : it->second.Text();
}

E2EMessage Text(const std::string& t) {
  E2EMessage m;
  m.set_conversation(t);
  return m;
}

class GroupSendTest : public logintest::LoginTest {
 protected:
  std::unique_ptr<fakewa::Directory> directory;
  fakewa::SimulatedDevices devices;
  std::shared_ptr<fakewa::Session> session;

  void SetUp() override {
    StartServer();
    // Needs the server that StartServer creates, and is in place before the client connects.
    directory = std::make_unique<fakewa::Directory>(*server);
    Linked();
    ConnectLoggedIn();
    // Index 0 is the first connection; the tests watch this one session for the client's stanzas.
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
  }

  // Each call gives a helper with fresh timings, while sessions, sender keys and the connection
  // stay with the client and carry over to the next call.
  GroupSendTestPeer Peer() { return GroupSendTestPeer{*client}; }

  // The first message stanza with this id that the server received.
  Node Sent(const std::string& id) {
    // Asking again for the same id gives the same stanza, so a resend, which keeps the id of its
    // original, needs a narrower condition or WaitForNth.
    auto n = session->WaitFor([&](const Node& x) { return x.Tag == "message" && AttrOf(x, "id") == id; });
    EXPECT_TRUE(n) << "no stanza " << id;
    // An empty node lets the caller's checks fail one by one instead of dereferencing a failed
    // wait.
    return n ? *n : Node{};
  }
};

TEST_F(GroupSendTest, NewsletterStanzasArePlaintextWithTheirEditValues) {
  const JID nl = J("120363000000000001@newsletter");
  E2EMessage doc;
  doc.mutable_documentmessage()->set_title("Invoice 17");
  E2EMessage edit;
  // Builds the full chain that the newsletter path follows for an edit: edited message, its
  // message, the protocol message and that one's edited message.
  auto* pm = edit.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT);
  pm->mutable_key()->set_id("OLD1");
  pm->mutable_editedmessage()->set_conversation("corrected");
  E2EMessage revoke;
  revoke.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_REVOKE);
  revoke.mutable_protocolmessage()->mutable_key()->set_id("OLD2");
  E2EMessage broken_edit;  // an edit whose chain holds no new content
  broken_edit.mutable_editedmessage()->mutable_message()->set_conversation("x");

  struct Case {
    std::string name;
    E2EMessage msg;
    std::string media_id, type, edit, mediatype, text;
    // Set when the plaintext must hold nothing. It is a flag of its own because an empty text
    // already marks the document case, which is checked by title.
    bool empty = false;
  };
  std::vector<Case> cases{
      {"text", Text("hello followers"), "", "text", "<absent>", "<absent>", "hello followers"},
      {"document", doc, "mid-42", "media", "<absent>", "document", ""},
      {"edit", edit, "", "text", "3", "<absent>", "corrected"},
      {"revoke", revoke, "", "text", "8", "<absent>", "", true},
      {"edit without content", broken_edit, "", "text", "3", "<absent>", "", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Ids run from NL0 to NL4, so Sent finds the stanza of this case and not one of an earlier
    // case.
    std::string id = "NL" + std::to_string(i);
    auto peer = Peer();
    auto sent = peer.sendNewsletter(id, c.msg, c.media_id, nl);
    ASSERT_TRUE(sent) << sent.error().What();
    Node n = Sent(id);
    EXPECT_EQ(AttrOf(n, "to"), nl.String());
    EXPECT_EQ(AttrOf(n, "type"), c.type);
    EXPECT_EQ(AttrOf(n, "edit"), c.edit);
    EXPECT_EQ(AttrOf(n, "media_id"), c.media_id.empty() ? "<absent>" : c.media_id);
    auto read = fakewa::ReadNewsletterStanza(n);
    ASSERT_TRUE(read) << read.error().What();
    const Node& pt = n.GetChildByTag("plaintext");
    EXPECT_EQ(AttrOf(pt, "mediatype"), c.mediatype);
    if (c.empty) {
      // A size of zero bytes proves more than an empty conversation would: no field at all was
      // sent, neither the revoke's key nor the "x" of the broken edit.
      EXPECT_EQ(read->ByteSizeLong(), 0u);
    } else if (!c.text.empty()) {
      EXPECT_EQ(read->conversation(), c.text);
    } else {
      EXPECT_EQ(read->documentmessage().title(), "Invoice 17");
    }
    // The stanza bytes returned are those the server decoded.
    EXPECT_FALSE(sent->Data.empty());
    EXPECT_TRUE(sent->PHash.empty());
  }
}

TEST_F(GroupSendTest, StatusRecipientsFollowThePrivacySetting) {
  const JID a = J("919800000001@s.whatsapp.net"), b = J("919800000002@s.whatsapp.net"),
            nameless = J("919800000003@s.whatsapp.net"), w = J("919800000009@s.whatsapp.net");
  // Two contacts have a full name and one has none, so the last must never show up among the
  // recipients. The address w is no contact and can only come from a whitelist.
  auto contacts = device->Contacts();
  ASSERT_TRUE(contacts->PutContactName({}, a, "A", "Asha Rao"));
  ASSERT_TRUE(contacts->PutContactName({}, b, "B", "Bala K"));
  ASSERT_TRUE(contacts->PutContactName({}, nameless, "", ""));
  // The own account without its device number, as getBroadcastListParticipants adds it.
  const JID self = J("15550001234@s.whatsapp.net");

  // Builds one privacy list as the server would send it, with a bad user entry at the end of each
  // so that every case also covers the skipping.
  auto list = [](std::string type, bool def, std::vector<JID> users) {
    std::vector<Node> kids;
    kids.reserve(users.size() + 1);
    for (auto& u : users) kids.push_back(Node{"user", {{"jid", u}}, {}});
    kids.push_back(Node{"user", {{"jid", "not-a-jid-attribute"}}, {}});  // a text, not an address: ignored
    binary::Attrs attrs{{"type", std::move(type)}};
    // Written only when true; without the attribute the client reads the list as not default.
    if (def) attrs["default"] = "true";
    return Node{"list", std::move(attrs), std::move(kids)};
  };
  struct Case {
    std::string name;
    std::optional<std::vector<Node>> lists;  // none: answer 404 item-not-found
    std::vector<JID> want;
  };
  std::vector<Case> cases{
      {"no setting on the server", std::nullopt, {a, b, self}},
      {"no list child", std::vector<Node>{}, {a, b, self}},
      {"contacts", std::vector<Node>{list("contacts", true, {})}, {a, b, self}},
      {"whitelist", std::vector<Node>{list("whitelist", true, {w})}, {w, self}},
      {"whitelist holding the own account", std::vector<Node>{list("whitelist", true, {w, self})}, {w, self}},
      {"blacklist", std::vector<Node>{list("blacklist", true, {a})}, {b, self}},
      // The default entry decides, wherever the server lists it.
      {"default listed second",
       std::vector<Node>{list("whitelist", false, {w}), list("blacklist", true, {b})},
       {a, self}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own answer. The lists are captured by value, so the handler does not
    // depend on the loop variable.
    server->OnIQ("status", "get", [lists = c.lists](fakewa::Session&, const Node& iq) -> std::optional<Node> {
      // The client takes this one error for "no setting" and falls back to contacts, hence the
      // same recipients as in the contacts case.
      if (!lists) return fakewa::ErrorFor(iq, 404, "item-not-found");
      return fakewa::ResultFor(iq, {Node{"privacy", {}, *lists}});
    });
    auto got = Peer().getBroadcastListParticipants(J("status@broadcast"));
    ASSERT_TRUE(got) << got.error().What();
    // Multisets ignore the order but keep duplicates, so adding the own account a second time to
    // the whitelist {w, self} would fail the comparison.
    std::multiset<std::string> g, w2;
    for (auto& j : *got) g.insert(j.String());
    for (auto& j : c.want) w2.insert(j.String());
    EXPECT_EQ(g, w2);
  }
  // Any of the queries will do, as the request is the same in each case.
  auto iq = session->WaitFor([](const Node& n) { return IsIQ(n, "status", "get"); });
  ASSERT_TRUE(iq);
  EXPECT_EQ(AttrOf(*iq, "to"), "s.whatsapp.net");
  EXPECT_TRUE(iq->GetOptionalChildByTag("privacy").second);

  // The default answer itself, and the failures.
  server->OnIQ("status", "get",
               [](fakewa::Session&, const Node& iq) -> std::optional<Node> { return fakewa::ResultFor(iq, {}); });
  // An empty result has no privacy node and so no lists, which leads to the same fallback as
  // item-not-found.
  auto def = client->GetStatusPrivacy(base::Context::Background());
  ASSERT_TRUE(def);
  ASSERT_EQ(def->size(), 1u);
  EXPECT_EQ((*def)[0].Type.String(), "contacts");
  EXPECT_TRUE((*def)[0].IsDefault);
  EXPECT_TRUE((*def)[0].List.empty());
  server->OnIQ("status", "get", [](fakewa::Session&, const Node& iq) -> std::optional<Node> {
    // A list without a type is malformed, so the call must fail and not fall back to contacts.
    return fakewa::ResultFor(iq, {Node{"privacy", {}, std::vector<Node>{Node{"list", {}, {}}}}});
  });
  auto no_type = Peer().getBroadcastListParticipants(J("status@broadcast"));
  ASSERT_FALSE(no_type);
  EXPECT_TRUE(no_type.error().What().starts_with("failed to get status privacy: ")) << no_type.error().What();
  server->OnIQ("status", "get", [](fakewa::Session&, const Node& iq) -> std::optional<Node> {
    // Unlike the 404 above, this error says nothing about the setting, so no recipients may be
    // assumed.
    return fakewa::ErrorFor(iq, 500, "internal-server-error");
  });
  auto refused = Peer().getBroadcastListParticipants(J("status@broadcast"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("failed to get status privacy: ")) << refused.error().What();

  // The count of received nodes must not change: the other list is refused before the privacy
  // query.
  size_t asked = session->Received().size();
  auto other = Peer().getBroadcastListParticipants(J("1700000000@broadcast"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "sending to non-status broadcast lists is not yet supported");
  EXPECT_EQ(session->Received().size(), asked);
}

// Members' devices (and the own account's other device) as simulated parties.
class GroupFanoutTest : public GroupSendTest {
 protected:
  const JID group = J("120363111111111111@g.us");
  const JID m1 = J("15550002001@s.whatsapp.net"), m2 = J("15550002002@s.whatsapp.net"),
            self = J("15550001234@s.whatsapp.net");
  // The sending device, number 4, under both of its addresses. The sender key is named after the
  // LID, while the device lists of this fixture use phone numbers.
  const JID sender_lid = J("98765432100011:4@lid"), sender_pn = J("15550001234:4@s.whatsapp.net");
  std::vector<JID> looked_up;  // every device the client should look up, its own included

  void SetUp() override {
    GroupSendTest::SetUp();
    // Together 2 + 1 + 2 = 5 devices. One of them is the sending device, so a full group send
    // reaches four.
    directory->Put({.Phone = "15550002001", .Devices = {0, 3}});
    directory->Put({.Phone = "15550002002", .Devices = {0}});
    directory->Put({.Phone = "15550001234", .Devices = {0, 4}});
    for (const char* d : {"15550002001@s.whatsapp.net", "15550002001:3@s.whatsapp.net", "15550002002@s.whatsapp.net",
                          "15550001234@s.whatsapp.net"}) {
      devices.Add(*accounts, J(d));
      looked_up.push_back(J(d));
    }
    looked_up.push_back(sender_pn);  // the sending device: hashed, not sent to
  }

  // Sends to the participants and reads the stanza as their devices. Use a new id for each call
  // within a test, since Sent returns the first stanza that has it.
  base::Result<fakewa::GroupReading> SendAndRead(const std::string& id, const E2EMessage& msg, const JID& chat,
                                                 const std::vector<JID>& participants) {
    auto sent = Peer().sendGroup(id, msg, participants, chat, self);
    if (!sent) return base::Fail(sent.error());
    auto read = devices.ReadGroupStanza(Sent(id), sender_lid, sender_pn, looked_up);
    if (read) {
      // Ties the participant hash handed to the caller to the one the reader reports for the
      // stanza.
      EXPECT_EQ(sent->PHash, read->PHash);
    }
    return read;
  }
};

TEST_F(GroupFanoutTest, EveryDeviceGetsTheSenderKeyAndReadsTheMessage) {
  auto first = SendAndRead("GRP1", Text("stock list for Monday"), group, {m1, m2, self});
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->Chat, group.String());
  EXPECT_TRUE(first->DeviceIdentity);
  // Five devices are looked up, but the sending one gets no copy.
  ASSERT_EQ(first->Devices.size(), 4u);
  for (const auto& [dev, r] : first->Devices) {
    SCOPED_TRACE(dev);
    // No session existed before this send, so each device is reached with a pre-key message.
    EXPECT_EQ(r.EncType, "pkmsg");
    EXPECT_EQ(r.Message.conversation(), "stock list for Monday");
    // The pairwise plaintext is the distribution message and nothing else.
    E2EMessage only;
    *only.mutable_senderkeydistributionmessage() = r.Distribution.senderkeydistributionmessage();
    // The comparison is over bytes, so any further field in the pairwise plaintext would show up.
    EXPECT_EQ(r.Distribution.SerializeAsString(), only.SerializeAsString());
  }
  Node n = Sent("GRP1");
  // finishGroupStanza appends the sender-key enc after the pairwise part and a reporting token
  // after that, so enc comes last only when no token was added.
  EXPECT_EQ(n.GetChildren().back().Tag, "enc");
  EXPECT_EQ(AttrOf(n.GetChildren().back(), "mediatype"), "<absent>");

  // A second message to the same group: every device gets the distribution message
  // again over the sessions of the first one, and the sender key is the same one.
  E2EMessage doc;
  doc.mutable_documentmessage()->set_title("Invoice 18");
  ASSERT_TRUE(Peer().sendGroup("GRP2", doc, {m1, m2, self}, group, self));
  Node second = Sent("GRP2");
  auto again = devices.ReadGroupStanza(second, sender_lid, sender_pn, looked_up);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->MediaType, "document");
  EXPECT_EQ(again->PHash, first->PHash);
  auto key_of = [](const fakewa::DeviceReading& r) {
    return fakewa::ReadSenderKeyDistribution(
        r.Distribution.senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
  };
  // One device is enough for each send, because encryptForGroup makes a single distribution
  // plaintext for all of them.
  auto k1 = key_of(first->Devices.begin()->second), k2 = key_of(again->Devices.begin()->second);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->KeyID, k2->KeyID);
  EXPECT_EQ(k1->SigningKey, k2->SigningKey);
  // The key is the same but its chain has moved on: encrypting the first message advanced it, and
  // the second distribution starts from the later state.
  EXPECT_GT(k2->Iteration, k1->Iteration);
  ASSERT_EQ(again->Devices.size(), 4u);
  for (const auto& [dev, r] : again->Devices) {
    SCOPED_TRACE(dev);
    EXPECT_EQ(r.Message.documentmessage().title(), "Invoice 18");
  }
}

// Sessions opened under a member's phone number move to its LID once the mapping is
// known, and they move as they are: a device that has not answered yet keeps getting
// pre-key messages from the same session (no new bundle), and a device that answers
// under its LID gets normal messages from then on.
// The network's stanza checker reads a group stanza with the same devices as a direct
// one: every member device's copy is decrypted and recorded as its delivery.
TEST_F(GroupFanoutTest, TheNetworksCheckerReadsGroupStanzasWithItsDevices) {
  // Set up ahead of the send so that it is there when the stanza arrives.
  fakewa::Messages messages(*server, sender_pn, sender_lid);
  for (const JID& d : looked_up) {
    // The sending device is left out because no copy is encrypted for it.
    if (d != sender_pn) messages.AddDevice(d);
  }
  auto sent = Peer().sendGroup("GRPM", Text("price list"), {m1, m2, self}, group, self);
  ASSERT_TRUE(sent) << sent.error().What();
  ASSERT_TRUE(messages.WaitStanzas(1));
  EXPECT_TRUE(messages.Problems().empty()) << ::testing::PrintToString(messages.Problems());
  // Comparing the whole set at the end finds a device that was missed as well as one that should
  // not have been reached.
  std::set<std::string> reached;
  for (const auto& d : messages.Deliveries()) {
    SCOPED_TRACE(d.Device.String());
    EXPECT_EQ(d.StanzaID, "GRPM");
    EXPECT_EQ(d.EncType, "pkmsg");
    EXPECT_EQ(d.Message.conversation(), "price list");
    reached.insert(d.Device.String());
  }
  EXPECT_EQ(reached, (std::set<std::string>{"15550002001@s.whatsapp.net", "15550002001:3@s.whatsapp.net",
                                            "15550002002@s.whatsapp.net", "15550001234@s.whatsapp.net"}));
}

TEST_F(GroupFanoutTest, PreKeyMessagesContinueAcrossTheMoveToTheLIDAddress) {
  const JID m1_lid = J("7002001@lid");
  // Counts the queries that ask for pre-key bundles. The key child sets them apart from other
  // "encrypt" queries, and each match adds 1 to the sum.
  auto bundle_fetches = [&] {
    size_t n = 0;
    for (const auto& iq : session->Received())
      n += IsIQ(iq, "encrypt", "get") && iq.GetOptionalChildByTag("key").second;
    return n;
  };
  auto enc_types = [](const fakewa::GroupReading& r) {
    std::map<std::string, std::string> out;
    for (const auto& [dev, d] : r.Devices) out[dev] = d.EncType;
    return out;
  };
  // Asks the session store directly under the exact address, so it shows where a session lies and
  // not merely that sending works.
  auto sessions_under = [&](const JID& dev) {
    auto has = device->Sessions()->HasSession({}, store::NewSignalAddress(dev).String());
    EXPECT_TRUE(has) << has.error().What();
    return has && *has;
  };
  const std::string m1_0 = "15550002001@s.whatsapp.net", m1_3 = "15550002001:3@s.whatsapp.net",
                    m2_0 = "15550002002@s.whatsapp.net", self_0 = "15550001234@s.whatsapp.net";

  auto first = SendAndRead("MOVE1", Text("opening stock"), group, {m1, m2, self});
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(enc_types(*first),
            (std::map<std::string, std::string>{{m1_0, "pkmsg"}, {m1_3, "pkmsg"}, {m2_0, "pkmsg"}, {self_0, "pkmsg"}}));
  // One query brought the bundles of all four devices. The count must stay at 1 for the rest of
  // the test.
  ASSERT_EQ(bundle_fetches(), 1u);
  EXPECT_TRUE(sessions_under(J(m1_0)));
  EXPECT_TRUE(sessions_under(J(m1_3)));

  // The member's LID becomes known; the next send moves its sessions under it.
  ASSERT_TRUE(device->LIDs()->PutLIDMapping({}, m1_lid, m1));
  // The participants are still given by phone number; the stored mapping alone makes the client
  // use the LID for this member.
  auto second = SendAndRead("MOVE2", Text("closing stock"), group, {m1, m2, self});
  ASSERT_TRUE(second) << second.error().What();
  // The reader still names the devices by phone number, so the two maps can be compared directly.
  // All four stay pre-key messages, because no device has answered.
  EXPECT_EQ(enc_types(*second), enc_types(*first));
  EXPECT_TRUE(second->DeviceIdentity);
  EXPECT_EQ(bundle_fetches(), 1u) << "a moved session must not be opened again from a new bundle";
  // Gone from the old address and present under the new one, so the sessions were moved and not
  // copied. The device numbers 0 and 3 are kept.
  EXPECT_FALSE(sessions_under(J(m1_0)));
  EXPECT_FALSE(sessions_under(J(m1_3)));
  EXPECT_TRUE(sessions_under(J("7002001:0@lid")));
  EXPECT_TRUE(sessions_under(J("7002001:3@lid")));
  EXPECT_TRUE(sessions_under(J(m2_0)));  // no LID known: stays where it is

  // The member's main device answers; it arrives from its LID address.
  auto* phone = devices.Find(m1);
  ASSERT_NE(phone, nullptr);
  // The reply is padded the way the client pads its own texts; decryptDM must return it without
  // the padding.
  auto reply = phone->Encrypt(fakewa::SignalAddressOf(sender_lid), padMessage("noted"));
  ASSERT_TRUE(reply) << reply.error().What();
  // Reading the earlier stanzas gave the phone a session, so it can answer with a normal message.
  EXPECT_EQ(reply->Type, "msg");
  Node enc{"enc", {{"type", reply->Type}, {"v", "2"}}, binary::Bytes(reply->Data.begin(), reply->Data.end())};
  MessageTestPeer mp{*client};
  // The LID is the address the session was moved to. Decrypting the reply also shows the client
  // that this device holds the session, which ends the pre-key messages to it.
  auto read = mp.decryptDM(base::Context::Background(), enc, J("7002001:0@lid"), false);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->Plaintext, "noted");

  auto third = SendAndRead("MOVE3", Text("stock after returns"), group, {m1, m2, self});
  ASSERT_TRUE(third) << third.error().What();
  // Only the member's device 0 has answered, so only its copy turns into "msg". The state belongs
  // to each device: device 3 of the same member still gets "pkmsg".
  EXPECT_EQ(enc_types(*third),
            (std::map<std::string, std::string>{{m1_0, "msg"}, {m1_3, "pkmsg"}, {m2_0, "pkmsg"}, {self_0, "pkmsg"}}));
  EXPECT_EQ(third->Devices.at(m1_0).Message.conversation(), "stock after returns");
  EXPECT_EQ(bundle_fetches(), 1u);
}

TEST_F(GroupFanoutTest, StatusGoesToTheWhitelistAndTheOwnDevices) {
  server->OnIQ("status", "get", [this](fakewa::Session&, const Node& iq) -> std::optional<Node> {
    return fakewa::ResultFor(iq, {Node{"privacy",
                                       {},
                                       std::vector<Node>{Node{"list",
                                                              {{"type", "whitelist"}, {"default", "true"}},
                                                              std::vector<Node>{Node{"user", {{"jid", m1}}, {}}}}}}});
  });
  const JID status = J("status@broadcast");
  auto recipients = Peer().getBroadcastListParticipants(status);
  ASSERT_TRUE(recipients) << recipients.error().What();
  // The second member is not on the whitelist, so its device must not be expected. Four looked-up
  // devices remain, and three of them receive a copy.
  std::erase_if(looked_up, [&](const JID& d) { return d.User == m2.User; });
  // The recipients found above are passed on unchanged, so this covers both steps of a status:
  // choosing the accounts and reaching their devices.
  auto read = SendAndRead("STATUS1", Text("closed on Sunday"), status, *recipients);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->Chat, "status@broadcast");
  ASSERT_EQ(read->Devices.size(), 3u);
  for (const auto& [dev, r] : read->Devices) EXPECT_EQ(r.Message.conversation(), "closed on Sunday") << dev;
}

// The group as the server describes it, and a server that takes every message stanza.
class GroupRetryTest : public GroupFanoutTest {
 protected:
  fakewa::FakeGroups groups;  // outlives the client: members go after TearDown

  void SetUp() override {
    GroupFanoutTest::SetUp();
    groups.Install(*server);
    fakewa::FakeGroup g;
    g.ID = group.User;
    g.Subject = "Dealers";
    // SendMessage takes no participant list, unlike the helper's sendGroup, so the members have to
    // come from the group kept here.
    for (const JID& m : {m1, m2, self}) g.Participants.push_back({.Jid = m});
    groups.Put(g);
    // Acknowledges each message stanza, resends included, with the stanza's own id and its chat as
    // the sender. The handler reads "to" with at(), so a stanza without it would throw.
    server->OnNode("message", [](fakewa::Session& s, const Node& msg) {
      (void)s.Push(Node{"ack", {{"class", "message"}, {"id", AttrOf(msg, "id")}, {"from", msg.Attrs.at("to")}}, {}});
    });
  }
};

// A device that could not read a group message asks for it again. It gets the message
// over its own pairwise session, with the group's sender key beside it, so that it can
// read the text now and the group's later messages; one of the own account's devices
// gets the same (a group needs no device-sent form: the chat is the group).
TEST_F(GroupRetryTest, ARetryIsAnsweredWithTheTextAndTheGroupsSenderKey) {
  base::Context ctx = base::Context::Background();
  // Sent through the public call and not the helper, so that the client records the message; the
  // answers to retries and the last check need that record.
  auto sent = client->SendMessage(ctx, group, Text("price list for dealers"));
  ASSERT_TRUE(sent) << sent.error().What();
  const std::string id = sent->MessageID;
  // Reading the stanza also gives the simulated devices their sessions, which the resends below
  // continue.
  auto first = devices.ReadGroupStanza(Sent(id), sender_lid, sender_pn, looked_up);
  ASSERT_TRUE(first) << first.error().What();
  auto key_of = [](const E2EMessage& m) {
    return fakewa::ReadSenderKeyDistribution(m.senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
  };
  // Kept as the reference: each later answer must hand over a key with this ID and signing key.
  auto first_key = key_of(first->Devices.begin()->second.Distribution);
  ASSERT_TRUE(first_key) << first_key.error().What();

  struct Case {
    std::string name;
    JID device;
    // The retry number the receipt states; the resend must repeat it in its enc node.
    int count;
    // Whether the receipt brings the device's own new bundle, from which the client can open a
    // session without a query.
    bool with_keys;
    std::string want_enc;
  };
  // No device has answered yet, so every session is still pending on its pre-key:
  // an answer over it is a pre-key message too, or the device could not start the
  // session had the first one been lost.
  std::vector<Case> cases{
      {"member device over its session", J("15550002001:3@s.whatsapp.net"), 1, false, "pkmsg"},
      {"member device with a fresh bundle", J("15550002001:3@s.whatsapp.net"), 2, true, "pkmsg"},
      {"member's only device", m2, 1, false, "pkmsg"},
      {"own phone", self, 1, false, "pkmsg"},
  };
  fakewa::ReceiptPusher pusher(session);
  // The baseline for the end of the test: the first send did fetch bundles, the retries must not
  // add to that.
  size_t fetches = 0;
  for (const auto& iq : session->Received())
    fetches += IsIQ(iq, "encrypt", "get") && iq.GetOptionalChildByTag("key").second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timestamp given here must come back as the resend's "t".
    auto receipt = devices.RetryReceiptOf(group, c.device, id, 1700000000, c.count, c.with_keys);
    ASSERT_TRUE(receipt) << receipt.error().What();
    ASSERT_TRUE(pusher.Push(*receipt));
    // Every receipt here has the message's id: the device tells the acks apart.
    auto ack = session->WaitFor([&](const Node& n) {
      // Id and class are the same for all cases, so the participant is what ties an ack to its
      // receipt.
      return n.Tag == "ack" && AttrOf(n, "class") == "receipt" && AttrOf(n, "id") == id &&
             AttrOf(n, "participant") == c.device.String();
    });
    ASSERT_TRUE(ack) << ack.error().What();
    EXPECT_TRUE(fakewa::CheckReceiptAck(*receipt, *ack));
    // The first two cases share both the id and the device, so the count, 1 or 2, is needed to
    // tell their resends apart.
    auto resend = session->WaitFor([&](const Node& n) {
      return n.Tag == "message" && AttrOf(n, "id") == id && AttrOf(n, "participant") == c.device.String() &&
             AttrOf(n.GetChildByTag("enc"), "count") == std::to_string(c.count);
    });
    ASSERT_TRUE(resend) << resend.error().What();
    EXPECT_EQ(AttrOf(*resend, "type"), "text");
    EXPECT_EQ(AttrOf(*resend, "t"), "1700000000");
    auto read = devices.ReadResend(*resend, sender_lid, group, c.device);
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_EQ(read->RetryCount, c.count);
    // Opening a session from the receipt's bundle and going on with a pending one both lead to a
    // pre-key message.
    EXPECT_EQ(read->EncType, c.want_enc);
    EXPECT_EQ(read->Message.conversation(), "price list for dealers");
    EXPECT_FALSE(read->Message.has_devicesentmessage());
    // The key handed over is the group's current one, not a new one.
    auto key = key_of(read->Message);
    ASSERT_TRUE(key) << key.error().What();
    EXPECT_EQ(key->KeyID, first_key->KeyID);
    EXPECT_EQ(key->SigningKey, first_key->SigningKey);
  }

  // Once the own phone has answered, its session is established: the next retry is
  // answered with a normal message over it.
  auto* phone = devices.Find(self);
  ASSERT_NE(phone, nullptr);
  auto reply = phone->Encrypt(fakewa::SignalAddressOf(sender_lid), padMessage("seen"));
  ASSERT_TRUE(reply) << reply.error().What();
  Node reply_enc{"enc", {{"type", reply->Type}, {"v", "2"}}, binary::Bytes(reply->Data.begin(), reply->Data.end())};
  MessageTestPeer mp{*client};
  // Decrypting an answer from the phone establishes the session on the client's side; without this
  // step the next resend would again be "pkmsg".
  auto answered = mp.decryptDM(ctx, reply_enc, self, false);
  ASSERT_TRUE(answered) << answered.error().What();
  EXPECT_EQ(answered->Plaintext, "seen");
  auto again = devices.RetryReceiptOf(group, self, id, 1700000000, 1, false);
  ASSERT_TRUE(again) << again.error().What();
  ASSERT_TRUE(pusher.Push(*again));
  // The phone already got one resend in the cases above, also with count 1. Neither the id nor the
  // count can tell them apart, so the second match is awaited.
  auto resend = session->WaitForNth(
      [&](const Node& n) {
        return n.Tag == "message" && AttrOf(n, "id") == id && AttrOf(n, "participant") == self.String();
      },
      2);
  ASSERT_TRUE(resend) << resend.error().What();
  auto read = devices.ReadResend(*resend, sender_lid, group, self);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->EncType, "msg");
  EXPECT_EQ(read->Message.conversation(), "price list for dealers");

  // The sessions existed and the bundle came with the receipt: no pre-keys were fetched.
  size_t fetches_after = 0;
  for (const auto& iq : session->Received()) {
    fetches_after += IsIQ(iq, "encrypt", "get") && iq.GetOptionalChildByTag("key").second;
  }
  // Compared with the baseline, not with zero, because the group send itself needed bundles.
  EXPECT_EQ(fetches_after, fetches);
  // A failure while handling a receipt would be logged and not returned to the test, so the log is
  // checked as well.
  EXPECT_EQ(LogCount("Failed to handle retry receipt"), 0u);
  EXPECT_EQ(LogCount("Failed to create sender key distribution message"), 0u);

  // The answers worked on copies: the message recorded by the send is as it was.
  auto kept = mp.getRecentMessage(group, id);
  ASSERT_TRUE(kept.wa);
  EXPECT_FALSE(kept.wa->has_senderkeydistributionmessage());
}

TEST_F(GroupSendTest, PeerMessageGoesToTheOwnPhoneOverItsSession) {
  // The same phone under two addresses: the stanza is addressed to the phone number, while the
  // session is held under the LID.
  const JID phone_pn = J("15550001234@s.whatsapp.net"), phone_lid = J("98765432100011@lid");
  const JID sender_lid = J("98765432100011:4@lid");
  E2EMessage key_request;
  key_request.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);

  // Without a session with the phone nothing is sent: no pre-keys are fetched for it.
  size_t before = session->Received().size();
  // Neither a session nor a LID mapping exists yet, so encryption has nothing to work with and the
  // call must fail by itself.
  auto none = Peer().sendPeerStanza("PEER0", key_request, phone_pn);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().What().starts_with("failed to encrypt peer message for 15550001234@s.whatsapp.net: "))
      << none.error().What();
  EXPECT_EQ(session->Received().size(), before);

  // Without this mapping a send to the phone number would not find the session that is opened
  // under the LID below.
  ASSERT_TRUE(device->LIDs()->PutLIDMapping({}, phone_lid, phone_pn));
  auto& phone = devices.Add(*accounts, phone_lid);
  auto b = phone.OwnBundle();
  // Carries the phone's bundle over into the store's form field by field. The test opens the
  // session by hand because the peer path does not fetch pre-keys.
  store::PreKeyBundle sb;
  sb.RegistrationID = b.RegistrationID;
  // Matches phone_lid, which has no device part and so means device 0.
  sb.DeviceID = 0;
  keys::PreKey one_time;
  // The dereference requires that the simulated phone offers a one-time pre-key.
  one_time.KeyID = *b.PreKeyID;
  one_time.Pub = b.PreKey;
  sb.PreKey = one_time;
  sb.SignedPreKey.KeyID = b.SignedPreKeyID;
  sb.SignedPreKey.Pub = b.SignedPreKey;
  sb.SignedPreKey.Signature = b.Signature;
  sb.IdentityKey = b.Identity;
  ASSERT_TRUE(store::ProcessPreKeyBundle(*device, store::SignalContext(), store::NewSignalAddress(phone_lid), sb));

  E2EMessage history;
  history.mutable_protocolmessage()->mutable_peerdataoperationrequestmessage()->set_peerdataoperationrequesttype(
      WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND);
  struct Case {
    std::string id;
    E2EMessage msg;
    // The expected push attributes, which follow from the kind of protocol message; a plain text,
    // as in PEER3, gets neither.
    std::string push_priority, privacy_sensitive;
  };
  std::vector<Case> cases{
      {"PEER1", key_request, "high", "<absent>"},
      {"PEER2", history, "high_force", "1"},
      {"PEER3", Text("not a protocol message"), "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto sent = Peer().sendPeerStanza(c.id, c.msg, phone_pn);
    ASSERT_TRUE(sent) << sent.error().What();
    Node n = Sent(c.id);
    EXPECT_EQ(AttrOf(n, "to"), phone_pn.String());
    EXPECT_EQ(AttrOf(n, "push_priority"), c.push_priority);
    EXPECT_EQ(AttrOf(n, "privacy_sensitive"), c.privacy_sensitive);
    // Read as the phone under its LID, although "to" holds the phone number.
    auto read = devices.ReadPeerStanza(n, phone_lid, sender_lid);
    ASSERT_TRUE(read) << read.error().What();
    // Equal bytes mean that the message arrives as it was given, with no wrapper around it and no
    // field added.
    EXPECT_EQ(read->SerializeAsString(), c.msg.SerializeAsString());
  }
  // The first message started the session: a pre-key message with the device identity.
  EXPECT_EQ(AttrOf(Sent("PEER1").GetChildByTag("enc"), "type"), "pkmsg");
  EXPECT_TRUE(Sent("PEER1").GetOptionalChildByTag("device-identity").second);
}

}  // namespace sendgroup_test
}  // namespace corvimbel
