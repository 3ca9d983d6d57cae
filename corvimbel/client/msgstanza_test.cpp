// The message stanza's helpers, the plaintext padding, the acknowledgement and receipt
// nodes, the recent-message ring and the reporting token.
#include <gtest/gtest.h>

#include <functional>

#include "corvimbel/client/ack.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/reportingtoken.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "corvimbel/types/botmap.h"
#include "testing/clienttest/message_testpeer.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {
namespace {

using binary::Node;
using WAWebProtobufsE2E::Message;

types::JID J(const char* s) { return *types::ParseJID(s); }

// One table row: build fills an empty message, and the four strings after it are what the four
// helpers must return. The type column is never empty; "" in the others means nothing to report.
struct StanzaCase {
  const char* name;
  std::function<void(Message&)> build;
  const char* type;
  const char* mediatype;
  const char* edit;
  const char* button;
};

// Runs all four helpers on the same message, so a row also shows how their answers combine: a list
// is "media" with "list" as both mediatype and button, while a buttons message stays "text". The
// caption, view-once and edited wrappers expect the answer for the inner message; a view-once
// wrapper with nothing inside falls back to "text".
TEST(MessageStanza, HelpersReadTheMessage) {
  const StanzaCase cases[] = {
      {"text", [](Message& m) { m.set_conversation("hi"); }, "text", "", "", ""},
      {"document", [](Message& m) { m.mutable_documentmessage()->set_mimetype("application/pdf"); }, "media",
       "document", "", ""},
      {"document with caption",
       [](Message& m) { m.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage(); },
       "media", "document", "", ""},
      {"ptt", [](Message& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", "", ""},
      {"audio", [](Message& m) { m.mutable_audiomessage(); }, "media", "audio", "", ""},
      {"gif", [](Message& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", "", ""},
      {"video", [](Message& m) { m.mutable_videomessage(); }, "media", "video", "", ""},
      {"url with empty title", [](Message& m) { m.mutable_extendedtextmessage()->set_title(""); }, "media", "url", "",
       ""},
      {"extended text without title", [](Message& m) { m.mutable_extendedtextmessage()->set_text("x"); }, "text", "",
       "", ""},
      {"view-once image", [](Message& m) { m.mutable_viewoncemessage()->mutable_message()->mutable_imagemessage(); },
       "media", "image", "", ""},
      {"view-once without inner message", [](Message& m) { m.mutable_viewoncemessage(); }, "text", "", "", ""},
      {"own revoke",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
         p->mutable_key()->set_fromme(true);
       },
       "text", "", "7", ""},
      {"admin revoke",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
         p->mutable_key()->set_fromme(false);
       },
       "text", "", "8", ""},
      {"edit",
       [](Message& m) {
         auto* p = m.mutable_protocolmessage();
         p->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
         p->mutable_key();
         p->mutable_editedmessage()->set_conversation("new");
       },
       "text", "", "1", ""},
      {"edited wrapper of a revoke",
       [](Message& m) {
         // Expecting "7" here, as for the bare revoke, means the edit helper must look through the
         // edited-message wrapper before it judges the protocol message.
         auto* p = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
         p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
         p->mutable_key()->set_fromme(true);
       },
       "text", "", "7", ""},
      {"reaction removed", [](Message& m) { m.mutable_reactionmessage(); }, "reaction", "", "7", ""},
      {"reaction", [](Message& m) { m.mutable_reactionmessage()->set_text("👍"); }, "reaction", "", "", ""},
      {"poll creation", [](Message& m) { m.mutable_pollcreationmessage(); }, "poll", "", "", ""},
      {"poll vote", [](Message& m) { m.mutable_pollupdatemessage(); }, "poll", "", "", ""},
      {"pin", [](Message& m) { m.mutable_pininchatmessage(); }, "text", "", "2", ""},
      {"undo keep from me",
       [](Message& m) {
         auto* k = m.mutable_keepinchatmessage();
         k->mutable_key()->set_fromme(true);
         k->set_keeptype(WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL);
       },
       "text", "", "7", ""},
      {"list", [](Message& m) { m.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT); },
       "media", "list", "", "list"},
      {"buttons", [](Message& m) { m.mutable_buttonsmessage(); }, "text", "", "", "buttons"},
      {"interactive response", [](Message& m) { m.mutable_interactiveresponsemessage(); }, "media",
       "native_flow_response", "", "interactive_response"},
  };
  for (const auto& c : cases) {
    Message m;
    c.build(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type) << c.name;
    EXPECT_EQ(getMediaTypeFromMessage(m), c.mediatype) << c.name;
    EXPECT_EQ(getEditAttribute(m), c.edit) << c.name;
    EXPECT_EQ(getButtonTypeFromMessage(m), c.button) << c.name;
  }
}

TEST(MessageStanza, ButtonAttributesNameTheListType) {
  Message m;
  EXPECT_TRUE(getButtonAttributes(m).empty());
  m.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT);
  EXPECT_EQ(getButtonAttributes(m), (binary::Attrs{{"v", "2"}, {"type", "single_select"}}));
  m.mutable_listmessage()->clear_listtype();
  EXPECT_EQ(getButtonAttributes(m).at("type").Text(), "unknown");
  // The list message from above is still set, so the empty result shows that a template message
  // takes precedence when both are present.
  m.mutable_templatemessage();
  EXPECT_TRUE(getButtonAttributes(m).empty());
}

TEST(MessageStanza, ContentChildrenComeInTheirOrder) {
  Message m;
  m.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::PRODUCT_LIST);
  Node base{"participants", {}, {}};
  Node identity{"device-identity", {}, binary::Bytes{1}};
  Node bot{"bot", {}, {}};
  Node meta{"meta", binary::Attrs{{"x", "1"}}, {}};
  std::vector<Node> extra{Node{"extra1", {}, {}}, Node{"extra2", {}, {}}};
  // The attributes say "poll" although the message is a list: the poll meta node follows from the
  // "type" attribute, the "biz" child from the message's button type, and mixing them makes both
  // appear in one result.
  auto content = getMessageContent(base, m, binary::Attrs{{"type", "poll"}}, identity, bot, meta, extra);
  std::vector<std::string> tags;
  tags.reserve(content.size());
  for (const auto& n : content) tags.push_back(n.Tag);
  // "meta" occurs twice: index 2 is generated for the poll and precedes the bot node, index 4 is
  // the caller's with x = 1. The extra nodes keep their given order and "biz" comes last.
  EXPECT_EQ(tags, (std::vector<std::string>{"participants", "device-identity", "meta", "bot", "meta", "extra1",
                                            "extra2", "biz"}));
  EXPECT_EQ(content[2].Attrs.at("polltype").Text(), "creation");
  ASSERT_EQ(content.back().GetChildren().size(), 1u);
  EXPECT_EQ(content.back().GetChildren()[0].Tag, "list");
  EXPECT_EQ(content.back().GetChildren()[0].Attrs.at("type").Text(), "product_list");

