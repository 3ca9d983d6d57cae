#include "corvimbel/util/hkdfutil/hkdfutil.h"

#include <gtest/gtest.h>

#include "base/rand.h"

namespace corvimbel::util::hkdfutil {
namespace {

std::string Hex(std::string_view h) {
  std::string out;
  EXPECT_TRUE(base::HexDecode(h, out));
  return out;
}

// The published SHA-256 cases of RFC 5869 (A.1 with salt and info, A.3 with neither).
TEST(HKDFTest, MatchesRFC5869Vectors) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    int length;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::HexEncode(SHA256(Hex(c.ikm), Hex(c.salt), Hex(c.info), uint8_t(c.length))), c.okm) << c.okm;
  }
}

TEST(HKDFTest, LengthsUpToTheMaximum) {
  for (int n : {1, 32, 128, 160, 255}) EXPECT_EQ(SHA256("key", "", "info", uint8_t(n)).size(), size_t(n));
  // A longer output begins with the shorter one.
  EXPECT_EQ(SHA256("key", "", "info", 160).substr(0, 32), SHA256("key", "", "info", 32));
  // Empty keying material is allowed; its value is Python's.
  EXPECT_EQ(base::HexEncode(SHA256("", "", "", 8)), "eb70f01dede9afaf");
}

}  // namespace
}  // namespace corvimbel::util::hkdfutil
