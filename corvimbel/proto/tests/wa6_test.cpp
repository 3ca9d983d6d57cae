// Handshake messages and the client payload: goldens of the frames the handshake
// sends, the fixed-width and present-but-false fields, and what a parse keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests/golden.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::golden;
using WAWebProtobufsWa6::ClientPayload;
using WAWebProtobufsWa6::HandshakeMessage;

// Pins the wire form of the handshake messages and the client payload in both directions. The
// golden table builds each message through its setters and pairs it with its exact hex and two
// lists of text snippets, one by field name and one by field number. The parsing test starts from
// hand-written hex, reads fields back and, where unknown fields are involved, marshals again to
// compare bytes. The tests share no state; the key helper counts from 0x00 to 0x1f, so a shifted
// or shortened key shows in the output.
std::string Key32() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

TEST(Wa6, Goldens) {
  const std::string key_hex = Hex(Key32());
  // The hex is a tag, (field number << 3) | wire type, then the value. In the client hello, 12 is
  // field 2 length-delimited and 22 is 34 bytes: the inner tag 0a, the length 20 (32) and the key.
  CheckGoldens({
      {"client hello with a 32-byte ephemeral key",
       Build<HandshakeMessage>([](auto& m) { m.mutable_clienthello()->set_ephemeral(Key32()); }),
       "12220a20" + key_hex,
       {"clientHello {", "ephemeral: \"\\000\\001\\002"},
       {"2 {", "1: \"\\000\\001\\002"}},
      {"client finish: static is field 1, payload field 2",
       Build<HandshakeMessage>([](auto& m) {
         m.mutable_clientfinish()->set_static_("S");
         m.mutable_clientfinish()->set_payload("P");
       }),
       "2206"
       "0a0153"
       "120150",
       {"clientFinish {", "static: \"S\"", "payload: \"P\""},
       {"4 {", "1: \"S\"", "2: \"P\""}},
      {"dnsSource{dnsMethod=SYSTEM} numbers its fields 15 and 16",
       Build<ClientPayload>([](auto& m) { m.mutable_dnssource()->set_dnsmethod(ClientPayload::DNSSource::SYSTEM); }),
       "7a027800",
       {"dnsSource {", "dnsMethod: SYSTEM"},
       {"15 {", "15: 0"}},
      {"sessionID and connectionSequenceInfo are 4-byte little-endian",
       Build<ClientPayload>([](auto& m) {
         // Tag 4d is field 9 with wire type 5, four fixed bytes, so -2 is fe ff ff ff. As a varint
         // it would take ten bytes.
         m.set_sessionid(-2);
         // 43 << 3 | 5 is 349, too big for one varint byte, hence the two-byte tag dd 02.
         m.set_connectionsequenceinfo(0x01020304);
       }),
       "4dfeffffff"
       "dd0204030201",
       {"sessionID: -2", "connectionSequenceInfo: 16909060"},
       {"9: 0xfffffffe", "43: 0x01020304"}},
      {"registration: passive and pull present as false",
       Build<ClientPayload>([](auto& m) {
         // False is also the default, but an explicit set gives the field presence, so 18 00 is
         // still written. Without the setter the bytes would vanish.
         m.set_passive(false);
         m.set_pull(false);
       }),
       "1800"
       "880200",
       {"passive: false", "pull: false"},
       {"3: 0", "33: 0"}},
      {"login: passive and pull true",
       Build<ClientPayload>([](auto& m) {
         m.set_passive(true);
         m.set_pull(true);
       }),
       "1801"
       "880201",
       {"passive: true", "pull: true"},
       {"3: 1", "33: 1"}},
      {"registration keys: eKeytype 0x05, eSkeyID 1 as three bytes",
       Build<ClientPayload>([](auto& m) {
         m.mutable_devicepairingdata()->set_ekeytype(std::string("\x05", 1));
         // The explicit length is needed: built from the bare literal, the string would end at the
         // first NUL and be empty.
         m.mutable_devicepairingdata()->set_eskeyid(std::string("\x00\x00\x01", 3));
       }),
       "9a0108"
       "120105"
       "2203000001",
       {"devicePairingData {", "eKeytype: \"\\005\"", "eSkeyID: \"\\000\\000\\001\""},
       {"19 {", "2: \"\\005\"", "4: \"\\000\\000\\001\""}},
      {"user agent: WEB 2.3000.1052556849",
       Build<ClientPayload>([](auto& m) {
         auto* ua = m.mutable_useragent();
         ua->set_platform(ClientPayload::UserAgent::WEB);
         ua->mutable_appversion()->set_primary(2);
         // Varints put the low seven bits first: 3000 is 23 * 128 + 56, so b8 (56 with the
         // continuation bit) and then 17 (23).
         ua->mutable_appversion()->set_secondary(3000);
         ua->mutable_appversion()->set_tertiary(1052556849);
       }),
       "2a0f080e120b080210b81718b1fcf2f503",
       {"platform: WEB", "primary: 2", "secondary: 3000", "tertiary: 1052556849"},
       {"5 {", "1: 14", "3: 1052556849"}},
      {"repeated shards are not packed",
       Build<ClientPayload>([](auto& m) {
         // Each element repeats the tag 70; a packed field would be 72 02 01 02.
         m.add_shards(1);
         m.add_shards(2);
       }),
       "7001"
       "7002",
       {"shards: 1", "shards: 2"},
       {"14: 1", "14: 2"}},
  });
}

