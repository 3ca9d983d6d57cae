/*
 * Checks the binary writer from both sides: the first suites compare Marshal's output with exact
 * bytes in hex, and the later ones also write a tree, read it back and expect an equal tree.
 * Encode gives a whole frame as hex text, and EncodeContent strips the fixed front of an "iq"
 * frame so that a table row lists just the bytes of one value. The random suite builds its trees
 * with TreeMaker, whose values are limited to those that come back unchanged.
 */
#include <gtest/gtest.h>

#include "corvimbel/binary/codec.h"
#include "corvimbel/binary/testutil.h"

namespace corvimbel::binary {
namespace {

using testutil::Cat;
using testutil::H;
using testutil::ToHex;
using types::JID;

std::string Encode(const Node& n) {
  auto b = Marshal(n);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().What());
  return b ? ToHex(*b) : "";
}

// The bytes of a value written as the content of an "iq" node, after "00 F8 02 19".
std::string EncodeContent(Value v) {
  std::string all = Encode(Node{"iq", {}, std::move(v)});
  EXPECT_TRUE(all.starts_with("00 F8 02 19 ")) << all;
  // The front is four groups of three characters, 12 in all. The size check keeps substr from
  // throwing when a failed write left a shorter string.
  return all.size() > 12 ? all.substr(12) : "";
}

// The byte after F8 counts the tag, two items for each attribute written and one for the content,
// so a tag with one attribute gives 1 + 2 = 03. An attribute with an empty or absent value is not
// counted, which brings the list back to 01.
TEST(Marshal, Nodes) {
  EXPECT_EQ(Encode(Node{"iq", {}, {}}), "00 F8 01 19");
  EXPECT_EQ(Encode(Node{"iq", {{"id", "123"}}, {}}), "00 F8 03 19 08 FF 82 12 3F");
  EXPECT_EQ(Encode(Node{"iq", {{"id", ""}}, {}}), "00 F8 01 19");
  EXPECT_EQ(Encode(Node{"iq", {{"id", Value()}}, {}}), "00 F8 01 19");
  EXPECT_EQ(Encode(Node{"iq", {}, std::vector<Node>{}}), "00 F8 02 19 00");
  // The tag "0" turns the whole node into an empty list, dropping its attribute and its content.
  EXPECT_EQ(Encode(Node{"0", {{"id", "1"}}, Bytes{1}}), "00 F8 00");
  EXPECT_EQ(Encode(Node{"", {}, {}}), "00 F8 01 FF 00");
  EXPECT_EQ(Encode(Node{"iq", {}, std::vector<Node>{Node{"iq", {}, {}}, Node{"ping", {}, {}}}}),
            "00 F8 02 19 F8 02 F8 01 19 F8 01 56");
}

// "12.5" packs two characters to a byte with the dot as B, giving 12 B5 after FF and the byte
// count 02. An odd length sets the high bit of the count and fills the last half byte with F, so
// "000" is 82 00 0F. "1A-" mixes a hexadecimal letter with the dash of the digit alphabet and goes
// out raw. Dictionary words win over packing, as "1961" shows with EF FF.
TEST(Marshal, Strings) {
  struct Case {
    Value value;
    std::string bytes;
  } cases[] = {
      {"ABCD", "FB 02 AB CD"},
      {"12.5", "FF 02 12 B5"},
      {"000", "FF 82 00 0F"},
      {"abcd", "FC 04 61 62 63 64"},
      {"1A-", "FC 03 31 41 2D"},
      {"abc", "FC 03 61 62 63"},
      {"", "FF 00"},
      {"0", "2D"},
      {"00", "B0"},
      {"false", "EC 0F"},
      {"true", "9B"},
      {true, "9B"},
      {false, "EC 0F"},
      {"1961", "EF FF"},
      {"4", "EC 22"},
      {int64_t(-12), "FF 82 A1 2F"},
      {98765, "FF 83 98 76 5F"},
      {uint16_t(7), "E3"},
      {uint64_t(18446744073709551615ull), "FF 0A 18 44 67 44 07 37 09 55 16 15"},
      {"abcdef", "FC 06 61 62 63 64 65 66"},  // lower-case letters are not hexadecimal
      {"\xd9\xa3", "FC 02 D9 A3"},            // a non-ASCII digit packs in neither alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeContent(c.value), c.bytes) << c.value.Text();

  // 127 digits still pack; 128 go out raw.
  std::string digits127(127, '1'), digits128(128, '1');
  // 127 digits need 64 bytes, 0x40, and the odd length adds 0x80, hence C0.
  EXPECT_TRUE(EncodeContent(digits127).starts_with("FF C0 11"));
  EXPECT_TRUE(EncodeContent(digits128).starts_with("FC 80 31"));
}

// The sizes sit on both sides of each change of header: FC has a one-byte length, FD three bytes
// up to 1048575, which is 0F FF FF, and FE four bytes beyond that.
TEST(Marshal, ByteLengths) {
  struct Case {
    size_t size;
    std::string header;
  } cases[] = {
      {0, "FC 00"}, {255, "FC FF"}, {256, "FD 00 01 00"}, {1048575, "FD 0F FF FF"}, {1048576, "FE 00 10 00 00"},
  };
  for (const auto& c : cases) {
    auto b = Marshal(Node{"iq", {}, Bytes(c.size, 0xAB)});
    ASSERT_TRUE(b.has_value());
    Bytes want = Cat(H("00 F8 02 19"), H(c.header));
    // A mismatch has to stop the test here, since the next check would read past the end of a
    // shorter result.
    ASSERT_EQ(b->size(), want.size() + c.size);
    EXPECT_EQ(Bytes(b->begin(), b->begin() + long(want.size())), want) << c.size;
  }
}

// A plain address is FA, the user and the server. With a device, or for "hosted" even with device
// 0, it is F7, a byte that stands for the server, the device and the user. interop and msgr put a
// two-byte device after the user, and interop adds a two-byte integrator.
TEST(Marshal, JIDs) {
  struct Case {
    JID jid;
    std::string bytes;
  } cases[] = {
      {JID{"123", 0, 0, 0, types::DefaultUserServer}, "FA FF 82 12 3F 03"},
      {JID{"123", 0, 5, 0, types::DefaultUserServer}, "F7 00 05 FF 82 12 3F"},
      {JID{"123", 7, 0, 0, types::DefaultUserServer}, "FA FF 82 12 3F 03"},  // the pair form has no agent
      {JID{"123", 7, 5, 0, types::DefaultUserServer}, "F7 00 05 FF 82 12 3F"},
      {JID{"123-456", 0, 0, 0, types::GroupServer}, "FA FF 84 12 3A 45 6F 1C"},
      {JID{"", 0, 0, 0, types::GroupServer}, "FA 00 1C"},
      {JID{"123", 0, 0, 0, "lid"}, "FA FF 82 12 3F 76"},
      {JID{"123", 0, 3, 0, "lid"}, "F7 01 03 FF 82 12 3F"},
      {JID{"123", 0, 0, 0, "hosted"}, "F7 80 00 FF 82 12 3F"},
      {JID{"123", 0, 0x102, 0, "hosted.lid"}, "F7 81 02 FF 82 12 3F"},
      {JID{"123", 0, 1, 2, "interop"}, "F5 FF 82 12 3F 00 01 00 02 FC 07 69 6E 74 65 72 6F 70"},
      {JID{"123", 0, 7, 0, "msgr"}, "F6 FF 82 12 3F 00 07 CC"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeContent(c.jid), c.bytes) << c.jid.String();
}

TEST(Marshal, Refusals) {
  auto other = Marshal(Node{"iq", {{"x", OtherValue{"[]interface {}", "[1]"}}}, {}});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrUnsupportedPayloadType));
  EXPECT_EQ(other.error().What(), "unsupported payload type: []interface {}");

  std::vector<Node> many(65536, Node{"iq", {}, {}});
  auto too_many = Marshal(Node{"iq", {}, std::move(many)});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().What(), "too many nodes in one list: 65536 (at most 65535)");