  Message vote;
  vote.mutable_pollupdatemessage();
  auto plain =
      getMessageContent(base, vote, binary::Attrs{{"type", "poll"}}, std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].Attrs.at("polltype").Text(), "vote");
  // The same vote under type "text" yields the base alone: the attribute, not the message, decides
  // whether the poll meta node is made.
  EXPECT_EQ(getMessageContent(base, vote, binary::Attrs{{"type", "text"}}, std::nullopt, std::nullopt, std::nullopt, {})
                .size(),
            1u);
}

TEST(MessageStanza, MarshalGivesTheOwnDeviceCopyOnlyForPeople) {
  Message m;
  m.set_conversation("invoice");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  auto user = marshalMessage(J("123@lid"), &m);
  ASSERT_TRUE(user) << user.error().What();
  Message back;
  ASSERT_TRUE(back.ParseFromString(user->Plaintext));
  EXPECT_EQ(back.conversation(), "invoice");
  Message own;
  ASSERT_TRUE(own.ParseFromString(user->OwnDevicePlaintext));
  EXPECT_EQ(own.devicesentmessage().destinationjid(), "123@lid");
  EXPECT_EQ(own.devicesentmessage().message().conversation(), "invoice");
  EXPECT_EQ(own.messagecontextinfo().messagesecret(), std::string(32, 's'));

  for (const char* to : {"123-456@g.us", "1@newsletter"}) {
    auto r = marshalMessage(J(to), &m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Plaintext.empty()) << to;
    EXPECT_TRUE(r->OwnDevicePlaintext.empty()) << to;
  }
  // A null message is valid input for a newsletter: the call succeeds, and the empty plaintext is
  // a result, not an error.
  auto revoke = marshalMessage(J("1@newsletter"), nullptr);
  ASSERT_TRUE(revoke);
  EXPECT_TRUE(revoke->Plaintext.empty());
}

