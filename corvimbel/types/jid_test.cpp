/*
 * Pins the text, SQL and derived forms of JID, its use with fmt and as a hash key, and the bot
 * phone table. Writing and parsing run over tables of cases, and failed conversions must also
 * leave the target JID as it was. Expected addresses are often written as field lists in the order
 * User, RawAgent, Device, Integrator, Server, so that a stray value in any field breaks the
 * equality check.
 */
#include "corvimbel/types/jid.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unordered_set>

#include "base/sqlite.h"
#include "corvimbel/types/botmap.h"

namespace corvimbel::types {
namespace {

// An empty server gives an empty text even when a user is set, while an empty user still gets its
// "@" once a device is written.
TEST(JID, StringForms) {
  struct Case {
    JID jid;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"123", 0, 0, 0, ""}, ""},
      {{"123", 1, 0, 0, "lid"}, "123.1:0@lid"},
      {{"123", 2, 7, 0, DefaultUserServer}, "123.2:7@s.whatsapp.net"},
      {{"123", 0, 7, 0, DefaultUserServer}, "123:7@s.whatsapp.net"},
      {{"", 0, 5, 0, "lid"}, ":5@lid"},
      {{"", 0, 0, 0, GroupServer}, "g.us"},
      {{"123-456", 0, 0, 9, GroupServer}, "123-456@g.us"},  // the integrator is never written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.String(), c.text);
    EXPECT_EQ(c.jid.MarshalText(), c.text);
  }
}

// Several loose inputs are accepted: a second "@" and what follows it are dropped, "+3" reads as
// 3, and numbers are cut to the field's width, 257 to 1 in 8 bits, 65536 to 0 and -1 to 65535 in
// 16.
TEST(JID, Parse) {
  struct Case {
    std::string text;
    JID want;
  } cases[] = {
      {"", {}},
      {"abc", {"", 0, 0, 0, "abc"}},
      {"123@", {"123", 0, 0, 0, ""}},
      {"1@a@b", {"1", 0, 0, 0, "a"}},
      {"5.1:2@lid", {"5", 1, 2, 0, "lid"}},
      {"5.1@lid", {"5", 1, 0, 0, "lid"}},
      {"12:3@s.whatsapp.net", {"12", 0, 3, 0, DefaultUserServer}},
      {"12:+3@s.whatsapp.net", {"12", 0, 3, 0, DefaultUserServer}},
      {"5.257:65536@lid", {"5", 1, 0, 0, "lid"}},  // stored in the field's width
      {"5:-1@lid", {"5", 0, 65535, 0, "lid"}},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The user is parsed, yet without a server the JID counts as zero and writes as empty text, so
  // "123@" does not survive a round trip.
  auto empty_server = ParseJID("123@");
  EXPECT_TRUE(empty_server->IsZero());
  EXPECT_EQ(empty_server->String(), "");
  EXPECT_EQ(ParseJID("5.1@lid")->String(), "5.1:0@lid");
}

TEST(JID, ParseErrors) {
  struct Case {
    std::string text, error_prefix;
  } cases[] = {
      {"1.2.3@lid", "unexpected number of dots in JID"},
      {"1.2:3:4@lid", "unexpected number of colons in JID"},
      {"1:2:3@lid", "unexpected number of colons in JID"},
      {"1.x@lid", "failed to parse device from JID: "},
      {"1:@lid", "failed to parse device from JID: "},
      {"1:99999999999999999999@lid", "failed to parse device from JID: "},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().What().starts_with(c.error_prefix)) << c.text << ": " << got.error().What();
  }
  // The loop compares prefixes only; this case pins the whole message, with the ParseDecimal text
  // after the prefix.
  EXPECT_EQ(ParseJID("1.x@lid").error().What(), "failed to parse device from JID: \"x\" is not a whole number");
}

