// The stored web message record and its companions: goldens, the required fields at
// any depth, unnamed fields and enum numbers that do not follow declaration order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_e2e/golden_util.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::e2etest;
using ::testing::HasSubstr;
namespace web = WAWebProtobufsWeb;

// Pins the wire form of the stored web records. Goldens go through CheckGoldens, which compares
// exact bytes in both directions and asks protoc for a second reading; the other tests feed small
// hand-written byte strings to Unmarshal or Marshal and look at the outcome. They cover required
// fields, fields the schema does not name, and enum numbers, and each test stands alone.
TEST(Web, Goldens) {
  CheckGoldens({
      {"stored text message",
       Build<web::WebMessageInfo>([](web::WebMessageInfo& w) {
         // The key takes 23 bytes, hence 0a17: 18 for the 16-character JID with its tag and
         // length, 2 for the flag and 3 for the id. The timestamp 1700000000 becomes the five-byte
         // varint 80e2cfaa06.
         w.mutable_key()->set_remotejid("1@s.whatsapp.net");
         w.mutable_key()->set_fromme(true);
         w.mutable_key()->set_id("X");
         w.mutable_message()->set_conversation("Hi");
         w.set_messagetimestamp(1700000000);
       }),
       "0a17 0a10 3140732e77686174736170702e6e6574 1001 1a0158"
       "1204 0a024869"
       "18 80e2cfaa06",
       {"1 {", "2 {", "3: 1700000000"}},
      {"key alone", Build<web::WebMessageInfo>([](web::WebMessageInfo& w) { w.mutable_key(); }), "0a00", {"1: \"\""}},
      {"status announcement",
       Build<web::StatusPSA>([](web::StatusPSA& s) {
         // Field numbers above 15 need a two-byte tag: 44 * 8 = 352 is written as e002, and 45 * 8
         // = 360 as e802.
         s.set_campaignid(7);
         s.set_campaignexpirationtimestamp(8);
       }),
       "e002 07 e802 08",
       {"44: 7", "45: 8"}},
      {"citation with empty texts",
       Build<web::Citation>([](web::Citation& c) {
         // Setting a field to an empty string still marks it present, so each one is written as a
         // tag and a zero length. Leaving one out would change the bytes.
         c.set_title("");
         c.set_subtitle("");
         c.set_cmsid("");
         c.set_imageurl("");
       }),
       "0a00 1200 1a00 2200",
       {"4: \"\""}},
  });
}

TEST(Web, RecordWithOnlyTheKey) {
  // The key is two bytes long and holds only field 2, the fromMe flag. A key needs no JID or id to
  // satisfy the record.
  auto w = Parse<web::WebMessageInfo>(Unhex("0a02 1001"));
  ASSERT_TRUE(w) << w.error().What();
  EXPECT_TRUE(w->key().fromme());
  EXPECT_FALSE(w->has_message());
  EXPECT_FALSE(w->has_messagetimestamp());
  EXPECT_EQ(w->userreceipt_size(), 0);
  EXPECT_EQ(w->reactions_size(), 0);
}

