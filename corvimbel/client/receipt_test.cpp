// Receipts pushed by simulated devices through the fake server: the events they give,
// the acknowledgement of each, and the addressing reader shared with messages.
#include <gtest/gtest.h>

#include "corvimbel/client/receive.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/notification_testutil.h"
#include "testing/fakewa/receipts.h"

namespace corvimbel {

// Checks receipt handling at two levels. The addressing test calls ParseMessageSource directly,
// through this accessor, on hand-built nodes. The other tests connect a client to the fake server,
// push stanzas through a ReceiptPusher, and compare three results: the events dispatched, the ack
// the server got back, and the log lines. Most of the work is table-driven, and waits on markers,
// acks or logs come before any check that something did not happen.
struct ReceiptTestPeer {
  static base::Result<types::MessageSource> Source(const Client& c, const binary::Node& n, bool participant) {
    return ClientSeam::Receiving(c).ParseMessageSource(n, participant);
  }
};

}  // namespace corvimbel

namespace corvimbel::pushtest {
namespace receipt_test {

using fakewa::GroupedMessage;
using fakewa::GroupedReader;
using fakewa::ReceiptStanza;

// The parse result is dereferenced unchecked, so pass only literals that parse.
types::JID J(std::string_view s) { return *types::ParseJID(s); }
base::Time Unix(int64_t s) { return base::Time{} + std::chrono::seconds(s); }

// Both peer addresses carry device 3. Rows that derive one form from the other rely on this, since
// the alternate address takes over the sender's device.
const types::JID kPeer = J("5511999:3@s.whatsapp.net");
const types::JID kPeerLID = J("8812345:3@lid");
const types::JID kGroup = J("120363000000000001@g.us");
const types::JID kOwnLID = J("7654321@lid");

class ReceiptTest : public PushTest {};

TEST_F(ReceiptTest, MessageSourceAddressing) {
  // The own LID has to be in the store for rows sent from 7654321@lid to count as the client's
  // own.
  linked.device->SetLID(kOwnLID);
  client = Client::NewClient(linked.device, Options());
  struct Case {
    const char* name;
    Node node;
    // Passed on as the last argument of the parser: true in the message rows, false in the receipt
    // rows, since a group receipt may lack a participant.
    bool participant_required;
    types::MessageSource want;
  };
  // The stanza comes from 1234567:7@hosted, yet the expected sender is on s.whatsapp.net with
  // device 7 kept, and the chat is the same address without the device.
  types::MessageSource own_hosted{
      .Chat = J("1234567@s.whatsapp.net"), .Sender = J("1234567:7@s.whatsapp.net"), .IsFromMe = true};
  // Each recipient pair is LID first, phone number second, whichever of the two the stanza gave as
  // "jid".
  types::MessageSource own_broadcast{.Chat = J("1700000000@broadcast"),
                                     .Sender = J("7654321:2@lid"),
                                     .IsFromMe = true,
                                     .IsGroup = true,
                                     .BroadcastListOwner = J("1234567@s.whatsapp.net"),
                                     .BroadcastRecipients = {{J("8812345@lid"), J("5511999@s.whatsapp.net")},
                                                             {J("9900@lid"), J("4400@s.whatsapp.net")}}};
  // The first entry leads with the LID and the second with the phone number, so both orders are
  // covered. The "other" child must not turn into a recipient.
  Node participants{
      "participants",
      {},
      std::vector<Node>{Node{"to", {{"jid", J("8812345@lid")}, {"peer_recipient_pn", J("5511999@s.whatsapp.net")}}, {}},
                        Node{"to", {{"jid", J("4400@s.whatsapp.net")}, {"peer_recipient_lid", J("9900@lid")}}, {}},
                        Node{"other", {{"jid", J("1@lid")}}, {}}}};
  // Chats lose the device while senders keep it: kPeerLID as "from" gives chat 8812345@lid and
  // sender 8812345:3@lid. An alternate address without a device borrows the sender's, so
  // participant_lid 8812345@lid beside sender 5511999:3 is expected as 8812345:3@lid. The
  // participants node is used twice, once for an own broadcast and once for someone else's, where
  // the recipient list must stay empty.
  Case cases[] = {
      {"group from own LID on another device",
       Node{"receipt", {{"from", kGroup}, {"participant", J("7654321:9@lid")}}, {}},
       false,
       {.Chat = kGroup, .Sender = J("7654321:9@lid"), .IsFromMe = true, .IsGroup = true}},
      {"lid-addressed group ignores participant_lid",
       Node{"message",
            {{"from", kGroup}, {"participant", kPeerLID}, {"addressing_mode", "lid"}, {"participant_lid", J("1@lid")}},
            {}},
       true,
       {.Chat = kGroup, .Sender = kPeerLID, .IsGroup = true, .AddressingMode = types::AddressingModeLID}},
      {"pn group takes participant_lid with the sender's device",
       Node{"message", {{"from", kGroup}, {"participant", kPeer}, {"participant_lid", J("8812345@lid")}}, {}},
       true,
       {.Chat = kGroup, .Sender = kPeer, .IsGroup = true, .SenderAlt = kPeerLID}},
      {"direct from a LID with sender_pn",
       Node{"receipt", {{"from", kPeerLID}, {"sender_pn", J("5511999@s.whatsapp.net")}}, {}},
       false,
       {.Chat = J("8812345@lid"), .Sender = kPeerLID, .SenderAlt = kPeer}},
      {"own hosted device without recipient", Node{"message", {{"from", J("1234567:7@hosted")}}, {}}, true, own_hosted},
      {"own device with recipient and its LID",
       Node{"message",
            {{"from", J("1234567:7@s.whatsapp.net")},
             {"recipient", J("5511999@s.whatsapp.net")},
             {"peer_recipient_lid", J("8812345@lid")}},
            {}},
       true,
       {.Chat = J("5511999@s.whatsapp.net"),
        .Sender = J("1234567:7@s.whatsapp.net"),
        .IsFromMe = true,
        .RecipientAlt = J("8812345@lid")}},
      {"own broadcast-list message lists its recipients",
       Node{"message",
            {{"from", J("1700000000@broadcast")},
             {"participant", J("7654321:2@lid")},
             {"recipient", J("1234567@s.whatsapp.net")}},
            std::vector<Node>{participants}},
       true, own_broadcast},
      {"someone else's broadcast lists none",
       Node{"message", {{"from", J("1700000000@broadcast")}, {"participant", kPeer}}, std::vector<Node>{participants}},
       true,
       {.Chat = J("1700000000@broadcast"), .Sender = kPeer, .IsGroup = true}},
      {"newsletter",
       Node{"message", {{"from", J("120363@newsletter")}}, {}},
       true,
       {.Chat = J("120363@newsletter"), .Sender = J("120363@newsletter")}},
      {"bot answering in a chat named by meta",
       Node{"message",
            {{"from", J("1807055946647697@bot")}},
            std::vector<Node>{Node{"meta", {{"target_chat_jid", J("5511999:4@s.whatsapp.net")}}, {}}}},
       true,
       {.Chat = J("5511999@s.whatsapp.net"), .Sender = J("1807055946647697@bot")}},
  };
  // Fields that a row leaves out are compared as well, by their defaults. That is how the
  // LID-addressed group proves its participant_lid was ignored: SenderAlt has to be empty.
  for (const auto& c : cases) {
    auto got = ReceiptTestPeer::Source(*client, c.node, c.participant_required);
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(got->Chat, c.want.Chat) << c.name;
    EXPECT_EQ(got->Sender, c.want.Sender) << c.name;
    EXPECT_EQ(got->IsFromMe, c.want.IsFromMe) << c.name;
    EXPECT_EQ(got->IsGroup, c.want.IsGroup) << c.name;
    EXPECT_EQ(got->AddressingMode, c.want.AddressingMode) << c.name;
    EXPECT_EQ(got->SenderAlt, c.want.SenderAlt) << c.name;
    EXPECT_EQ(got->RecipientAlt, c.want.RecipientAlt) << c.name;
    EXPECT_EQ(got->BroadcastListOwner, c.want.BroadcastListOwner) << c.name;
    EXPECT_EQ(got->BroadcastRecipients, c.want.BroadcastRecipients) << c.name;
  }

  struct Bad {
    Node node;
    bool participant_required;
    // Left empty when only the failure matters and not its text.
    std::string error;
  };
  // The second node, a group without a participant, fails only because one is required here; the
  // same shape as a receipt is accepted further down.
  Bad bad[] = {
      {Node{"message", {{"id", "x"}}, {}}, true, "[didn't find required JID attribute 'from']"},
      {Node{"message", {{"from", kGroup}}, {}}, true, "[didn't find required JID attribute 'participant']"},
      {Node{"message", {{"from", kPeer}, {"sender_lid", "not a jid"}}, {}}, true, ""},
  };
  for (const auto& b : bad) {
    auto got = ReceiptTestPeer::Source(*client, b.node, b.participant_required);
    ASSERT_FALSE(got) << b.node.String();
    if (!b.error.empty()) {
      EXPECT_EQ(got.error().What(), b.error);
    }
  }
  // Receipts of a group may come without a participant: the grouped form.
  EXPECT_TRUE(ReceiptTestPeer::Source(*client, Node{"receipt", {{"from", kGroup}}, {}}, false));

  // Without an own address nothing can be told apart.
  auto unlinked = sqlstore::testutil::OpenLinked(dir.path / "other.db", kOwnJID);
  // The ID is cleared in a second database, so the fixture's own device keeps its address.
  unlinked.device->SetID(types::JID{});
  auto bare = Client::NewClient(unlinked.device, Options());
  auto none = ReceiptTestPeer::Source(*bare, Node{"receipt", {{"from", kPeer}}, {}}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "the store doesn't contain a device JID");
}

// One expected receipt event. An empty type stands for a plain delivery, and t is in seconds,
// converted by Unix before the comparison.
struct WantEvent {
  std::vector<std::string> ids;
  std::string type;
  types::JID sender;
  int64_t t;
};

TEST_F(ReceiptTest, EveryShapeGivesItsEventsAndIsAcked) {
  Connect();
  fakewa::ReceiptPusher pusher(session);
  const types::JID reader1 = J("5511777:1@s.whatsapp.net");
  const types::JID reader2 = J("8899@lid");
  struct Case {
    const char* name;
    Node stanza;
    std::vector<WantEvent> want;
    // Zero expects a plain ack. The rows with 487 are those where parseReceipt fails, which
    // HandleReceipt answers with NackParsingError and without any event.
    int ack_error = 0;
    // A piece of a log line to wait for; null skips the check.
    const char* log = nullptr;
  };
  // The extra list stands beside the one made from MoreIDs. parseReceipt reads a list only when it
  // is the sole child, so neither L2 nor L3 may show up.
  Node two_children = ReceiptStanza{.From = kPeer,
                                    .ID = "L1",
                                    .T = 50,
                                    .MoreIDs = {"L2"},
                                    .Extra = {Node{"list", {}, std::vector<Node>{Node{"item", {{"id", "L3"}}, {}}}}}}
                          .Build();
  // Built by hand to get an item without an id and a child with another tag, each placed before a
  // good item: the loop has to carry on past them and still reach C.
  Node odd_list{
      "receipt",
      {{"from", kPeer}, {"id", "A"}, {"t", "60"}},
      std::vector<Node>{Node{"list",
                             {},
                             std::vector<Node>{Node{"item", {{"id", "B"}}, {}}, Node{"item", {}, {}},
                                               Node{"other", {{"id", "X"}}, {}}, Node{"item", {{"id", "C"}}, {}}}}}};
  // In the grouped fan-out, X has two readers and Y one, giving three events. The "delivery" type
  // is expected as empty, because handleGroupedReceipt does not copy it. Y's id travels in
  // message_id instead of key. GR1 has no time of its own, which is fine as each reader brings
  // one. In GR2 the reader without a time is dropped, but the other still gets its event and the
  // stanza a plain ack.
  Case cases[] = {
      {"delivered", ReceiptStanza{.From = kPeer, .ID = "D1", .T = 100}.Build(), {{{"D1"}, "", kPeer, 100}}},
      {"read with recipient",
       ReceiptStanza{.From = kPeerLID, .ID = "R1", .Type = "read", .T = 101, .Recipient = J("1234567@s.whatsapp.net")}
           .Build(),
       {{{"R1"}, "read", kPeerLID, 101}}},
      {"played",
       ReceiptStanza{.From = kPeer, .ID = "P1", .Type = "played", .T = 102}.Build(),
       {{{"P1"}, "played", kPeer, 102}}},
      {"unknown type passes through",
       ReceiptStanza{.From = kPeer, .ID = "S1", .Type = "server-error", .T = 0}.Build(),
       {{{"S1"}, "server-error", kPeer, 0}}},
      {"list of items",
       ReceiptStanza{.From = kPeer, .ID = "M1", .Type = "read", .T = 103, .MoreIDs = {"M2", "M3"}}.Build(),
       {{{"M1", "M2", "M3"}, "read", kPeer, 103}}},
      {"list skips items without id and other tags", odd_list, {{{"A", "B", "C"}, "", kPeer, 60}}},
      {"a list among other children is not read", two_children, {{{"L1"}, "", kPeer, 50}}},
      {"group participant read",
       ReceiptStanza{.From = kGroup, .ID = "G1", .Type = "read", .T = 104, .Participant = reader1}.Build(),
       {{{"G1"}, "read", reader1, 104}}},
      {"grouped fan-out",
       fakewa::GroupedReceipt(kGroup, "GR1", std::nullopt,
                              {{.ID = "X", .Readers = {{reader1, 200, "read"}, {reader2, 201, "delivery"}}},
                               {.ID = "Y", .InMessageID = true, .Readers = {{reader2, 202, ""}}}}),
       {{{"X"}, "read", reader1, 200}, {{"X"}, "", reader2, 201}, {{"Y"}, "", reader2, 202}}},
      {"grouped reader without t is skipped",
       fakewa::GroupedReceipt(kGroup, "GR2", 300,
                              {{.ID = "Z", .Readers = {{reader1, std::nullopt, "read"}, {reader2, 301, "read"}}}}),
       {{{"Z"}, "read", reader2, 301}},
       0,
       "Failed to parse user node <user jid=\"5511777:1@s.whatsapp.net\""},
      {"grouped with a stray child",
       [&] {
         Node n = fakewa::GroupedReceipt(kGroup, "GR3", 310, {{.ID = "W", .Readers = {{reader1, 311, ""}}}});
         // Puts the stray node next to the user inside the first participants element, so the good
         // reader and the bad child meet in the same loop.
         n.Content.AsNodes()->front().Content.AsNodes()->push_back(Node{"device", {}, {}});
         return n;
       }(),
       {{{"W"}, "", reader1, 311}},
       0,
       "Unexpected node in grouped receipt participants: <device/>"},
      {"no t",
       ReceiptStanza{.From = kPeer, .ID = "E1"}.Build(),
       {},
       487,
       "Failed to parse receipt: failed to parse read receipt attrs: [didn't find required attribute 't']"},
      {"no id",
       Node{"receipt", {{"from", kPeer}, {"t", "5"}}, {}},
       {},
       487,
       "Failed to parse receipt: failed to parse read receipt attrs: [didn't find required attribute 'id']"},
      {"group without participant or participants",
       ReceiptStanza{.From = kGroup, .ID = "E3", .T = 5}.Build(),
       {},
       487,
       "Failed to parse receipt: missing <participants> element in grouped receipt"},
      {"bad from",
       Node{"receipt", {{"id", "E4"}, {"t", "5"}}, {}},
       {},
       487,
       "Failed to parse receipt: [didn't find required JID attribute 'from']"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Taken before the push, so events of earlier rows are not counted for this one.
    size_t from = events.Snapshot().size();
    ASSERT_TRUE(pusher.Push(c.stanza)) << c.name;
    // The marker bounds the wait, which lets rows that expect no event finish without a timeout.
    // The counter gives each row its own marker.
    auto got = EventsUntilMarker(from, "mark-" + std::to_string(n++));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      auto* r = got[i].As<events::Receipt>();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->MessageIDs, c.want[i].ids) << c.name;
      EXPECT_EQ(r->Type.Value, c.want[i].type) << c.name;
      EXPECT_EQ(r->Sender, c.want[i].sender) << c.name;
      EXPECT_EQ(r->Timestamp, Unix(c.want[i].t)) << c.name;
      // Runs only for rows with events, so the row without a "from" never gets here. The device is
      // stripped: from 5511999:3 the chat is 5511999.
      EXPECT_EQ(r->Chat, c.stanza.AttrGetter().JID("from").ToNonAD()) << c.name;
    }
    auto ack = pusher.WaitAck(c.stanza, c.ack_error);
    EXPECT_TRUE(ack) << c.name << ": " << ack.error().What();
    if (c.log) {
      EXPECT_TRUE(WaitLog(c.log)) << c.name;
    }
  }
  // Exactly one answer per receipt.
  for (const char* id : {"D1", "M1", "GR1", "E1"}) EXPECT_EQ(pusher.AckCount(id), 1u) << id;
  // The second receipt event is R1, the row that sets a recipient; parseReceipt stores it as
  // MessageSender.
  auto read = events.Wait<events::Receipt>(2);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->MessageSender, J("1234567@s.whatsapp.net"));
}

