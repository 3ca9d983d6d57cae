/*
 * Pins the encoders to known strings and round trips, and feeds the decoders malformed text to
 * compare the exact message, offset included. The last tests cover the SHA-256 and HMAC functions
 * of base/hash.h, using HexEncode to make a MAC readable.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace base {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  // Lengths 0 to 6 cover each remainder of three, and so no, one and two '='. The last input needs
  // its explicit length, since a plain literal would end at the leading NUL.
  for (const std::string& in : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                                  std::string("\0\xff\x10", 3)}) {
    std::string text = Base64Encode(in);
    EXPECT_EQ(text.size() % 4, 0u) << text;
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

// Line breaks are skipped (wrapped key and signature files); every other fault is
// refused, including what OpenSSL's own block decoder would let through.
TEST(Base64, DecodeFaults) {
  // One break falls between quads and one after the padding, which different loops of the decoder
  // skip.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE=\n"), "fooba");
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"A@==", "illegal base64 data at input byte 1"},      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"}, {"Zm=v", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
      {"Zm9=", "illegal base64 data at input byte 3"},  // bits below the padding
      {"Zn==", "illegal base64 data at input byte 2"},      {" Zm8=", "illegal base64 data at input byte 0"},
  };
  for (auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().What(), c.err) << c.text;
  }
}

// The URL-safe alphabet as media paths (padded) and WebAuthn fields (unpadded) use it.
TEST(Base64, URLSafeForms) {
  std::string bytes = "\xfb\xff\xfe";  // "+//+" in the standard alphabet
  EXPECT_EQ(Base64URLEncode(bytes, true), "-__-");
  EXPECT_EQ(Base64URLEncode("fo", true), "Zm8=");
  EXPECT_EQ(Base64URLEncode("fo", false), "Zm8");
  for (const std::string& in : {std::string(), std::string("f"), std::string("fo"), bytes + "ab"}) {
    EXPECT_EQ(*Base64RawURLDecode(Base64URLEncode(in, false)), in);
  }
  // In turn: '=' and '+' lie outside this alphabet, a fifth character is left over, and "Zn"
  // leaves the non-zero bits 0111.
  for (auto [text, at] : {std::pair{"Zm8=", 3}, {"Zm+v", 2}, {"Zm9vY", 4}, {"Zn", 1}}) {
    auto r = Base64RawURLDecode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().What(), "illegal base64 data at input byte " + std::to_string(at)) << text;
  }
}

TEST(UTF8, AppendAndValidate) {
  std::string s;
  // The first four take one to four bytes; the surrogate and the value past the top each become
  // U+FFFD.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)}) AppendUTF8(s, r);
  EXPECT_EQ(s, "a\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
  EXPECT_TRUE(ValidUTF8(s));
  // An overlong form of NUL, then the surrogate U+D800 written as three bytes: both have the right
  // bit pattern but are not well-formed.
  EXPECT_FALSE(ValidUTF8("a\xC0\x80"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  // The cut-off sequence E2 82 gives two replacements, one for each byte.
  EXPECT_EQ(ToValidUTF8("a\xFF\xC3\xA9\xE2\x82"), "a\uFFFD\u00e9\uFFFD\uFFFD");
}

TEST(Hash, Sha256Hex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

TEST(Hash, HMACSHA256) {
  // RFC 4231, test case 2; the parts form gives the MAC of the parts joined.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty part in the middle must leave the MAC unchanged.
  EXPECT_EQ(HMACSHA256("Jefe", {"what do ya ", "", "want for nothing?"}),
            HMACSHA256("Jefe", "what do ya want for nothing?"));
}

}  // namespace
}  // namespace base
