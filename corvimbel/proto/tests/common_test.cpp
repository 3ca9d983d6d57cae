// The common message types: goldens, defaults, unknown fields, and an independent
// decode by protoc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests/golden.h"
#include "waCommon/WACommon.pb.h"

namespace corvimbel::proto {
namespace {

using ::testing::HasSubstr;
using namespace corvimbel::proto::golden;

TEST(Common, Goldens) {
  WACommon::MessageKey not_me;
  // Setting false explicitly still marks the field as present, so it is written as 10 00, field 2
  // with value 0, rather than left out.
  not_me.set_fromme(false);
  WACommon::MessageKey full;
  full.set_remotejid("123@s.whatsapp.net");
  full.set_fromme(true);
  full.set_id("ABC");
  full.set_participant("9@lid");
  WACommon::SubProtocol sub;
  sub.set_payload("\x01\x02");
  sub.set_version(2);
  WACommon::Command cmd;
  cmd.set_commandtype(WACommon::Command::AI_IMAGINE);
  cmd.set_offset(3);
  WACommon::ACP2Setting acp;
  acp.set_trigger(WACommon::LimitSharing::BIZ_SUPPORTS_FB_HOSTING);
  WACommon::MessageText text;
  text.add_mentionedjid("a");
  text.add_mentionedjid("b");
  text.add_mentions()->set_mentionedjid("c");

  // The cases hold pointers to the messages built above, which must therefore stay in scope until
  // the loop ends.
  struct Case {
    const google::protobuf::Message* m;
    const char* hex;
    std::vector<std::string> decoded;  // lines protoc --decode prints
    std::vector<std::string> raw;      // lines protoc --decode_raw prints
  };
  // In the last case 22 03 opens field 4 with three bytes, and these, 12 01 63, are field 2 of the
  // nested message holding "c".
  const Case cases[] = {
      {&not_me, "1000", {"fromMe: false"}, {"2: 0"}},
      {&sub,
       "0a020102"
       "1002",
       {"payload: \"\\001\\002\"", "version: 2"},
       {"1: \"\\001\\002\"", "2: 2"}},
      {&cmd,
       "0804"
       "1003",
       {"commandType: AI_IMAGINE", "offset: 3"},
       {"1: 4", "2: 3"}},
      {&acp, "1002", {"trigger: BIZ_SUPPORTS_FB_HOSTING"}, {"2: 2"}},
      {&text,
       "120161"
       "120162"
       "22031201"
       "63",
       {"mentionedJID: \"a\"", "mentions {", "mentionedJID: \"c\""},
       {"2: \"a\"", "4 {", "2: \"c\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m->GetDescriptor()->full_name());
    auto out = Marshal(*c.m);
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(out);
    EXPECT_EQ(Hex(*out), c.hex);
    std::string dec = Decode(*c.m, *out);
    // Looks for single lines rather than the whole output, so the indentation of nested messages
    // need not be matched.
    for (const auto& line : c.decoded) EXPECT_THAT(dec, HasSubstr(line)) << dec;
    std::string raw = DecodeRaw(*out);
    for (const auto& line : c.raw) EXPECT_THAT(raw, HasSubstr(line)) << raw;
  }
  auto out = Marshal(full);
  ASSERT_TRUE(out);
  // The literal is split because a hex escape takes in every hex digit that follows: "\x12" joined
  // to "123" would be one escape. The lengths are 0x12 = 18 characters for the first string, then
  // 3 and 5.
  EXPECT_EQ(*out, std::string("\x0a\x12"
                              "123@s.whatsapp.net"
                              "\x10\x01"
                              "\x1a\x03"
                              "ABC"
                              "\x22\x05"
                              "9@lid"));
  std::string dec = Decode(full, *out);
  EXPECT_THAT(dec, HasSubstr("remoteJID: \"123@s.whatsapp.net\""));
  EXPECT_THAT(dec, HasSubstr("ID: \"ABC\""));
  EXPECT_THAT(dec, HasSubstr("participant: \"9@lid\""));

  WACommon::MessageKey nothing;
  // Every field is optional and unset, so the encoding is empty and still counts as success.
  EXPECT_EQ(Marshal(nothing).value(), "");
}

TEST(Common, DefaultsAndPresence) {
  auto cmd = Parse<WACommon::Command>("");
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->has_commandtype());
  EXPECT_EQ(cmd->commandtype(), WACommon::Command::EVERYONE);
  // The default is the first listed value, whose number here is 1, so an unset field does not read
  // as 0.
  EXPECT_EQ(EnumNumber(*cmd, "commandType"), 1);
  EXPECT_EQ(Marshal(*cmd).value(), "") << "an unset field stays unset when written again";
  EXPECT_EQ(WACommon::Mention().mentiontype(), WACommon::Mention::PROFILE);
  EXPECT_EQ(WACommon::LimitSharing().trigger(), WACommon::LimitSharing::UNKNOWN);
  EXPECT_EQ(WACommon::ACP2Setting().trigger(), WACommon::LimitSharing::UNKNOWN);
  // Both sharing settings name their trigger with the names of LimitSharing.Trigger.
  WACommon::ACP2Setting acp;
  acp.set_trigger(WACommon::LimitSharing::CHAT_SETTING);
  EXPECT_EQ(Text(acp), "trigger: CHAT_SETTING");
}

TEST(Common, UnknownFieldsAndUnlistedEnumsSurvive) {
  // MessageKey with fromMe=true and an unlisted field 5 (varint 7).
  std::string wire("\x10\x01\x28\x07", 4);
  auto key = Parse<WACommon::MessageKey>(wire);
  ASSERT_TRUE(key);
  // Unknown fields are written after the known ones. Field 5 already stood last in the input, so
  // the bytes match exactly.
  EXPECT_EQ(Marshal(*key).value(), wire);

  // Command.commandType = 9 is not listed: kept, read back, written back.
  std::string cmd_wire("\x08\x09\x10\x01", 4);
  auto cmd = Parse<WACommon::Command>(cmd_wire);
  ASSERT_TRUE(cmd);
  // The generated accessor sees listed values only, so it reports the field as absent while
  // HasEnum below finds the kept number.
  EXPECT_FALSE(cmd->has_commandtype());
  EXPECT_TRUE(HasEnum(*cmd, WACommon::Command::descriptor()->FindFieldByName("commandType")));
  EXPECT_EQ(EnumNumber(*cmd, "commandType"), 9);
  EXPECT_EQ(EnumName(WACommon::Command_CommandType_descriptor(), EnumNumber(*cmd, "commandType")), "9");
  auto again = Marshal(*cmd);
  ASSERT_TRUE(again);
  // The input was 08 09 10 01. The kept number has moved behind offset, so this wire does not come
  // back byte for byte, although its meaning is the same.
  EXPECT_EQ(Hex(*again),
            "1001"
            "0809")
      << "known fields first, the kept number after";
  // Reads the swapped order back to show that the number survives a second pass.
  auto reparsed = Parse<WACommon::Command>(*again);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(EnumNumber(*reparsed, "commandType"), 9);
}

TEST(Common, Census) {
  const auto* f = WACommon::MessageKey::descriptor()->file();
  EXPECT_EQ(f->name(), "waCommon/WACommon.proto");
  EXPECT_EQ(f->package(), "WACommon");
  EXPECT_EQ(f->dependency_count(), 0);
  // Both counts cover top-level declarations only, so an enum nested in a message, such as
  // Command.CommandType, is not in the 1.
  EXPECT_EQ(f->message_type_count(), 7);
  EXPECT_EQ(f->enum_type_count(), 1);
}

}  // namespace
}  // namespace corvimbel::proto