TEST(MessagePadding, EveryPadEndsInNBytesOfN) {
  // Covers every value of the random byte. Only its low four bits count: r = 0x13 gives n = 3 and
  // a size of 10, while r = 0x20 has low bits 0 and gives n = 15 and a size of 22.
  for (int r = 0; r < 256; r++) {
    std::string padded = padMessage("payload", static_cast<uint8_t>(r));
    uint8_t n = static_cast<uint8_t>(padded.back());
    // With n = 0 nothing would be appended, and the receiver would read the last payload byte as
    // the pad length.
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 15);
    ASSERT_EQ(padded.size(), 7u + n);
    EXPECT_EQ(padded.substr(7), std::string(n, char(n)));
    auto back = unpadMessage(padded, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "payload");
  }
  // The secure random form draws a fresh length each time.
  std::set<size_t> sizes;
  // One byte of text plus 1 to 15 of padding gives sizes 2 to 16. Asking for more than five
  // different sizes in 200 draws is far below the 15 possible, so chance does not fail the test in
  // practice.
  for (int i = 0; i < 200; i++) sizes.insert(padMessage("x").size());
  EXPECT_GT(sizes.size(), 5u);
  EXPECT_LE(*sizes.rbegin(), 16u);
  EXPECT_GE(*sizes.begin(), 2u);
}