  std::vector<Node> most(65535, Node{"iq", {}, {}});
  EXPECT_TRUE(Marshal(Node{"iq", {}, std::move(most)}).has_value());
}

TEST(Marshal, RoundTrips) {
  Node n{"message",
         {{"id", "3EB0A1B2C3D4E5F6"},
          {"to", JID{"15551234567", 0, 0, 0, types::DefaultUserServer}},
          {"participant", JID{"99887766", 0, 12, 0, "lid"}},
          {"type", "text"},
          {"t", "1700000000"},
          {"notify", "Zoë — café"},
          {"edit", "deadbeef"}},
         std::vector<Node>{
             Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Bytes{0, 1, 2, 0xFF, 0xFE}},
             Node{"participants", {}, std::vector<Node>{Node{"to", {{"jid", JID{"1", 0, 2, 0, "hosted"}}}, {}}}},
             Node{"device-identity", {}, Bytes(300, 7)},
             Node{"biz", {{"jid", JID{"42", 0, 3, 4, "interop"}}, {"fb", JID{"5", 0, 6, 0, "msgr"}}}, {}},
         }};
  auto bytes = Marshal(n);
  ASSERT_TRUE(bytes.has_value());
  auto unpacked = Unpack(*bytes);
  ASSERT_TRUE(unpacked.has_value());
  auto back = Unmarshal(*unpacked);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, n);
  auto again = Marshal(*back);
  EXPECT_EQ(*again, *bytes);

  // Numbers and booleans come back as their text.
  auto typed = Unmarshal(*Unpack(*Marshal(Node{"iq", {{"a", 5}, {"b", true}, {"c", uint64_t(9)}}, {}})));
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->Attrs, (Attrs{{"a", "5"}, {"b", "true"}, {"c", "9"}}));
}