TEST(JID, TextAndSQLConversions) {
  JID j = NewJID("1", "lid");
  EXPECT_FALSE(j.UnmarshalText("1.2.3@lid").has_value());
  EXPECT_EQ(j, NewJID("1", "lid"));  // unchanged on error
  ASSERT_TRUE(j.UnmarshalText("9:4@s.whatsapp.net").has_value());
  EXPECT_EQ(j, (JID{"9", 0, 4, 0, DefaultUserServer}));

  JID s = NewJID("7", GroupServer);
  using base::sqlite::Value;
  EXPECT_TRUE(s.Scan(Value()).has_value());
  EXPECT_EQ(s, NewJID("7", GroupServer));  // NULL leaves it alone
  auto bad = s.Scan(Value(5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "unsupported type int64 for scanning JID");
  EXPECT_EQ(s.Scan(Value(1.5)).error().What(), "unsupported type float64 for scanning JID");
  // Here the text type is accepted and the parser fails, and s must still keep its old value.
  EXPECT_FALSE(s.Scan(Value("1:x@lid")).has_value());
  EXPECT_EQ(s, NewJID("7", GroupServer));
  ASSERT_TRUE(s.Scan(Value("8@g.us")).has_value());
  EXPECT_EQ(s, NewJID("8", GroupServer));
  ASSERT_TRUE(s.Scan(Value(base::sqlite::Blob{"3@lid"})).has_value());
  EXPECT_EQ(s, NewJID("3", "lid"));

  // A user without a server is still the zero JID, so it is stored as NULL.
  EXPECT_TRUE(NewJID("5", "").Value().IsNull());
  EXPECT_EQ(std::get<std::string>(NewJID("5", "lid").Value().Get()), "5@lid");
}

TEST(JID, DerivedForms) {
  // The phone-number server implies agent 0, which overrides RawAgent 7 and leaves out the suffix;
  // a group server implies nothing, so 7 is used.
  EXPECT_EQ((JID{"9", 7, 0, 0, DefaultUserServer}).SignalAddressUser(), "9");
  EXPECT_EQ((JID{"9", 7, 0, 0, GroupServer}).SignalAddressUser(), "9_7");
  EXPECT_EQ(NewJID("123", "lid").SignalAddressUser(), "123_1");
  EXPECT_EQ(NewJID("123", "hosted").SignalAddressUser(), "123_128");
  EXPECT_EQ(NewJID("123", "hosted.lid").SignalAddressUser(), "123_129");

  EXPECT_EQ(NewJID("1", "").ADString(), "1.0:0@");
  EXPECT_EQ((JID{"1", 3, 4, 0, "lid"}).ADString(), "1.3:4@lid");
  EXPECT_EQ((JID{"1", 3, 4, 5, "interop"}).ToNonAD(), (JID{"1", 0, 0, 5, "interop"}));

  EXPECT_EQ(NewJID("12345", "").UserInt(), 12345u);
  EXPECT_EQ(NewJID("", "").UserInt(), 0u);
  EXPECT_EQ(NewJID("+1", "").UserInt(), 0u);
  EXPECT_EQ(NewJID("12a", "").UserInt(), 0u);
  // This is exactly the maximum and is reached digit by digit; the next value lies beyond it and
  // saturates to the same result.
  EXPECT_EQ(NewJID("18446744073709551615", "").UserInt(), UINT64_MAX);
  EXPECT_EQ(NewJID("99999999999999999999", "").UserInt(), UINT64_MAX);

  EXPECT_EQ(NewADJID("1", 1, 2), (JID{"1", 0, 2, 0, "lid"}));
  EXPECT_EQ(NewADJID("1", 128, 2), (JID{"1", 0, 2, 0, "hosted"}));
  EXPECT_EQ(NewADJID("1", 129, 2), (JID{"1", 0, 2, 0, "hosted.lid"}));
  // Agent 2 has no server of its own, so it is kept in RawAgent on the phone-number server.
  EXPECT_EQ(NewADJID("1", 2, 3), (JID{"1", 2, 3, 0, DefaultUserServer}));
  EXPECT_EQ(NewADJID("1", 0, 0), NewJID("1", DefaultUserServer));
  EXPECT_EQ((JID{"1", 9, 0, 0, "lid"}).ActualAgent(), 1);
  EXPECT_EQ((JID{"1", 9, 0, 0, DefaultUserServer}).ActualAgent(), 0);
  EXPECT_EQ((JID{"1", 9, 0, 0, "newsletter"}).ActualAgent(), 9);
}

TEST(JID, Formats) { EXPECT_EQ(fmt::format("<{}>", JID{"1", 0, 2, 0, "lid"}), "<1:2@lid>"); }

TEST(JID, HashesAsKey) {
  // The keys differ only in Device or Integrator, so all three stay only if equality covers both
  // fields.
  std::unordered_set<JID> set{NewJID("1", "lid"), JID{"1", 0, 1, 0, "lid"}, JID{"1", 0, 0, 1, "lid"}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(NewJID("1", "lid")));
  EXPECT_FALSE(set.contains(NewJID("1", GroupServer)));
}

TEST(Bots, IsBotAndPattern) {
  EXPECT_TRUE(NewJID("anything", BotServer).IsBot());
  EXPECT_TRUE(NewJID("13135550002", DefaultUserServer).IsBot());
  EXPECT_TRUE(NewJID("13165550064", DefaultUserServer).IsBot());
  EXPECT_FALSE((JID{"13135550002", 0, 1, 0, DefaultUserServer}).IsBot());
  EXPECT_FALSE(NewJID("13135550002", "lid").IsBot());
  // An extra digit at either end must fail, since the pattern has to match the whole user.
  EXPECT_FALSE(NewJID("131355500021", DefaultUserServer).IsBot());
  EXPECT_FALSE(NewJID("113135550002", DefaultUserServer).IsBot());
  EXPECT_FALSE(NewJID("13165550164", DefaultUserServer).IsBot());
  EXPECT_FALSE(NewJID("1313555000\xd9\xa3", DefaultUserServer).IsBot());  // non-ASCII digit
}

TEST(Bots, PhoneTable) {
  const auto& table = BotPhoneJIDs();
  auto it = table.find(NewJID("867051314767696", BotServer));
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->second, NewJID("13135550002", DefaultUserServer));
  EXPECT_EQ(table.at(NewJID("24232338603080193", BotServer)), NewJID("13135550033", DefaultUserServer));
  EXPECT_EQ(table.at(NewJID("491811473512352", BotServer)), NewJID("13165550064", DefaultUserServer));
  // Lookup compares every field, so the same bot user with device 1 is not a key.
  EXPECT_FALSE(table.contains(JID{"867051314767696", 0, 1, 0, BotServer}));
  std::unordered_set<JID> phones;
  // Ties the table to the pattern behind IsBot, so a phone added to one but not the other is
  // noticed. The insert reports false for a value already present, so no two bots may share a
  // phone.
  for (const auto& [bot, phone] : table) {
    EXPECT_EQ(bot.Server, BotServer);
    EXPECT_TRUE(phone.IsBot()) << phone.String();
    EXPECT_TRUE(phones.insert(phone).second) << "duplicate " << phone.String();
  }
}

}  // namespace
}  // namespace corvimbel::types