TEST(MessagePadding, UnpaddingRefusesOthers) {
  struct Case {
    std::string in;
    int version;
    // Unset when an error is expected. An empty string could not say that, since an empty
    // version-3 plaintext unpads to "" successfully.
    std::optional<std::string> out;
    const char* err;
  };
  // The explicit length 4 in the second row keeps the trailing zero byte, which a plain literal
  // would lose; it asks for nothing to be removed, so the text comes back with the zero included.
  // The third row is 4 bytes long but claims 5 of padding, and the fourth is 1 byte claiming 2, so
  // both are refused.
  const Case cases[] = {
      {"abc\x03\x03\x03", 2, "abc", ""},
      {std::string("abc\0", 4), 2, std::string("abc\0", 4), ""},
      {"ab\x05\x05", 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"\x02", 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"", 2, std::nullopt, "plaintext is empty"},
      {"ab\x05\x05", 3, "ab\x05\x05", ""},
      {"", 3, "", ""},
  };
  for (const auto& c : cases) {
    auto r = unpadMessage(c.in, c.version);
    if (c.out) {
      ASSERT_TRUE(r) << base::Quote(c.in);
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << base::Quote(c.in);
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

// ---- acknowledgements and receipts ----

TEST(Acknowledgement, FollowsTheAttributeTable) {
  types::JID bot;
  types::JID bot_phone;
  // Takes whichever pair the bot table yields first, as the test needs no particular bot. An empty
  // table leaves the address zero, which the assertion below reports.
  for (const auto& [b, p] : types::BotPhoneJIDs()) {
    bot = b;
    bot_phone = p;
    break;
  }
  ASSERT_FALSE(bot.IsZero());
  Node msg{"message",
           binary::Attrs{{"id", "M1"},
                         {"from", J("1@s.whatsapp.net")},
                         {"type", "text"},
                         {"participant", J("2@s.whatsapp.net")},
                         {"recipient", bot}},
           {}};
  // Error 0 writes no "error" attribute. For a message the tag becomes "class", "from" becomes
  // "to", "type" is dropped, and a bot recipient found in the table is replaced by its phone
  // address.
  Node ack = buildAckNode(msg, 0);
  EXPECT_EQ(ack.Tag, "ack");
  EXPECT_EQ(ack.Attrs, (binary::Attrs{{"class", "message"},
                                      {"id", "M1"},
                                      {"to", J("1@s.whatsapp.net")},
                                      {"participant", J("2@s.whatsapp.net")},
                                      {"recipient", bot_phone}}));
  EXPECT_TRUE(ack.Content.IsAbsent());
  // The JID stays a JID.
  ASSERT_NE(ack.Attrs.at("to").AsJID(), nullptr);

  // A bot address the table does not know passes through as it is. This stanza has no "from", so
  // no "to" is expected, and the nonzero 487 becomes an integer attribute.
  types::JID unknown_bot = types::NewJID("999", types::BotServer);
  Node to_unknown{"message", binary::Attrs{{"id", "M2"}, {"recipient", unknown_bot}}, {}};
  EXPECT_EQ(buildAckNode(to_unknown, 487).Attrs,
            (binary::Attrs{{"class", "message"}, {"id", "M2"}, {"recipient", unknown_bot}, {"error", 487}}));

  // Unlike a message, a notification keeps its "type", and the same bot recipient is not
  // translated. A "from" given as plain text is expected back as text.
  Node notif{"notification",
             binary::Attrs{{"id", "N"}, {"from", "s.whatsapp.net"}, {"type", "encrypt"}, {"recipient", bot}},
             {}};
  EXPECT_EQ(
      buildAckNode(notif, 0).Attrs,
      (binary::Attrs{
          {"class", "notification"}, {"id", "N"}, {"to", "s.whatsapp.net"}, {"type", "encrypt"}, {"recipient", bot}}));
}

TEST(Acknowledgement, ReceiptsNameTheirType) {
  Node stanza{"message", binary::Attrs{{"id", "M"}, {"from", J("1@s.whatsapp.net")}, {"participant", J("3@lid")}}, {}};
  // Neither from me nor given a type, so the receipt is "inactive". The changes below turn it into
  // "sender" for an own message, and then "peer_msg" overrides that.
  types::MessageInfo other;
  other.ID = "M";
  EXPECT_EQ(
      buildMessageReceiptNode(other, stanza).Attrs,
      (binary::Attrs{{"id", "M"}, {"to", J("1@s.whatsapp.net")}, {"participant", J("3@lid")}, {"type", "inactive"}}));
  types::MessageInfo own = other;
  own.IsFromMe = true;
  EXPECT_EQ(buildMessageReceiptNode(own, stanza).Attrs.at("type").Text(), "sender");
  own.Type = "peer_msg";
  EXPECT_EQ(buildMessageReceiptNode(own, stanza).Attrs.at("type").Text(), "peer_msg");

  Node pr = buildProtocolReceiptNode("P1", types::ReceiptTypeHistorySync, J("1234567.1:5@s.whatsapp.net"));
  EXPECT_EQ(pr.Tag, "receipt");
  EXPECT_EQ(pr.Attrs, (binary::Attrs{{"id", "P1"}, {"type", "hist_sync"}, {"to", J("1234567@s.whatsapp.net")}}));
}

// ---- the ring ----

class RingTest : public ::testing::Test {
 protected:
  // Keep the order of these members: each is built from the one before, and they are destroyed in
  // reverse, so the client goes before the linked store and the store before the directory holding
  // its database file.
  sqlstore::testutil::TempDir dir;
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "s.db", "1234567:5@s.whatsapp.net");
  std::unique_ptr<Client> client = Client::NewClient(linked.device);
  MessageTestPeer peer{*client};

  static std::shared_ptr<const Message> Text(std::string t) {
    auto m = std::make_shared<Message>();
    m->set_conversation(std::move(t));
    return m;
  }
};

// The ids run from id0 to id256. With 256 slots, recording id256 reuses the slot of id0 and drops
// its key, so the count stays at 256.
TEST_F(RingTest, The257thRecordingEvictsTheFirst) {
  types::JID to = J("9@lid");
  for (int i = 0; i < 257; i++) ASSERT_TRUE(peer.addRecentMessage(to, "id" + std::to_string(i), Text("m")));
  EXPECT_TRUE(peer.getRecentMessage(to, "id0").IsEmpty());
  for (int i = 1; i < 257; i++) EXPECT_FALSE(peer.getRecentMessage(to, "id" + std::to_string(i)).IsEmpty()) << i;
  EXPECT_EQ(peer.recentCount(), 256u);
  // Lookups compare the whole address: the phone-number form of the account is another key.
  EXPECT_TRUE(peer.getRecentMessage(J("9@s.whatsapp.net"), "id5").IsEmpty());
}

TEST_F(RingTest, RecordingAKeyAgainKeepsTheLaterMessage) {
  types::JID to = J("9@lid");
  ASSERT_TRUE(peer.addRecentMessage(to, "same", Text("first")));
  ASSERT_TRUE(peer.addRecentMessage(to, "same", Text("second")));
  EXPECT_EQ(peer.getRecentMessage(to, "same").wa->conversation(), "second");
  // Counting from slot 0, "first" is in slot 0 and "second" in slot 1; f0 to f253 fill slots 2 to
  // 255, and f254 returns to slot 0. Reusing that slot drops the key, although the later message
  // was recorded in slot 1.
  for (int i = 0; i < 255; i++) ASSERT_TRUE(peer.addRecentMessage(to, "f" + std::to_string(i), Text("m")));
  // The earlier recording's slot came round again and took the key with it.
  EXPECT_TRUE(peer.getRecentMessage(to, "same").IsEmpty());
}

// ---- reporting tokens ----

std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. Values below 0x80, zero included, skip the loop and take one byte.
  while (v >= 0x80) {
    out.push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
  return out;
}
std::string LenField(int number, const std::string& value) {
  // The tag is the field number shifted left by three with wire type 2 (length-delimited) in the
  // low bits: field 1 holding "t" gives 0x0A 0x01 0x74.
  return Varint(uint64_t(number) << 3 | 2) + Varint(value.size()) + value;
}

TEST(ReportingToken, TheTableHasItsShape) {
  const auto& fields = reportingFields();
  EXPECT_EQ(fields.size(), 27u);
  // A std::function rather than auto, because the lambda calls itself through the captured
  // reference. The pair holds, over all levels, the fields and those flagged as messages.
  std::function<std::pair<int, int>(const std::vector<reportingField>&)> count = [&](const auto& list) {
    std::pair<int, int> n{0, 0};
    for (const auto& f : list) {
      n.first++;
      n.second += f.IsMessage ? 1 : 0;
      auto sub = count(f.Subfields);
      n.first += sub.first;
      n.second += sub.second;
    }
    return n;
  };
  EXPECT_EQ(count(fields), (std::pair<int, int>{152, 11}));
}

TEST(ReportingToken, ContentKeepsTheListedFieldsInOrder) {
  Message text;
  text.set_conversation("hello");
  std::string pt = text.SerializeAsString();
  EXPECT_EQ(getReportingToken(pt), "\x0a\x05hello");

  Message doc;
  auto* d = doc.mutable_documentmessage();
  d->set_url("https://x");
  d->set_mimetype("application/pdf");
  d->set_mediakey("KEY");
  d->set_filename("a.pdf");
  // Of the four document fields set, only 2 and 7 survive. The outer length must be that of the
  // filtered content, 17 + 5 = 22 bytes, not the length on the wire.
  std::string inner = LenField(2, "application/pdf") + LenField(7, "KEY");
  EXPECT_EQ(getReportingToken(doc.SerializeAsString()), LenField(7, inner));

  Message bare;
  bare.mutable_documentmessage()->set_url("https://x");
  // When no listed field is left inside, the document field itself disappears too, instead of
  // staying as an empty field 7.
  EXPECT_EQ(getReportingToken(bare.SerializeAsString()), "");

  // Out of order on the wire, in order in the content; an unlisted field is dropped.
  std::string wire = LenField(7, LenField(2, "m")) + LenField(99, "zz") + LenField(1, "t");
  EXPECT_EQ(getReportingToken(wire), LenField(1, "t") + LenField(7, LenField(2, "m")));
  // A value that runs past the end stops the walk with what was collected.
  EXPECT_EQ(getReportingToken(LenField(1, "t") + "\x0a\x50"
                                                 "ab"),
            LenField(1, "t"));
  // A group wire type empties the level.
  EXPECT_EQ(getReportingToken(LenField(1, "t") + "\x0b"), "");
}

TEST_F(RingTest, ReportingElementCarriesVersionTwoAndSixteenBytes) {
  Message m;
  m.set_conversation("hello");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 'k'));
  Node n = peer.getMessageReportingToken(m.SerializeAsString(), m, "ID1", J("1@s.whatsapp.net"), J("2@s.whatsapp.net"));
  EXPECT_EQ(n.Tag, "reporting");
  EXPECT_TRUE(n.Attrs.empty());
  ASSERT_EQ(n.GetChildren().size(), 1u);
  const Node& t = n.GetChildren()[0];
  EXPECT_EQ(t.Tag, "reporting_token");
  EXPECT_EQ(t.Attrs, (binary::Attrs{{"v", "2"}}));
  ASSERT_NE(t.Content.AsBytes(), nullptr);
  // Only the length of the token is pinned here, not its bytes.
  EXPECT_EQ(t.Content.AsBytes()->size(), 16u);
}

}  // namespace
}  // namespace corvimbel
