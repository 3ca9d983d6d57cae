/*
 * Exercises Unmarshal and Unpack against frames written out as hex, checking both decoded values
 * and exact error texts. Two helpers wrap a single value in a small node, one as content and one
 * as an attribute, because raw byte strings decode differently in those two places. Other tests
 * probe the limits: nesting at and just past the bound, lists and lengths that promise more than
 * the input holds, and compressed frames that inflate beyond the cap. The compressed input is made
 * with zlib at run time.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "corvimbel/binary/codec.h"
#include "corvimbel/binary/testutil.h"

namespace corvimbel::binary {
namespace {

using testutil::Cat;
using testutil::H;
using types::JID;

// Decodes "F8 02 19 <value>" (an "iq" whose content is the value) and returns the content.
Value ContentOf(const Bytes& value) {
  auto n = Unmarshal(Cat(H("F8 02 19"), value));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().What());
  // A failed decode is recorded above and gives an absent value here, so the caller's comparison
  // still runs instead of dereferencing an empty result.
  return n ? n->Content : Value();
}

// Decodes "F8 03 19 08 <value>" and returns the attribute "id".
Value AttrOf(const Bytes& value) {
  auto n = Unmarshal(Cat(H("F8 03 19 08"), value));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().What());
  return n ? n->Attrs["id"] : Value();
}

TEST(Unmarshal, Nodes) {
  auto iq = Unmarshal(H("F8 01 19"));
  ASSERT_TRUE(iq.has_value());
  EXPECT_EQ(*iq, (Node{"iq", {}, {}}));

  auto msg = Unmarshal(H("F8 02 13 00"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, (Node{"message", {}, {}}));

  auto with_id = Unmarshal(H("F8 03 19 08 FF 82 12 3F"));
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(*with_id, (Node{"iq", {{"id", "123"}}, {}}));

  // F8 00 is a present but empty list, unlike the lone 00 above, which means no content.
  EXPECT_EQ(ContentOf(H("F8 00")), Value(std::vector<Node>{}));
  EXPECT_EQ(ContentOf(H("F9 00 01 F8 01 19")), Value(std::vector<Node>{Node{"iq", {}, {}}}));

  // A later attribute of the same name wins; tags may also come as raw bytes.
  auto dup = Unmarshal(H("F8 05 FC 02 6D 65 08 2D 08 55"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(*dup, (Node{"me", {{"id", "1"}}, {}}));
}

TEST(Unmarshal, Strings) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"FB 02 AB CD", "ABCD"},
      {"FF 01 A0", "-0"},
      {"FF 81 B0", "."},
      {"FF 02 12 B5", "12.5"},
      {"FF 00", ""},
      {"FF 81 F0", std::string(1, '\0')},  // the pad nibble inside is a zero character
      {"FF 02 F1 2F", std::string("\0"
                                  "12"
                                  "\0",
                                  4)},
      {"EC 0F", "false"},
      {"EF FF", "1961"},
      {"9B", "true"},
      {"FC 03 61 62 63", "abc"},
      {"FD F0 00 01 7A", "z"},  // high four bits of a 20-bit length ignored
      {"FE 00 00 00 02 68 69", "hi"},
  };
  for (const auto& c : cases) {
    // Run as attribute values, where byte strings become text. The content checks after the loop
    // show the other mode, in which FC yields raw bytes.
    EXPECT_EQ(AttrOf(H(c.value)), Value(c.want)) << c.value;
  }
  EXPECT_EQ(ContentOf(H("FC 03 61 62 63")), Value(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(ContentOf(H("FC 00")), Value(Bytes{}));
  EXPECT_EQ(ContentOf(H("FF 82 12 3F")), Value("123"));  // packed content stays text
}

TEST(Unmarshal, JIDs) {
  struct Case {
    std::string value;
    JID want;
  } cases[] = {
      {"F7 00 05 FF 82 12 3F", JID{"123", 0, 5, 0, types::DefaultUserServer}},
      {"F7 01 05 FF 82 12 3F", JID{"123", 0, 5, 0, "lid"}},
      {"F7 02 05 FF 82 12 3F", JID{"123", 2, 5, 0, types::DefaultUserServer}},
      {"F7 80 01 FF 82 12 3F", JID{"123", 0, 1, 0, "hosted"}},
      {"F7 81 01 FF 82 12 3F", JID{"123", 0, 1, 0, "hosted.lid"}},
      {"FA 00 1C", JID{"", 0, 0, 0, types::GroupServer}},
      {"FA FF 84 12 3A 45 6F 1C", JID{"123-456", 0, 0, 0, types::GroupServer}},
      {"FA FF 82 12 3F 03", JID{"123", 0, 0, 0, types::DefaultUserServer}},
      {"F6 FF 82 12 3F 00 07 CC", JID{"123", 0, 7, 0, "msgr"}},
      {"F5 FF 82 12 3F 00 01 00 02 FC 07 69 6E 74 65 72 6F 70", JID{"123", 0, 1, 2, "interop"}},
  };
  for (const auto& c : cases) {
    // Each address is tried in both places because, unlike byte strings, it must decode the same
    // way in either mode.
    EXPECT_EQ(AttrOf(H(c.value)), Value(c.want)) << c.value;
    EXPECT_EQ(ContentOf(H(c.value)), Value(c.want)) << c.value;
  }
}

TEST(Unmarshal, Errors) {
  struct Case {
    std::string input;
    std::string text;
    // Null for errors that carry no named cause; those are checked by text alone.
    const base::Error* sentinel;
  } cases[] = {
      {"", "EOF", &ErrEOF},
      {"F8 03 19", "EOF", &ErrEOF},
      {"F8 02 19 FC 05 61", "EOF", &ErrEOF},
      {"F8 02 19 FE FF FF FF FF", "EOF", &ErrEOF},
      {"F8 02 19 FF 05 12", "EOF", &ErrEOF},
      {"F8 02 19 EC", "EOF", &ErrEOF},
      {"F8 01 19 00", "1 leftover bytes after decoding", nullptr},
      {"F8 01 00", "invalid node", &ErrInvalidNode},
      {"F8 00 19", "invalid node", &ErrInvalidNode},
      {"F8 01 FF 00", "invalid node", &ErrInvalidNode},
      {"F8 01 FA 00 1C", "invalid node", &ErrInvalidNode},
      {"05 19", "readListSize with unknown tag 5 at position 1", nullptr},
      {"F8 02 19 F0", "invalid token with tag 240 at position 4", &ErrInvalidToken},
      {"F8 02 19 F4", "invalid token with tag 244 at position 4", &ErrInvalidToken},
      {"F8 02 19 FA 00 00", "invalid JID type", &ErrInvalidType},
      {"F8 02 19 F7 00 01 00", "invalid JID type", &ErrInvalidType},
      {"F8 02 19 FA F8 00 03", "invalid JID type", &ErrInvalidType},
      {"F8 02 19 F6 FF 81 10 00 01 1C", "invalid JID type: expected \"msgr\", got \"g.us\"", &ErrInvalidType},
      {"F8 02 19 F5 FF 81 10 00 01 00 02 1C", "invalid JID type: expected \"interop\", got \"g.us\"", &ErrInvalidType},
      {"F8 02 19 F6 00 00 01 CC", "invalid JID type", &ErrInvalidType},
      {"F8 03 19 FA 00 1C 08", "non-string key at position 6 (types.JID): g.us", &ErrNonStringKey},
      {"F8 03 19 00 08", "non-string key at position 4 (<nil>): <nil>", &ErrNonStringKey},
      {"F8 02 19 FF 01 C0", "unpackNibble with value 12", nullptr},
      {"F8 02 19 FF 01 1E", "unpackNibble with value 14", nullptr},
      {"F8 02 19 FF 80", "packed string has the odd-length flag but no bytes", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal(H(c.input));
    // An assertion rather than an expectation, since reading the error of a successful result on
    // the next line would be invalid.
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().What(), c.text) << c.input;
    if (c.sentinel) {
      EXPECT_TRUE(got.error().Is(*c.sentinel)) << c.input;
    }
  }
}

TEST(Unmarshal, HexAlphabetCoversEveryNibble) {
  EXPECT_EQ(AttrOf(H("FB 08 01 23 45 67 89 AB CD EF")), Value("0123456789ABCDEF"));
}

TEST(Unmarshal, RefusesDeepNesting) {
  // Each level: an "iq" node whose content is a one-element list.
  auto nested = [](int levels) {
    // Every level adds one list, the F8 01, and so one step of depth. The closing F8 01 19 is the
    // innermost child and adds none.
    Bytes b;
    for (int i = 0; i < levels; ++i) {
      for (uint8_t x : H("F8 02 19 F8 01")) b.push_back(x);
    }
    for (uint8_t x : H("F8 01 19")) b.push_back(x);
    return b;
  };
  // Exactly MaxNesting lists must pass and one more must fail, which pins the bound on both sides.
  EXPECT_TRUE(Unmarshal(nested(MaxNesting)).has_value());
  auto deep = Unmarshal(nested(MaxNesting + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().Is(ErrTooDeep));
  auto very_deep = Unmarshal(nested(10000));  // would exhaust the stack without a bound
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_TRUE(very_deep.error().Is(ErrTooDeep));
}

TEST(Unmarshal, RefusesDeeplyNestedAddressParts) {
  // Messenger addresses whose user part is again a Messenger address, and so on.
  for (uint8_t tag : {0xF5, 0xF6, 0xF7, 0xFA}) {
    Bytes b = H("F8 02 19");
    // F7 carries an agent and a device byte before its user, so each level needs three bytes. For
    // the other tags the user follows at once and the tag can simply be repeated.
    if (tag == 0xF7) {
      for (int i = 0; i < 20000; ++i) b.insert(b.end(), {tag, 0, 0});
    } else {
      b.insert(b.end(), 20000, tag);
    }
    auto got = Unmarshal(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrTooDeep)) << int(tag) << ": " << got.error().What();
  }
}

TEST(Unmarshal, HugeDeclaredListFailsCleanly) {
  // 65,535 children announced, none present.
  auto got = Unmarshal(H("F8 02 19 F9 FF FF"));
  ASSERT_FALSE(got.has_value());
  // The failure comes from reading the first child's list tag, so it is ErrEOF and not an error
  // about the size.
  EXPECT_TRUE(got.error().Is(ErrEOF));
}

// compress takes the buffer size in n and puts the real length back there, hence the trim
// afterwards.
Bytes Deflate(const Bytes& in) {
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), uLong(in.size())), Z_OK);
  out.resize(n);
  return out;
}

TEST(Unpack, FlagsAndInflation) {
  EXPECT_EQ(*Unpack(H("00 F8 01 19")), H("F8 01 19"));
  EXPECT_EQ(*Unpack(H("01 F8 01 19")), H("F8 01 19"));
  EXPECT_EQ(*Unpack(Cat(H("02"), Deflate(H("F8 01 19")))), H("F8 01 19"));
  EXPECT_EQ(*Unpack(Cat(H("FF"), Deflate(H("F8 01 19")))), H("F8 01 19"));
  // A flag byte with nothing after it is an empty payload, not an empty frame; only a frame of
  // zero bytes gives ErrEmptyFrame.
  EXPECT_EQ(*Unpack(H("00")), Bytes{});

  auto empty = Unpack(Bytes{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrEmptyFrame));
}

TEST(Unpack, BadCompressedData) {
  // Dropping the last six bytes of this stream removes the four-byte checksum and cuts into the
  // compressed data, so the reader runs out of input.
  Bytes good = Deflate(Bytes(1000, 'x'));
  struct Case {
    Bytes frame;
    std::string text;
  } cases[] = {
      {H("02 00 00"), "failed to create zlib reader: zlib: invalid header"},
      {H("02 78"), "failed to create zlib reader: unexpected EOF"},
      {H("02 78 BB 00 00 00 00"), "failed to create zlib reader: zlib: invalid dictionary"},
      {Cat(H("02"), Bytes(good.begin(), good.end() - 6)), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = Unpack(c.frame);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().What(), c.text);
  }
  Bytes bad_sum = Cat(H("02"), good);
  // A zlib stream ends with its checksum, so flipping one bit of the last byte leaves the data
  // intact and breaks only the comparison.
  bad_sum.back() ^= 1;
  EXPECT_EQ(Unpack(bad_sum).error().What(), "zlib: invalid checksum");
  Bytes corrupt = Cat(H("02"), good);
  // Byte 0 is the frame flag and bytes 1 and 2 the zlib header, so this is the first deflate byte.
  // In 0xFF the block type bits are both set, a reserved type.
  corrupt[3] = 0xFF;
  EXPECT_FALSE(Unpack(corrupt).has_value());
}

TEST(Unpack, RefusesInflationAboveCap) {
  Bytes bomb = Cat(H("02"), Deflate(Bytes(1 << 20, 0)));  // 1 MiB from about 1 KiB
  auto capped = Unpack(bomb, size_t{64} * 1024);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().Is(ErrFrameTooLarge));
  EXPECT_EQ(capped.error().What(), "inflated frame is larger than 65536 bytes");
  // Output of exactly the cap is accepted, so the limit is inclusive.
  EXPECT_EQ(Unpack(bomb, 1 << 20)->size(), size_t(1) << 20);
}

}  // namespace
}  // namespace corvimbel::binary