TEST(Wa6, ParsingKeepsWhatTheSchemaDoesNotRead) {
  // HandshakeMessage has no field 1: it is kept as unknown and written back.
  auto hm = Parse<HandshakeMessage>(Unhex("0801"));
  ASSERT_TRUE(hm);
  EXPECT_FALSE(hm->has_clienthello());
  EXPECT_EQ(Hex(Marshal(*hm).value()), "0801");

  // A server hello with the fields the handshake ignores, plus an undeclared field 20.
  std::string inner = Unhex(
      "0a0145"
      "120153"
      "1a0150"
      "220158"
      "2a0144"
      "320143"
      "a00107");
  // A single length byte is enough only while inner stays below 128 bytes; here it is 21, or 0x15.
  std::string wire = Unhex("1a") + std::string(1, static_cast<char>(inner.size())) + inner;
  auto sh = Parse<HandshakeMessage>(wire);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->serverhello().ephemeral(), "E");
  EXPECT_EQ(sh->serverhello().static_(), "S");
  EXPECT_EQ(sh->serverhello().payload(), "P");
  EXPECT_EQ(sh->serverhello().extendedstatic(), "X");
  // The bytes match because inner lists its fields in ascending order with the undeclared one
  // last, where unknown fields are written.
  EXPECT_EQ(Marshal(*sh).value(), wire);

  // Lengths the handshake refuses still parse: that check is the handshake's.
  auto short_key = Parse<HandshakeMessage>(Unhex("1a030a0101"));
  ASSERT_TRUE(short_key);
  EXPECT_EQ(short_key->serverhello().ephemeral().size(), 1u);

  // Enum numbers that jump or run high.
  auto cp =
      Parse<ClientPayload>(Unhex("6064"
                                 "2a020829"));
  ASSERT_TRUE(cp);
  // 60 is field 12 as a varint and 64 is hex for 100, the number of this value.
  EXPECT_EQ(cp->connecttype(), ClientPayload::CELLULAR_EDGE);
  EXPECT_EQ(cp->useragent().platform(), ClientPayload::UserAgent::AUTOMOTIVE);
  // The argument of value() is the position in the declaration, not the enum number.
  EXPECT_EQ(HandshakeMessage::HandshakePqMode_descriptor()->value(3)->name(), "XXKEM_EPH");

  // Unset reads through absent nested messages give defaults.
  ClientPayload empty;
  EXPECT_EQ(empty.useragent().appversion().primary(), 0u);
  EXPECT_EQ(empty.webinfo().websubplatform(), ClientPayload::WebInfo::WEB_BROWSER);

  // Malformed input fails with the run time's error.
  for (const char* bad : {"12", "1205", "120a0a20", "1b"}) {
    auto r = Parse<HandshakeMessage>(Unhex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidWireFormat));
  }
}

}  // namespace
}  // namespace corvimbel::proto
