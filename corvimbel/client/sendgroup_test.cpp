// Group, status-broadcast, newsletter and peer sending against the fake server, whose
// simulated member devices read every stanza with libsignal of their own.
#include <gtest/gtest.h>

#include <set>

#include "corvimbel/client/login_testutil.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/store/signal.h"
#include "testing/fakewa/groupmessages.h"
#include "testing/fakewa/usync.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

struct GroupSendTestPeer {
  Client& c;
  SendTimings timings;
  base::Context ctx = base::Context::Background();

  auto sendNewsletter(const std::string& id, const E2EMessage& m, const std::string& media_id, const types::JID& to) {
    return c.sendNewsletter(ctx, id, m, media_id, timings, to);
  }
  auto getBroadcastListParticipants(const types::JID& j) { return c.getBroadcastListParticipants(ctx, j); }
  auto sendGroup(const std::string& id, const E2EMessage& m, const std::vector<types::JID>& participants,
                 const types::JID& chat, const types::JID& own) {
    return c.sendGroup(ctx, participants, id, m, own, chat, timings, StanzaExtras{});
  }
  auto sendPeerMessage(const std::string& id, const E2EMessage& m, const types::JID& to) {
    return c.sendPeerMessage(ctx, id, m, timings, to);
  }
};

namespace {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using logintest::IsIQ;
using types::JID;

JID J(std::string_view s) { return *types::ParseJID(s); }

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
    directory = std::make_unique<fakewa::Directory>(*server);
    Linked();
    ConnectLoggedIn();
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
  }

  GroupSendTestPeer Peer() { return GroupSendTestPeer{*client}; }

  // The first message stanza with this id that the server received.
  Node Sent(const std::string& id) {
    auto n = session->WaitFor([&](const Node& x) { return x.Tag == "message" && AttrOf(x, "id") == id; });
    EXPECT_TRUE(n) << "no stanza " << id;
    return n ? *n : Node{};
  }
};

TEST_F(GroupSendTest, NewsletterStanzasArePlaintextWithTheirEditValues) {
  const JID nl = J("120363000000000001@newsletter");
  E2EMessage doc;
  doc.mutable_documentmessage()->set_title("Invoice 17");
  E2EMessage edit;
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
  auto contacts = device->Contacts();
  ASSERT_TRUE(contacts->PutContactName({}, a, "A", "Asha Rao"));
  ASSERT_TRUE(contacts->PutContactName({}, b, "B", "Bala K"));
  ASSERT_TRUE(contacts->PutContactName({}, nameless, "", ""));
  const JID self = J("15550001234@s.whatsapp.net");

  auto list = [](std::string type, bool def, std::vector<JID> users) {
    std::vector<Node> kids;
    for (auto& u : users) kids.push_back(Node{"user", {{"jid", u}}, {}});
    kids.push_back(Node{"user", {{"jid", "not-a-jid-attribute"}}, {}});  // a text, not an address: ignored
    binary::Attrs attrs{{"type", std::move(type)}};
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
      {"default listed second", std::vector<Node>{list("whitelist", false, {w}), list("blacklist", true, {b})},
       {a, self}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->OnIQ("status", "get", [lists = c.lists](fakewa::Session&, const Node& iq) -> std::optional<Node> {
      if (!lists) return fakewa::ErrorFor(iq, 404, "item-not-found");
      return fakewa::ResultFor(iq, {Node{"privacy", {}, *lists}});
    });
    auto got = Peer().getBroadcastListParticipants(J("status@broadcast"));
    ASSERT_TRUE(got) << got.error().What();
    std::multiset<std::string> g, w2;
    for (auto& j : *got) g.insert(j.String());
    for (auto& j : c.want) w2.insert(j.String());
    EXPECT_EQ(g, w2);
  }
  auto iq = session->WaitFor([](const Node& n) { return IsIQ(n, "status", "get"); });
  ASSERT_TRUE(iq);
  EXPECT_EQ(AttrOf(*iq, "to"), "s.whatsapp.net");
  EXPECT_TRUE(iq->GetOptionalChildByTag("privacy").second);

  // The default answer itself, and the failures.
  server->OnIQ("status", "get",
               [](fakewa::Session&, const Node& iq) -> std::optional<Node> { return fakewa::ResultFor(iq, {}); });
  auto def = client->GetStatusPrivacy(base::Context::Background());
  ASSERT_TRUE(def);
  ASSERT_EQ(def->size(), 1u);
  EXPECT_EQ((*def)[0].Type.String(), "contacts");
  EXPECT_TRUE((*def)[0].IsDefault);
  EXPECT_TRUE((*def)[0].List.empty());
  server->OnIQ("status", "get", [](fakewa::Session&, const Node& iq) -> std::optional<Node> {
    return fakewa::ResultFor(iq, {Node{"privacy", {}, std::vector<Node>{Node{"list", {}, {}}}}});
  });
  auto no_type = Peer().getBroadcastListParticipants(J("status@broadcast"));
  ASSERT_FALSE(no_type);
  EXPECT_TRUE(no_type.error().What().starts_with("failed to get status privacy: ")) << no_type.error().What();
  server->OnIQ("status", "get", [](fakewa::Session&, const Node& iq) -> std::optional<Node> {
    return fakewa::ErrorFor(iq, 500, "internal-server-error");
  });
  auto refused = Peer().getBroadcastListParticipants(J("status@broadcast"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("failed to get status privacy: ")) << refused.error().What();

  size_t asked = session->Received().size();
  auto other = Peer().getBroadcastListParticipants(J("1700000000@broadcast"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "sending to non-status broadcast lists is not yet supported");
  EXPECT_EQ(session->Received().size(), asked);
}

}  // namespace
}  // namespace corvimbel
