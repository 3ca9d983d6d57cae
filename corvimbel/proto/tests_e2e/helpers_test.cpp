// The accessor views, media types and message builds over the end-to-end schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_e2e/golden_util.h"
#include "corvimbel/proto/waE2E/helpers.h"
#include "waAICommon/WAWebProtobufsAICommon.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::e2etest;
namespace e2e = WAWebProtobufsE2E;
using waE2E::Downloadable;
using waE2E::EncryptedSecret;

// Exercises the helpers that sit on top of the generated end-to-end messages: two views that read
// records of different types through one set of getters, the mapping from a record type to its
// media key label, enum parsing from JSON, and the message builders. The tests share no state, but
// within a view test one view is bound again and again, so each From call must fully replace the
// previous binding. The builder tests marshal their results and judge the bytes or the parsed-back
// message, using the hex helpers for readable failures.
TEST(Helpers, DownloadableAccessors) {
  e2e::HistorySyncNotification n;
  n.set_directpath("/v/h");
  n.set_mediakey("K");
  n.set_filesha256("P");
  n.set_fileencsha256("E");
  Downloadable d;
  ASSERT_TRUE(Downloadable::From(&n, &d));
  EXPECT_EQ(d.GetDirectPath(), "/v/h");
  EXPECT_EQ(d.GetMediaKey(), "K");
  EXPECT_EQ(d.GetFileSHA256(), "P");
  EXPECT_EQ(d.GetFileEncSHA256(), "E");
  EXPECT_EQ(waE2E::GetMediaType(*d.message()), "WhatsApp History Keys");

  // Unset fields and the absent record give empty values.
  e2e::DocumentMessage empty;
  // The view was bound to a record whose media key is "K", so an empty string here also proves
  // that nothing is left from that binding.
  ASSERT_TRUE(Downloadable::From(&empty, &d));
  EXPECT_EQ(d.GetMediaKey(), "");
  // Null counts as an absent record, not as an error: From reports success and the getters read as
  // empty. False is kept for a record type that does not fit.
  ASSERT_TRUE(Downloadable::From(nullptr, &d));
  EXPECT_EQ(d.GetMediaKey(), "");
  EXPECT_EQ(d.GetDirectPath(), "");
  // A view that never went through From must be readable too.
  EXPECT_EQ(Downloadable().GetFileEncSHA256(), "");

  // The app-state blob reference of the sync schema is read the same way.
  WAWebProtobufsServerSync::ExternalBlobReference blob;
  blob.set_directpath("/v/b");
  blob.set_fileencsha256("e");
  ASSERT_TRUE(Downloadable::From(&blob, &d));
  EXPECT_EQ(d.GetDirectPath(), "/v/b");
  EXPECT_EQ(d.GetFileEncSHA256(), "e");
  EXPECT_EQ(waE2E::GetMediaType(blob), "WhatsApp App State Keys");

  // A record without the four fields is refused.
  e2e::ExtendedTextMessage text;
  EXPECT_FALSE(Downloadable::From(&text, &d));
}

// One view is bound to a filled record, an unset one and null in turn. The order matters: the
// later empty results would prove less if "iv" and "ct" had not been visible through the same view
// first.
TEST(Helpers, EncryptedSecretAccessors) {
  e2e::MessageSecretMessage m;
  m.set_enciv("iv");
  m.set_encpayload("ct");
  EncryptedSecret s;
  ASSERT_TRUE(EncryptedSecret::From(&m, &s));
  EXPECT_EQ(s.GetEncIV(), "iv");
  EXPECT_EQ(s.GetEncPayload(), "ct");
  e2e::EncReactionMessage unset;
  ASSERT_TRUE(EncryptedSecret::From(&unset, &s));
  EXPECT_EQ(s.GetEncPayload(), "");
  ASSERT_TRUE(EncryptedSecret::From(nullptr, &s));
  EXPECT_EQ(s.GetEncIV(), "");
  e2e::DocumentMessage doc;
  // Downloadable accepts this same type, so each view applies its own test of which records fit.
  EXPECT_FALSE(EncryptedSecret::From(&doc, &s));
}

// The lookup takes the bare message name without its package and is case-sensitive, so
// "imagemessage" finds nothing. An unknown or empty name gives an empty label rather than an
// error, and callers must check for that.
TEST(Helpers, MediaTypeByShortSchemaName) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"ImageMessage", "WhatsApp Image Keys"},
      {"StickerMessage", "WhatsApp Image Keys"},
      {"StickerMetadata", "WhatsApp Image Keys"},
      {"AudioMessage", "WhatsApp Audio Keys"},
      {"VideoMessage", "WhatsApp Video Keys"},
      {"DocumentMessage", "WhatsApp Document Keys"},
      {"StickerPackMessage", "WhatsApp Sticker Pack Keys"},
      {"HistorySyncNotification", "WhatsApp History Keys"},
      {"ExternalBlobReference", "WhatsApp App State Keys"},
      {"MessageHistoryBundle", ""},
      {"imagemessage", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(waE2E::MediaTypeForSchemaName(c.name), c.type) << c.name;
  // The overload for messages must agree with the name table. Types without a label, whether
  // nested or top-level, give the empty string.
  EXPECT_EQ(waE2E::GetMediaType(e2e::StickerMessage()), "WhatsApp Image Keys");
  EXPECT_EQ(waE2E::GetMediaType(e2e::PaymentBackground::MediaData()), "");
  EXPECT_EQ(waE2E::GetMediaType(e2e::Message()), "");
}