TEST_F(ReceiptTest, RetryReceiptIsHandedOnDispatchedAndAcked) {
  Connect();
  fakewa::ReceiptPusher pusher(session);
  // No message RT1 was ever sent, so the retry handler is bound to fail. The event and the ack are
  // expected all the same.
  Node retry = fakewa::RetryReceipt(kPeer, "RT1", 400, 1, 0x01020304);
  ASSERT_TRUE(pusher.Push(retry));
  auto r = events.Wait<events::Receipt>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, types::ReceiptTypeRetry);
  EXPECT_EQ(r->MessageIDs, std::vector<std::string>{"RT1"});
  EXPECT_EQ(r->Sender, kPeer);
  auto ack = pusher.WaitAck(retry);
  EXPECT_TRUE(ack) << ack.error().What();
  EXPECT_TRUE(
      WaitLog("Failed to handle retry receipt for 5511999@s.whatsapp.net/RT1 from 5511999:3@s.whatsapp.net: "
              "couldn't find message RT1"));
  // HandleReceipt takes no deferred ack for retries, because the retry handler acknowledges the
  // stanza itself. A second ack here would mean both paths had answered.
  EXPECT_EQ(pusher.AckCount("RT1"), 1u);
}

TEST_F(ReceiptTest, SynchronousAckIsWithheldWhenAHandlerFails) {
  Connect(/*synchronous_ack=*/true);
  fakewa::ReceiptPusher pusher(session);
  Node ok = ReceiptStanza{.From = kPeer, .ID = "OK1", .T = 1}.Build();
  ASSERT_TRUE(pusher.Push(ok));
  // Wait for this ack before changing handler_result, or OK1 might be handled under the failing
  // result.
  EXPECT_TRUE(pusher.WaitAck(ok));

  handler_result = false;
  Node failed = ReceiptStanza{.From = kPeer, .ID = "F1", .Type = "read", .T = 2}.Build();
  // The single reader's failed dispatch has to withhold the ack of the whole grouped stanza.
  Node grouped = fakewa::GroupedReceipt(kGroup, "F2", 2, {{.ID = "Q", .Readers = {{kPeer, 3, "read"}}}});
  ASSERT_TRUE(pusher.Push(failed));
  ASSERT_TRUE(pusher.Push(grouped));
  // Two lines are needed, one for F1 and one for F2. Waiting for both shows that each receipt was
  // handled to its end.
  EXPECT_TRUE(WaitLog("Not sending ack for node ctx_err=<nil> cancelled=true node_tag=receipt", 2));
  // A parse error is still answered: the stanza will never parse.
  Node broken = ReceiptStanza{.From = kPeer, .ID = "F3"}.Build();
  // Without a time the receipt fails to parse and goes straight to SendAck. handler_result is
  // still false but is never consulted.
  ASSERT_TRUE(pusher.Push(broken));
  EXPECT_TRUE(pusher.WaitAck(broken, 487));
  // Zero means something only at this point: both refusals are logged and the later F3 has already
  // been answered.
  EXPECT_EQ(pusher.AckCount("F1"), 0u);
  EXPECT_EQ(pusher.AckCount("F2"), 0u);
}

}  // namespace receipt_test
}  // namespace corvimbel::pushtest
