/*
 * Checks the CBC helpers through their public functions: how padding is counted off, how long the
 * results are, that encrypted text decrypts to itself, and how bad input is refused. One
 * ciphertext is also compared with a stored one, so that a mistake made alike in both directions
 * would still show. A fixed key and IV keep that result repeatable.
 */
#include "corvimbel/util/cbcutil/cbcutil.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "base/rand.h"

namespace corvimbel::util::cbcutil {
namespace {

const std::string kKey(32, 'k');
const std::string kIV(16, 'i');

TEST(CBCTest, UnpadReadsOnlyTheCount) {
  struct Case {
    std::string in;
    std::string want;  // "" with an error text below
    std::string err;
  } cases[] = {
      {std::string(16, '\x10'), "", ""},
      {std::string(15, 'a') + '\x11', "", "padding is greater then the length: 17 / 16"},
      {std::string(15, 'a') + '\0', std::string(15, 'a') + '\0', ""},
      {"abc\x07\x07\x02", "abc\x07", ""},  // the other padding bytes are not compared
  };
  // The last case ends in 2, so two of its six bytes go and one 7 stays. The zero byte in the case
  // before it drops nothing.
  for (const auto& c : cases) {
    auto got = Unpad(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
}

TEST(CBCTest, EncryptWithAndWithoutIV) {
  std::string block(16, 'p');
  auto with_iv = Encrypt(kKey, kIV, block);
  ASSERT_TRUE(with_iv.has_value());
  EXPECT_EQ(with_iv->size(), 32u);  // an aligned plaintext gains a whole block
  auto own = Encrypt(kKey, std::nullopt, block);
  ASSERT_TRUE(own.has_value());
  // 16 bytes of IV, then 32 of ciphertext: the block and its padding block.
  ASSERT_EQ(own->size(), 48u);
  auto back = Decrypt(kKey, own->substr(0, 16), own->substr(16));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, block);
  // Lengths around the block edges: 0 and 15 give 16 bytes, 17 gives 32 and 100 gives 112. The
  // 16-byte key takes the AES-128 path.
  for (size_t n : {0u, 1u, 15u, 17u, 100u}) {
    std::string p(n, 'x');
    auto c = Encrypt(std::string(16, 'q'), kIV, p);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(*Decrypt(std::string(16, 'q'), kIV, *c), p);
  }
}

// The same bytes as the openssl command line's AES-256-CBC with standard padding, kept
// here so that every system checks against them; where the command is at hand it is
// asked again and must still agree.
TEST(CBCTest, MatchesOpenSSL) {
  const std::string openssl =
      "6301b797fcfd3ab45a036674c8833863e22a988a93eadf5e5283ee059751ca9cbaae2e501a2909c6cdada63194e5b30b";
  // 33 bytes, padded to 48, hence the 96 hex digits above.
  std::string plain = "an app-state value of some length";
  auto ours = Encrypt(kKey, kIV, plain);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(base::HexEncode(*ours), openssl);
#ifndef _WIN32
  // The text sits in single quotes for the shell, so it must not contain one. od's -v prints
  // repeated lines in full, and tr joins the digits into one string.
  std::string cmd = "printf '%s' '" + plain + "' | openssl enc -aes-256-cbc -nosalt -K " + base::HexEncode(kKey) +
                    " -iv " + base::HexEncode(kIV) + " | od -An -v -tx1 | tr -d ' \\n'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string hex;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) hex.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(hex, openssl);
#endif
}

TEST(CBCTest, Refusals) {
  EXPECT_EQ(Decrypt(kKey, kIV, "").error().What(), "ciphertext isn't a multiple of block size: 0 / 16");
  EXPECT_EQ(Decrypt(kKey, kIV, std::string(17, 'c')).error().What(),
            "ciphertext isn't a multiple of block size: 17 / 16");
  // The ciphertext is one whole block because Decrypt checks its length before the key.
  EXPECT_EQ(Decrypt(std::string(7, 'k'), kIV, std::string(16, 'c')).error().What(), "crypto/aes: invalid key size 7");
  EXPECT_EQ(Encrypt(std::string(7, 'k'), kIV, "x").error().What(), "crypto/aes: invalid key size 7");
}

}  // namespace
}  // namespace corvimbel::util::cbcutil