TEST(Helpers, EnumFromJSON) {
  const auto* e = e2e::MessageContextInfo::MessageAddonExpiryType_descriptor();
  struct Case {
    const char* json;
    int number;         // when ok
    const char* error;  // empty when ok
  };
  const Case cases[] = {
      {"\"STATIC\"", 1, ""},
      {" \"DEPENDENT_ON_PARENT\" ", 2, ""},
      {"\"\\u0053TATIC\"", 1, ""},
      {"7", 7, ""},
      {"-3", -3, ""},
      {"0", 0, ""},
      {"\"NOPE\"", 0, "invalid value for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: NOPE"},
      {"\"7\"", 0, "invalid value for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: 7"},
      {"[1]", 0, "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: [1]"},
      {"1.5", 0, "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: 1.5"},
      {"01", 0, "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: 01"},
      {"4294967296", 0,
       "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: 4294967296"},
      {"true", 0, "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: true"},
      {"\"STATIC", 0, "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: \"STATIC"},
      {"", 0, "invalid input for enum WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto n = waE2E::UnmarshalEnumJSON(e, c.json);
    // An empty error text marks a success row. The number in a failing row is filler that is not
    // compared.
    if (*c.error) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().What(), c.error);
    } else {
      ASSERT_TRUE(n) << n.error().What();
      EXPECT_EQ(*n, c.number);
    }
  }
}

TEST(Helpers, TextAndDocumentBuilds) {
  auto text = waE2E::BuildTextMessage("Invoice 12 is due");
  // 0a is field 1 with a length-delimited value, and 11 is hex for 17, the length of the text.
  EXPECT_EQ(Hex(Marshal(text).value()), Hex("\x0a\x11"
                                            "Invoice 12 is due"));

  // The initialiser is positional and puts the hash of the encrypted file before the plain one.
  // Distinct strings make a swap of the two show up below.
  waE2E::UploadedFile up{"https://mmg/u", "/v/t62/d", "KEY", "ENC", "SHA", 1234};
  for (const char* caption : {"", "Your invoice"}) {
    SCOPED_TRACE(caption);
    auto m = waE2E::BuildDocumentMessage(up, "application/pdf", "inv.pdf", caption);
    auto bytes = Marshal(m).value();
    std::string raw = DecodeRaw(bytes);
    // Only field 7 at the top; inside, fields 1, 2, 3, 4, 5, 7, 8, 9, 10 and 20 only with
    // a caption.
    auto back = Parse<e2e::Message>(bytes).value();
    std::vector<int> top, inner;
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // ListFields reports only the fields that are present, ordered by number, so the result can be
    // compared with a plain ascending list.
    back.GetReflection()->ListFields(back, &fields);
    for (auto* f : fields) top.push_back(f->number());
    fields.clear();
    back.documentmessage().GetReflection()->ListFields(back.documentmessage(), &fields);
    for (auto* f : fields) inner.push_back(f->number());
    EXPECT_THAT(top, ::testing::ElementsAre(7));
    std::vector<int> want{1, 2, 3, 4, 5, 7, 8, 9, 10};
    // An empty caption must leave field 20 off the wire. As the highest number it belongs at the
    // end of the list.
    if (*caption) want.push_back(20);
    EXPECT_EQ(inner, want);
    const auto& d = back.documentmessage();
    EXPECT_EQ(d.url(), "https://mmg/u");
    EXPECT_EQ(d.directpath(), "/v/t62/d");
    EXPECT_EQ(d.mediakey(), "KEY");
    EXPECT_EQ(d.fileencsha256(), "ENC");
    EXPECT_EQ(d.filesha256(), "SHA");
    EXPECT_EQ(d.filelength(), 1234u);
    EXPECT_EQ(d.mimetype(), "application/pdf");
    EXPECT_EQ(d.filename(), "inv.pdf");
    // The file name is used twice, as the name and as the title.
    EXPECT_EQ(d.title(), "inv.pdf");
    // This also holds when the caption is unset, because the getter then returns an empty string.
    // The field list above is what tells unset from empty.
    EXPECT_EQ(d.caption(), caption);
    EXPECT_EQ(waE2E::GetMediaType(d), "WhatsApp Document Keys");
  }
}

TEST(Helpers, OwnDeviceCopy) {
  auto text = waE2E::BuildTextMessage("Hi");
  auto copy = waE2E::BuildOwnDeviceCopy(text, "123@lid");
  // fa01 is the tag of field 31 and 0f its length, 15 bytes: 9 for the destination (0a07 and seven
  // characters) and 6 for the wrapped message (1204 and the four bytes of "Hi" as a conversation).
  EXPECT_EQ(Hex(Marshal(copy).value()), "fa010f0a07313233406c696412040a024869");
  // Without context info in the source, the copy must not gain an empty one.
  EXPECT_FALSE(copy.has_messagecontextinfo());

  text.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x07'));
  text.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid("p");
  copy = waE2E::BuildOwnDeviceCopy(text, "123@lid");
  // The context info has to be present on the outer message, beside the device-sent wrapper, with
  // both the secret and the bot metadata carried over.
  ASSERT_TRUE(copy.has_messagecontextinfo());
  EXPECT_EQ(copy.messagecontextinfo().messagesecret(), std::string(32, '\x07'));
  EXPECT_EQ(copy.messagecontextinfo().botmetadata().personaid(), "p");
  EXPECT_EQ(copy.devicesentmessage().destinationjid(), "123@lid");
  EXPECT_EQ(copy.devicesentmessage().message().conversation(), "Hi");
  EXPECT_FALSE(copy.devicesentmessage().has_phash());
}

}  // namespace
}  // namespace corvimbel::proto