// The error must name the missing field by its full schema name, both in its text and in the typed
// RequiredNotSet error. In the nested row, 2a02 1801 is a list entry holding only a timestamp, and
// the name reported is that of the inner record's field, not of the outer message.
TEST(Web, MissingRequiredFieldsFailWithTheirNames) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> m;
    const char* hex;
    const char* field;
  };
  Case cases[] = {
      {std::make_unique<web::WebMessageInfo>(), "18 01", "WAWebProtobufsWeb.WebMessageInfo.key"},
      // notifyMessages holding a record without its key: the whole parse fails.
      {std::make_unique<web::WebNotificationsInfo>(), "1001 2a02 1801", "WAWebProtobufsWeb.WebMessageInfo.key"},
      {std::make_unique<web::StatusPSA>(), "e802 08", "WAWebProtobufsWeb.StatusPSA.campaignID"},
      {std::make_unique<web::Citation>(), "0a00 1200 1a00", "WAWebProtobufsWeb.Citation.imageURL"},
      {std::make_unique<web::UserReceipt>(), "", "WAWebProtobufsWeb.UserReceipt.userJID"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.m->GetDescriptor()->full_name());
    auto st = Unmarshal(Unhex(c.hex), c.m.get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), std::string("proto: required field ") + c.field + " not set");
    // As gives null when the error is of another type, so this check has to come before the
    // dereference.
    ASSERT_NE(st.error().As<RequiredNotSet>(), nullptr);
    EXPECT_EQ(st.error().As<RequiredNotSet>()->field, c.field);
  }
  web::WebMessageInfo w;
  // Writing enforces the same rule as reading: a timestamp alone does not make a record.
  w.set_messagetimestamp(1);
  auto out = Marshal(w);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().What(), HasSubstr("WAWebProtobufsWeb.WebMessageInfo.key not set"));
  web::WebNotificationsInfo n;
  // Calling mutable_key is enough to make the key present, even though it stays empty.
  n.add_notifymessages()->mutable_key();
  EXPECT_TRUE(Marshal(n));
  // One entry without a key fails the whole message, although the first entry is complete.
  n.add_notifymessages();
  EXPECT_FALSE(Marshal(n));
}

// Fields without a declaration are kept through a round trip but written after the declared ones.
// For StatusPSA the input 0801 e00205 therefore comes back as e00205 0801.
TEST(Web, UnnamedFieldsSurvive) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> m;
    const char* in;
    const char* out;
  };
  Case cases[] = {
      {std::make_unique<web::StatusPSA>(), "0801 e002 05",
       "e00205"
       "0801"},
      {std::make_unique<web::WebNotificationsInfo>(), "0801 1002",
       "1002"
       "0801"},
      {std::make_unique<web::WebFeatures>(), "8001 01 0801",
       "0801"
       "800101"},
      {std::make_unique<web::WebMessageInfo>(), "0a00 3801 ",
       "0a00"
       "3801"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.m->GetDescriptor()->full_name());
    ASSERT_TRUE(Unmarshal(Unhex(c.in), c.m.get()));
    EXPECT_EQ(Hex(Marshal(*c.m).value()), c.out);
  }
  EXPECT_EQ(web::WebFeatures::descriptor()->FindFieldByNumber(49)->name(), "noDeleteMessageTimeLimit");
  // These numbers are gaps in the schema. Number 16 is the one carried as an unnamed field in the
  // WebFeatures row above.
  for (int n : {16, 17, 35, 38}) EXPECT_EQ(web::WebFeatures::descriptor()->FindFieldByNumber(n), nullptr) << n;
}

TEST(Web, EnumNumbersKeepTheirValues) {
  const auto* biz = web::WebMessageInfo::BizPrivacyStatus_descriptor();
  ASSERT_EQ(biz->value_count(), 4);
  // value(i) counts in declaration order, not by number: index 1 is FB with number 2, and index 2
  // is BSP with number 1. Code that treats the index as the number would swap them.
  EXPECT_EQ(biz->value(1)->name(), "FB");
  EXPECT_EQ(biz->value(1)->number(), 2);
  EXPECT_EQ(biz->value(2)->name(), "BSP");
  EXPECT_EQ(biz->value(2)->number(), 1);
  const auto* stub = web::WebMessageInfo::StubType_descriptor();
  EXPECT_EQ(stub->value(stub->value_count() - 1)->number(), 289);
  for (int n : {229, 231, 239, 241, 243, 245, 246, 268, 269, 278, 282, 286, 288})
    EXPECT_EQ(stub->FindValueByNumber(n), nullptr) << n;
  // 230 is defined although both of its neighbours are gaps.
  EXPECT_NE(stub->FindValueByNumber(230), nullptr);
  // Comparing descriptor pointers proves that the add-on uses the very enum of the web record, not
  // a copy with the same values.
  EXPECT_EQ(web::MessageAddOn::descriptor()->FindFieldByName("status")->enum_type(),
            web::WebMessageInfo::Status_descriptor());
}

}  // namespace
}  // namespace corvimbel::proto