// Random trees of the kinds the reader gives back unchanged (strings, addresses, bytes,
// lists) must survive a write and a read exactly.
class TreeMaker {
 public:
  explicit TreeMaker(uint32_t seed) : rng_(seed) {}

  // Nodes at depth 0 to 3 may have children and those at depth 4 may not, which ends the
  // recursion.
  Node Make(int depth) {
    Node n{Text(true), {}, {}};
    int attrs = int(Next() % 5);
    // A repeated name overwrites the earlier value, so a node can end up with fewer attributes
    // than were drawn.
    for (int i = 0; i < attrs; ++i) n.Attrs[Text(true)] = Next() % 3 == 0 ? Value(Address()) : Value(Text(true));
    switch (Next() % (depth > 3 ? 3 : 4)) {
      case 0:
        break;
      case 1:
        n.Content = Bytes(Next() % 300, uint8_t(Next()));
        break;
      case 2:
        n.Content = Address();
        break;
      default: {
        // At least one child, because an empty list is written as the byte 00 and reads back as no
        // content.
        std::vector<Node> kids(1 + Next() % 4);
        for (auto& k : kids) k = Make(depth + 1);
        n.Content = std::move(kids);
      }
    }
    return n;
  }

 private:
  // A linear congruential generator that wraps at 32 bits. Its low bits repeat after few steps,
  // the lowest one just alternating, so eight are shifted out and 24 remain.
  uint32_t Next() {
    rng_ = rng_ * 1664525u + 1013904223u;
    return rng_ >> 8;
  }

  // No result is empty or "0": the writer leaves out an empty attribute value, and a node tagged
  // "0" cannot be read back.
  std::string Text(bool non_empty) {
    static const char* const pool[] = {"iq", "message", "false", "1961", "lid", "4"};
    switch (Next() % 5) {
      case 0:
        return pool[Next() % 6];
      case 1:
        return std::to_string(Next() % 100000 + 100000);  // packed digits
      case 2:
        return "3EB0" + std::to_string(Next() % 90 + 10) + "ABCDEF";  // packed hex
      case 3:
        return std::string(1 + Next() % 200, char('a' + Next() % 26));  // raw
      default:
        return "x" + std::to_string(Next()) + "-é";
    }
  }

  JID Address() {
    static const char* const servers[] = {types::DefaultUserServer,
                                          types::GroupServer,
                                          "lid",
                                          "hosted",
                                          "hosted.lid",
                                          "msgr",
                                          "interop",
                                          "newsletter",
                                          "broadcast"};
    // The agent stays 0, since the written forms drop it and the address read back would differ.
    JID j{std::to_string(Next() % 1000000 + 1), 0, 0, 0, servers[Next() % 9]};
    if (j.Server == "hosted" || j.Server == "hosted.lid" || (j.Server == types::DefaultUserServer && Next() % 2) ||
        (j.Server == "lid" && Next() % 2)) {
      // This form has one byte for the device, hence 1 to 255; msgr and interop below use all 16
      // bits.
      j.Device = uint16_t(1 + Next() % 255);
    }
    if (j.Server == "msgr" || j.Server == "interop") j.Device = uint16_t(Next());
    if (j.Server == "interop") j.Integrator = uint16_t(Next());
    if (j.Server == types::GroupServer && Next() % 4 == 0) j.User.clear();
    return j;
  }

  uint32_t rng_;
};

TEST(Marshal, RandomTreesRoundTrip) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Node n = TreeMaker(seed).Make(0);
    auto bytes = Marshal(n);
    ASSERT_TRUE(bytes.has_value()) << seed << ": " << bytes.error().What();
    auto back = Unmarshal(std::span<const uint8_t>(*bytes).subspan(1));
    ASSERT_TRUE(back.has_value()) << seed << ": " << back.error().What();
    ASSERT_EQ(*back, n) << seed << "\n" << n.String() << "\n" << back->String();
  }
}

}  // namespace
}  // namespace corvimbel::binary
