// The end-to-end message schema: goldens of what the library sends and receives, the
// conventions every record follows (presence, enums without a value 0, unlisted enum
// numbers, unknown fields, packed fields, oneofs, required fields) and the recursion
// limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_e2e/golden_util.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::e2etest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace e2e = WAWebProtobufsE2E;

// Sets the nine fields that kDocFields spells out in hex, so the two must be changed together. The
// caption is left unset, which lets one golden go without it and another add it.
void FillDocument(e2e::DocumentMessage& d) {
  d.set_url("https://mmg/x");
  d.set_mimetype("application/pdf");
  d.set_title("a.pdf");
  // A plain literal works for these bytes because none is zero; the setter would stop at the first
  // zero byte.
  d.set_filesha256("\x01\x02");
  // 300 needs two varint bytes: the low seven bits 0x2c with the continuation bit give ac, and the
  // remaining 2 follows, hence "28 ac02".
  d.set_filelength(300);
  d.set_mediakey("\xaa\xbb");
  d.set_filename("a.pdf");
  d.set_fileencsha256("\x03\x04");
  d.set_directpath("/v/t62/x");
}

// Fields 1, 2, 3, 4, 5, 7, 8, 9 and 10 of the DocumentMessage above.
constexpr const char* kDocFields =
    "0a0d 68747470733a2f2f6d6d672f78"
    "120f 6170706c69636174696f6e2f706466"
    "1a05 612e706466"
    "2202 0102"
    "28 ac02"
    "3a02 aabb"
    "4205 612e706466"
    "4a02 0304"
    "5208 2f762f7436322f78";

