/*
 * Checks the GCM cipher against published vectors, then its refusals and its in-place use. The
 * vectors run through the one-shot functions and through one reused Cipher, which must agree. The
 * refusal tests change one input at a time and look at the error returned, because callers can
 * tell a failed tag from a wrong nonce length or key size.
 */
#include "corvimbel/util/gcmutil/gcmutil.h"

#include <gtest/gtest.h>

#include <string>

namespace corvimbel::util::gcmutil {
namespace {

// Turns each pair of digits into a byte, so "feed" gives 0xfe and 0xed. Writing the bound as i + 1
// keeps empty text from wrapping the unsigned size; an odd last digit would be ignored.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The byte fields are hex text. The last one is ciphertext and tag joined, as Encrypt returns
// them, so an empty plaintext leaves just the tag's 32 digits.
struct Vector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ad;
  const char* ciphertext_and_tag;
};

// Test cases 2, 13, 14 and 16 of the GCM submission (McGrew and Viega).
const Vector kVectors[] = {
    {"aes128", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes256-empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"aes256-block", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"aes256-ad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0ab"
     "cc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(GCM, KnownVectorsSealAndOpen) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key), iv = Hex(v.iv), pt = Hex(v.plaintext), ad = Hex(v.ad), want = Hex(v.ciphertext_and_tag);
    auto sealed = Encrypt(key, iv, pt, ad);
    ASSERT_TRUE(sealed) << sealed.error().What();
    EXPECT_EQ(*sealed, want);
    auto opened = Decrypt(key, iv, want, ad);
    ASSERT_TRUE(opened) << opened.error().What();
    EXPECT_EQ(*opened, pt);

    // One prepared cipher reused many times gives the same answers (the key
    // schedule is kept, only the nonce changes).
    auto c = Prepare(key);
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ((*c)->Seal(iv, pt, ad).value(), want);
      // A fresh copy each round, because opening in place overwrites the ciphertext.
      std::vector<uint8_t> buf = want;
      auto view = (*c)->OpenInPlace(iv, buf, ad);
      ASSERT_TRUE(view);
      EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), pt);
      // The view must point into buf itself, which shows that no copy was made.
      EXPECT_EQ(view->data(), buf.data());
    }
  }
}

TEST(GCM, TamperingIsRefusedWithTheCipherError) {
  auto key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto iv = Hex("cafebabefacedbaddecaf888");
  std::vector<uint8_t> pt = {'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> ad = {1, 2, 3};
  auto ct = Encrypt(key, iv, pt, ad).value();
  ASSERT_EQ(ct.size(), pt.size() + kTagSize);

  struct Case {
    const char* name;
    std::vector<uint8_t> ct, ad, iv;
  };
  // Takes the vector by value, so ct and iv stay intact for the other cases.
  auto flip = [](std::vector<uint8_t> v, size_t i) {
    v[i] ^= 0x01;
    return v;
  };
  // ct is 21 bytes: index 0 lies in the body and index 20 is the tag's last byte. The 15-byte case
  // is one short of a tag and is refused before OpenSSL sees it.
  std::vector<Case> cases = {
      {"body bit", flip(ct, 0), ad, iv},
      {"tag bit", flip(ct, ct.size() - 1), ad, iv},
      {"other ad", ct, {1, 2}, iv},
      {"other nonce", ct, ad, flip(iv, 11)},
      {"short", std::vector<uint8_t>(ct.begin(), ct.begin() + 15), ad, iv},
      {"empty", {}, ad, iv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(key, c.iv, c.ct, c.ad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrOpen));
    // The exact text shows that Decrypt adds no prefix of its own to ErrOpen.
    EXPECT_EQ(r.error().What(), "cipher: message authentication failed");
  }
}

TEST(GCM, KeySizes) {
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(Prepare(std::vector<uint8_t>(n, 7))) << n;
  // No key at all, and lengths just beside a valid one, must be refused rather than rounded or
  // cut.
  for (size_t n : {0, 5, 31, 33}) {
    auto r = Prepare(std::vector<uint8_t>(n, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "failed to initialize AES cipher: crypto/aes: invalid key size " + std::to_string(n));
  }
  // The nonce has the right length, so the key is the one thing wrong here.
  auto e = Encrypt(std::vector<uint8_t>(5), std::vector<uint8_t>(12), {}, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "failed to initialize AES cipher: crypto/aes: invalid key size 5");
}

TEST(GCM, WrongNonceLengthIsAnErrorNotACrash) {
  auto c = Prepare(std::vector<uint8_t>(32)).value();
  auto r = c->Seal(std::vector<uint8_t>(8), std::vector<uint8_t>(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNonceSize));
  // 20 bytes are enough to hold a tag, so the input's length is not what fails. Only the refusal
  // is checked, not which error it is.
  EXPECT_FALSE(c->Open(std::vector<uint8_t>(13), std::vector<uint8_t>(20)));
}

TEST(GCM, SealInPlace) {
  auto c = Prepare(std::vector<uint8_t>(32, 9)).value();
  std::vector<uint8_t> iv(12, 1);
  std::vector<uint8_t> pt(100, 0x42);
  // Sealed into a separate buffer, as the reference for the in-place result.
  auto want = c->Seal(iv, pt).value();
  std::vector<uint8_t> buf = pt;
  // Grown before the plaintext view is taken, since resizing may move the storage and leave an
  // earlier view dangling. The 100 bytes become 116, the size SealTo demands.
  buf.resize(pt.size() + kTagSize);
  ASSERT_TRUE(c->SealTo(buf, iv, std::span<const uint8_t>(buf.data(), pt.size())));
  EXPECT_EQ(buf, want);
}

}  // namespace
}  // namespace corvimbel::util::gcmutil