// Each row has a name, a built message, its exact bytes in hex and fragments of its text form.
// Spaces in the hex only set off keys, lengths and values. Fields come out by number, whatever
// order the setters run in.
TEST(E2E, Goldens) {
  CheckGoldens({
      {"empty message", Build<e2e::Message>([](e2e::Message&) {}), "", {}},
      {"text", Build<e2e::Message>([](e2e::Message& m) { m.set_conversation("Hi"); }), "0a02 4869", {}},
      {"document without caption",
       Build<e2e::Message>([](e2e::Message& m) { FillDocument(*m.mutable_documentmessage()); }),
       std::string("3a47") + kDocFields,
       {"7 {", "5: 300", "10: \"/v/t62/x\""}},
      {"document with caption",
       Build<e2e::Message>([](e2e::Message& m) {
         FillDocument(*m.mutable_documentmessage());
         // The caption adds 12 bytes: a two-byte key for field 20, one length byte and nine
         // letters. The length of the document record grows from 0x47 to 0x53 to match.
         m.mutable_documentmessage()->set_caption("Invoice 7");
       }),
       std::string("3a53") + kDocFields + "a201 09 496e766f6963652037",
       {"20 {"}},
      {"own-device copy of a text",
       Build<e2e::Message>([](e2e::Message& m) {
         // Field 31 needs the two-byte key fa01. The length 0f covers nine bytes for the address
         // and six for the inner message, which is a complete Message of its own.
         m.mutable_devicesentmessage()->set_destinationjid("123@lid");
         m.mutable_devicesentmessage()->mutable_message()->set_conversation("Hi");
       }),
       "fa01 0f 0a07 313233406c6964 1204 0a024869",
       {"31 {", "1: \"123@lid\"", "2 {"}},
      {"own-device copy carrying the context info",
       Build<e2e::Message>([](e2e::Message& m) {
         auto* dsm = m.mutable_devicesentmessage();
         dsm->set_destinationjid("123@lid");
         dsm->mutable_message()->set_conversation("Hi");
         // The explicit length is needed because the secret starts with a zero byte; as a bare
         // literal it would be taken as empty.
         dsm->mutable_message()->mutable_messagecontextinfo()->set_messagesecret(std::string("\x00\x01\x02\x03", 4));
         // The same secret is set again on the outer message. It shows up twice in the bytes, once
         // within the 0x18 bytes of the device-sent record and once after it.
         m.mutable_messagecontextinfo()->set_messagesecret(std::string("\x00\x01\x02\x03", 4));
       }),
       "fa01 18 0a07 313233406c6964 120d 0a024869 9a0206 1a0400010203"
       "9a0206 1a0400010203",
       {"35 {"}},
      {"app-state key request for keys 0102 and ab",
       Build<e2e::Message>([](e2e::Message& m) {
         auto* pm = m.mutable_protocolmessage();
         // Filling the request record does not set the type, so both are needed: 1007 is the type
         // and 420b opens the request in field 8.
         pm->set_type(e2e::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
         // Each add_keyids() call appends another element, and the elements are written in the
         // order of the calls, each with its own key and length.
         pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("\x01\x02");
         pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("\xab");
       }),
       "620f 1007 420b 0a04 0a020102 0a03 0a01ab",
       {"12 {", "2: 7", "8 {"}},
      {"placeholder resend request",
       Build<e2e::Message>([](e2e::Message& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
         auto* req = pm->mutable_peerdataoperationrequestmessage();
         req->set_peerdataoperationrequesttype(e2e::PLACEHOLDER_MESSAGE_RESEND);
         auto* key = req->add_placeholdermessageresendrequest()->mutable_messagekey();
         key->set_remotejid("491711234567@s.whatsapp.net");
         // False is the value an unset flag would read, yet it is written as 1000, because setting
         // a field makes it present whatever its value.
         key->set_fromme(false);
         key->set_id("3EB0ABCDEF");
       }),
       "6236 1010 820131 0804 2a2d 0a2b 0a1b 34393137313132333435363740732e77686174736170702e6e6574 1000"
       "1a0a 33454230414243444546",
       {"2: 16", "16 {", "1: 4", "5 {"}},
      {"fingerprint with packed device indexes",
       Build<e2e::AppStateSyncKeyFingerprint>([](e2e::AppStateSyncKeyFingerprint& f) {
         f.set_rawid(1);
         f.set_currentindex(2);
         // Both indexes share one key and one length, 1a02 0304. Unpacked they would be 1803 1804.
         f.add_deviceindexes(3);
         f.add_deviceindexes(4);
       }),
       "0801 1002 1a02 0304",
       {"1: 1", "2: 2"}},
      {"device list metadata with packed key indexes",
       Build<e2e::DeviceListMetadata>([](e2e::DeviceListMetadata& d) {
         for (uint32_t i : {1u, 2u, 3u}) d.add_senderkeyindexes(i);
         // The packed length counts bytes, not elements: the single value 300 gives 5202 ac02,
         // with a length of 2.
         d.add_recipientkeyindexes(300);
       }),
       "1a03 010203 5202 ac02",
       {"3: \"\\001\\002\\003\""}},
      {"sender key distribution",
       Build<e2e::Message>([](e2e::Message& m) {
         m.mutable_senderkeydistributionmessage()->set_groupid("1203@g.us");
         m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage("\x33");
       }),
       "120e 0a09 3132303340672e7573 1201 33",
       {"2 {"}},
      {"fixed 32-bit colours take four bytes",
       Build<e2e::AudioMessage>([](e2e::AudioMessage& a) { a.set_backgroundargb(1); }),
       "a501 01000000",
       {"20: 0x00000001"}},
      {"an empty message field is present",
       Build<e2e::ChatThemeSetting>([](e2e::ChatThemeSetting& t) { t.mutable_defaultwallpaper(); }),
       "5200",
       {"10: \"\""}},
      {"context info with packed experience ids and status attributions in order",
       Build<e2e::ContextInfo>([](e2e::ContextInfo& c) {
         // The entries keep the order in which they were added, MUSIC (3) before RESHARE (1);
         // nothing sorts them by number.
         c.add_statusattributions()->set_type(WAStatusAttributions::StatusAttribution::MUSIC);
         c.add_statusattributions()->set_type(WAStatusAttributions::StatusAttribution::RESHARE);
         c.add_experienceids(5);
         c.add_experienceids(6);
       }),
       "8a04 02 0803 8a04 02 0801 9205 02 0506",
       {"65 {", "82: \"\\005\\006\""}},
  });
}

TEST(E2E, PackedAndUnpackedFormsParseTheSame) {
  // The same three numbers as one packed run, as three single elements, and as one single element
  // followed by a packed run. A parser has to accept all of them and join them in order.
  for (std::string_view hex : {"1a03 010203", "1801 1802 1803", "1801 1a02 0203"}) {
    SCOPED_TRACE(hex);
    auto d = Parse<e2e::DeviceListMetadata>(Unhex(hex));
    ASSERT_TRUE(d);
    EXPECT_THAT(d->senderkeyindexes(), ElementsAre(1u, 2u, 3u));
    // Writing always uses the packed form, so a parsed message can come out with other bytes than
    // it came in with. Anything computed over the received bytes must use those and not a new
    // serialisation.
    EXPECT_EQ(Hex(Marshal(*d).value()), "1a03010203");
  }
  auto c = Parse<e2e::ContextInfo>(Unhex("9005 07 9005 08"));
  ASSERT_TRUE(c);
  EXPECT_THAT(c->experienceids(), ElementsAre(7u, 8u));
  EXPECT_EQ(Hex(Marshal(*c).value()), "9205020708");
  // Repeated scalars other than the four packed ones are written one by one but read
  // in either form.
  auto p = Parse<e2e::ProtocolMessage>(Unhex("b202 01 61 b202 01 62"));
  ASSERT_TRUE(p);
  EXPECT_THAT(p->additionalpromptids(), ElementsAre("a", "b"));
  EXPECT_TRUE(Parse<e2e::ContextInfo>("").value().experienceids().empty());
  EXPECT_EQ(Marshal(e2e::ContextInfo()).value(), "") << "an empty packed list writes nothing";
}

TEST(E2E, OneofKeepsTheMemberReadLast) {
  // Two members of one oneof, fields 10 and 11, both empty. The second replaces the first, and the
  // first is gone from the output as well.
  auto t = Parse<e2e::ChatThemeSetting>(Unhex("5200 5a00"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->wallpaper_case(), e2e::ChatThemeSetting::kSolidColor);
  EXPECT_FALSE(t->has_defaultwallpaper());
  EXPECT_EQ(Hex(Marshal(*t).value()), "5a00");
  // Setting a member clears the others.
  t->mutable_animatedwallpaper();
  EXPECT_FALSE(t->has_solidcolor());
  EXPECT_EQ(t->wallpaper_case(), e2e::ChatThemeSetting::kAnimatedWallpaper);
  // A oneof member declared before the group's other fields, with a lower number after.
  auto b = Parse<e2e::ButtonsResponseMessage>(Unhex("1201 78 0a01 79"));
  ASSERT_TRUE(b);
  // Field 2 is the oneof member and field 1 lies outside the group, so reading field 1 afterwards
  // does not clear it. The output puts them back in number order.
  EXPECT_EQ(b->response_case(), e2e::ButtonsResponseMessage::kSelectedDisplayText);
  EXPECT_EQ(Hex(Marshal(*b).value()),
            "0a0179"
            "120178");
}

// In proto2 an unset enum reads the value listed first, which need not be 0. Code that reads such
// a field without asking for presence sees a real value that nobody sent.
TEST(E2E, UnsetEnumsReadTheirFirstValue) {
  e2e::MessageContextInfo mci;
  EXPECT_FALSE(mci.has_messageaddonexpirytype());
  EXPECT_EQ(mci.messageaddonexpirytype(), e2e::MessageContextInfo::STATIC);
  EXPECT_EQ(EnumNumber(mci, "messageAddOnExpiryType"), 1);
  EXPECT_EQ(Marshal(mci).value(), "") << "an unset enum is not written";

  struct Case {
    // A reference, so the messages have to be locals declared before the table and alive for the
    // whole loop.
    const google::protobuf::Message& m;
    const char* field;
    int first;
  };
  const e2e::PeerDataOperationRequestMessage::GalaxyFlowAction galaxy;
  const e2e::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::HistorySyncChunkRetryResponse chunk;
  const e2e::InteractiveAnnotation annotation;
  const e2e::StatusQuotedMessage quoted;
  const e2e::ContextInfo::ForwardedNewsletterMessageInfo newsletter;
  const e2e::HighlyStructuredMessage::HSMLocalizableParameter::HSMDateTime::HSMDateTimeComponent component;
  const e2e::HydratedTemplateButton::HydratedURLButton url_button;
  const e2e::OrderMessage order;
  const e2e::ProtocolMessage protocol;
  const e2e::InvoiceMessage invoice;
  const Case cases[] = {
      {galaxy, "type", e2e::PeerDataOperationRequestMessage::GalaxyFlowAction::NOTIFY_LAUNCH},
      {chunk, "responseCode", 1},
      {annotation, "statusLinkType", e2e::InteractiveAnnotation::RASTERIZED_LINK_PREVIEW},
      {quoted, "type", e2e::StatusQuotedMessage::QUESTION_ANSWER},
      {newsletter, "contentType", e2e::ContextInfo::ForwardedNewsletterMessageInfo::UPDATE},
      {component, "dayOfWeek", 1},
      {component, "calendar", 1},
      {url_button, "webviewPresentation", 1},
      {order, "status", e2e::OrderMessage::INQUIRY},
      {order, "surface", e2e::OrderMessage::CATALOG},
      {protocol, "type", e2e::ProtocolMessage::REVOKE},
      {invoice, "attachmentType", e2e::InvoiceMessage::IMAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.GetDescriptor()->full_name() + "." + c.field);
    const auto* f = c.m.GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // Presence is what tells an unset field from one set to its first value. An unset
    // ProtocolMessage type reads REVOKE, so the number alone is no ground to act on.
    EXPECT_FALSE(HasEnum(c.m, f));
    EXPECT_EQ(EnumNumber(c.m, f), c.first);
    // value(0) is the entry listed first, not the entry numbered 0. This ties the expected number
    // to the order of the enum in the schema.
    EXPECT_EQ(f->enum_type()->value(0)->number(), c.first);
  }
}

TEST(E2E, UnlistedEnumNumbersSurvive) {
  // messageAddOnExpiryType 3, ProtocolMessage.type 12, ExtendedTextMessage previewType 2
  // and font 4: numbers the enums do not list.
  auto mci = Parse<e2e::MessageContextInfo>(Unhex("4803"));
  ASSERT_TRUE(mci);
  // The parser keeps an unlisted proto2 enum number among the unknown fields, where the generated
  // has_ accessor does not see it. HasEnum and EnumNumber find it all the same.
  EXPECT_TRUE(HasEnum(*mci, mci->GetDescriptor()->FindFieldByName("messageAddOnExpiryType")));
  EXPECT_EQ(EnumNumber(*mci, "messageAddOnExpiryType"), 3);
  EXPECT_EQ(Hex(Marshal(*mci).value()), "4803");

  auto pm = Parse<e2e::ProtocolMessage>(Unhex("100c"));
  ASSERT_TRUE(pm);
  EXPECT_EQ(EnumNumber(*pm, "type"), 12);
  // A number without a name is given as its decimal digits, so the result is never empty and may
  // not be a schema name.
  EXPECT_EQ(EnumName(e2e::ProtocolMessage::Type_descriptor(), 12), "12");
  EXPECT_EQ(Hex(Marshal(*pm).value()), "100c");

  auto text = Parse<e2e::ExtendedTextMessage>(Unhex("0a01 61 4804 5002"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(), "a");
  EXPECT_EQ(EnumNumber(*text, "previewType"), 2);
  EXPECT_EQ(EnumNumber(*text, "font"), 4);
  EXPECT_EQ(Hex(Marshal(*text).value()),
            "0a0161"
            "4804"
            "5002");

  // A listed value alongside: the unknown copy is written after the known fields.
  auto mixed = Parse<e2e::MessageContextInfo>(Unhex("4807 2801"));
  ASSERT_TRUE(mixed);
  // The input has the unlisted 7 in field 9 first and the known field 5 after it. Writing turns
  // them round, as the expected bytes below show.
  EXPECT_EQ(mixed->messageaddondurationinsecs(), 1u);
  EXPECT_EQ(EnumNumber(*mixed, "messageAddOnExpiryType"), 7);
  EXPECT_EQ(Hex(Marshal(*mixed).value()),
            "2801"
            "4807");

  const auto* expiry = e2e::MessageContextInfo::MessageAddonExpiryType_descriptor();
  EXPECT_EQ(EnumName(expiry, 2), "DEPENDENT_ON_PARENT");
  EXPECT_EQ(EnumName(expiry, 7), "7");
  EXPECT_EQ(EnumFromJSON(expiry, "\"STATIC\"").value(), 1);
  // A bare number is taken even when the enum does not list it, in line with the binary form,
  // while an unlisted name or a JSON value of another kind is an error.
  EXPECT_EQ(EnumFromJSON(expiry, "7").value(), 7);
  EXPECT_FALSE(EnumFromJSON(expiry, "\"NOPE\""));
  EXPECT_FALSE(EnumFromJSON(expiry, "[1]"));
}

TEST(E2E, UnknownFieldsSurviveAfterTheKnownOnes) {
  // Message 17 (varint), 20 (bytes) and 139 (fixed64) are not declared; ContextInfo 5
  // and InteractiveMessage 9 neither; SendPaymentMessage has no field 1.
  struct Case {
    // Held through the base class because the rows use different message types; Unmarshal and
    // Marshal work on that base.
    std::unique_ptr<google::protobuf::Message> m;
    const char* in;
    const char* out;
  };
  // In the first row the text arrives third and is written first; the unknown fields 17, 20 and
  // 139 follow in the order they arrived. Unmarshal fills these messages, so the table is not
  // const.
  Case cases[] = {
      {std::make_unique<e2e::Message>(), "8801 05 a201 02 6869 0a02 4869 d908 0102030405060708",
       "0a024869"
       "880105"
       "a201026869"
       "d9080102030405060708"},
      {std::make_unique<e2e::ContextInfo>(), "2a01 78 0a01 61",
       "0a0161"
       "2a0178"},
      {std::make_unique<e2e::SendPaymentMessage>(), "0a01 78", "0a0178"},
      {std::make_unique<e2e::InteractiveMessage>(), "4801 2a00",
       "2a00"
       "4801"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.m->GetDescriptor()->full_name());
    ASSERT_TRUE(Unmarshal(Unhex(c.in), c.m.get()));
    EXPECT_EQ(Hex(Marshal(*c.m).value()), c.out);
  }
  // Unknown fields travel inside the records that carry them.
  e2e::Message outer;
  // Field 37 wraps a record whose field 1 is a Message with the unknown field 17 ahead of its
  // text. Only the innermost order changes on writing, so the lengths 08 and 06 stay the same.
  ASSERT_TRUE(Unmarshal(Unhex("aa02 08 0a06 8801 05 0a01 61"), &outer));
  EXPECT_EQ(outer.viewoncemessage().message().conversation(), "a");
  EXPECT_EQ(Hex(Marshal(outer).value()), "aa02080a060a0161880105");
  outer.Clear();
  EXPECT_EQ(Marshal(outer).value(), "") << "Clear drops the kept unknown fields too";
}

TEST(E2E, KnownFieldWithAnotherWireTypeIsKeptAsUnknown) {
  // conversation (1) sent as a varint.
  auto m = Parse<e2e::Message>(Unhex("0805"));
  ASSERT_TRUE(m);
  // The key 08 is field 1 with wire type 0, but a text needs wire type 2. The parser does not
  // fail: it leaves the field unset and keeps the bytes.
  EXPECT_FALSE(m->has_conversation());
  EXPECT_EQ(Hex(Marshal(*m).value()), "0805");
}

TEST(E2E, MalformedInputFails) {
  // In order: a length of 5 with two bytes left, a key with no length, field number 0, a nested
  // record cut short, and the undefined wire type 7.
  for (std::string_view hex : {"0a05 4869", "0a", "00", "fa01 05 0a02", "0f"}) {
    SCOPED_TRACE(hex);
    e2e::Message m;
    // Filled beforehand, so that the last check shows Unmarshal has dropped the earlier content
    // even though the parse failed.
    m.set_conversation("stale");
    auto st = Unmarshal(Unhex(hex), &m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidWireFormat));
    EXPECT_FALSE(m.has_conversation()) << "nothing of a failed parse is relied upon";
  }
}

TEST(E2E, RequiredFieldsOfTheEndCard) {
  e2e::VideoEndCard card;
  card.set_username("u");
  card.set_caption("c");
  card.set_thumbnailimageurl("t");
  auto out = Marshal(card);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "proto: required field WAWebProtobufsE2E.VideoEndCard.profilePictureURL not set");
  // The error can also be recovered by type, which gives callers the field name without picking
  // the text apart. The null check must be fatal because the next line dereferences the pointer.
  ASSERT_NE(out.error().As<RequiredNotSet>(), nullptr);
  EXPECT_EQ(out.error().As<RequiredNotSet>()->field, "WAWebProtobufsE2E.VideoEndCard.profilePictureURL");

  // Deep in a Message: serialising and parsing both fail with the field's name.
  e2e::Message m;
  *m.mutable_extendedtextmessage()->add_endcardtiles() = card;
  // The card is two levels down, yet the whole message is refused: one incomplete record makes
  // everything around it incomplete.
  auto deep = Marshal(m);
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().What(), HasSubstr("VideoEndCard.profilePictureURL"));
  // extendedTextMessage {endCardTiles {username, caption, thumbnailImageURL}}
  auto parsed = Parse<e2e::Message>(Unhex("320c a202 09 0a0175 120163 1a0174"));
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().What(), HasSubstr("VideoEndCard.profilePictureURL not set"));
  // Complete, even with empty texts, it parses.
  auto whole = Parse<e2e::Message>(Unhex("320c a202 09 0a0175 1200 1a00 2200"));
  // Required means present, not filled: 1200, 1a00 and 2200 are fields of length zero and satisfy
  // the check.
  ASSERT_TRUE(whole) << whole.error().What();
  EXPECT_EQ(whole->extendedtextmessage().endcardtiles(0).profilepictureurl(), "");
}

// A Message whose viewOnceMessage wraps a Message, depth times, around a text.
std::string Nested(int depth) {
  // The innermost Message, with the text "Hi" in field 1. With a depth of 0 it is returned as it
  // is.
  std::string inner = Unhex("0a024869");
  // Puts a key and a varint length in front of a body. The bytes are built by hand, so no message
  // tree of that depth has to be created or serialised.
  auto wrap = [](std::string_view tag, const std::string& body) {
    std::string out(tag);
    size_t n = body.size();
    // Writes seven bits at a time, lowest first, with the top bit set while more follow. A body of
    // 130 bytes gives 82 01.
    while (n >= 0x80) {
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    return out + body;
  };
  // Works from the inside out. Each round adds two records, field 1 of the wrapper and then field
  // 37 of the Message around it, so the nesting is twice the depth.
  for (int i = 0; i < depth; i++) inner = wrap("\xaa\x02", wrap("\x0a", inner));
  return inner;
}

// The two depths lie on either side of protobuf's usual limit of 100 nested records. Going past it
// must come back as an ordinary wire format error; the last case, 2000 records deep, must fail as
// well and not exhaust the stack.
TEST(E2E, NestingPastTheRecursionLimitFailsCleanly) {
  auto ok = Parse<e2e::Message>(Nested(45));  // 90 nested records
  ASSERT_TRUE(ok) << ok.error().What();
  auto bad = Parse<e2e::Message>(Nested(60));  // 120 nested records
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidWireFormat));
  auto far = Parse<e2e::Message>(Nested(1000));
  ASSERT_FALSE(far);
}

TEST(E2E, PresenceOfOptionalFields) {
  e2e::Message m;
  m.set_conversation("");
  EXPECT_TRUE(m.has_conversation());
  EXPECT_EQ(Hex(Marshal(m).value()), "0a00") << "a field set to the empty text is written";
  e2e::ExtendedTextMessage t;
  t.set_title("");
  // Presence survives the round trip: the empty title is written with length zero and is still
  // reported as set after parsing.
  EXPECT_TRUE(Parse<e2e::ExtendedTextMessage>(Marshal(t).value()).value().has_title());
  e2e::Message empty;
  EXPECT_FALSE(empty.has_documentmessage());
  // The getter returns a shared default instance and leaves the field unset, so chained reads need
  // no check first. The mutable_ accessor, in contrast, creates the record and makes it present.
  EXPECT_FALSE(empty.documentmessage().has_url()) << "an unset message field reads as an empty message";
}

}  // namespace
}  // namespace corvimbel::proto
