/*
 * Packs known text with zlib's own deflate and reads it back through both inflating functions. The
 * first test covers the limit at its edge: exactly the plain size passes, one byte less fails. The
 * second damages good streams in chosen places and compares the error text of the header check,
 * then that of the inflater.
 */
#include "base/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace base {
namespace {

std::string Deflate(const std::string& in, Compression c) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, 6, Z_DEFLATED, c == Compression::Gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives a size that always suffices, so a single Z_FINISH call must reach the end
  // of the stream; total_out then trims the excess.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Inflate, BothWrappingsRoundTripWithinTheLimit) {
  std::string big(3 << 20, 'a');  // far beyond the first output guess: the buffer grows
  for (auto c : {Compression::Zlib, Compression::Gzip}) {
    SCOPED_TRACE(c == Compression::Zlib ? "zlib" : "gzip");
    for (const std::string& plain : {std::string(), std::string("hello"), big}) {
      std::string packed = Deflate(plain, c);
      ASSERT_TRUE(CheckCompressedHeader(packed, c));
      // The appended "trailing" must be ignored, not read as a second stream or reported as
      // corrupt.
      auto got = Inflate(packed + "trailing", c, plain.size());  // exactly the limit is allowed
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, plain);
      // SIZE_MAX means no limit and takes the branches that must not compute limit + 1.
      auto bytes = InflateBytes(packed, c, SIZE_MAX);
      ASSERT_TRUE(bytes) << bytes.error().What();
      EXPECT_EQ(bytes->size(), plain.size());
      // For empty text size() - 1 would wrap to SIZE_MAX and set no limit at all.
      if (!plain.empty()) {
        auto over = Inflate(packed, c, plain.size() - 1);
        ASSERT_FALSE(over);
        EXPECT_TRUE(over.error().Is(ErrInflateLimit));
      }
    }
  }
}

TEST(Inflate, DamagedStreamsSayWhatIsWrong) {
  std::string z = Deflate("some text that compresses a little, some text", Compression::Zlib);
  std::string g = Deflate("some text that compresses a little, some text", Compression::Gzip);
  std::string z_sum = z, g_sum = g, z_body = z;
  // A zlib stream ends with its Adler-32 checksum, so one flipped bit there spoils the sum and
  // leaves the data intact.
  z_sum.back() ^= 1;
  g_sum[g_sum.size() - 5] ^= 1;  // the CRC-32 before the length
  // Index 2 is the first byte after the two-byte header; its low three bits hold the final-block
  // flag and the block type, here 3.
  z_body[2] = '\xff';            // a reserved block type
  struct Case {
    const char* name;
    std::string data;
    Compression c;
    std::string header, inflate;  // "" when that step succeeds
  } cases[] = {
      {"zlib cut in the header", z.substr(0, 1), Compression::Zlib, "unexpected EOF", "unexpected EOF"},
      {"zlib bad header", std::string("\x00\x00", 2) + z.substr(2), Compression::Zlib, "zlib: invalid header", ""},
      {"zlib dictionary", std::string("\x78\xbb\x00\x00\x00\x00", 6), Compression::Zlib, "zlib: invalid dictionary",
       ""},
      {"zlib cut short", z.substr(0, z.size() - 6), Compression::Zlib, "", "unexpected EOF"},
      {"zlib checksum", z_sum, Compression::Zlib, "", "zlib: invalid checksum"},
      {"zlib corrupt", z_body, Compression::Zlib, "", "flate: corrupt input: invalid block type"},
      {"gzip cut in the header", g.substr(0, 9), Compression::Gzip, "unexpected EOF", ""},
      {"gzip bad magic", "\x1f\x8c" + g.substr(2), Compression::Gzip, "gzip: invalid header", ""},
      {"gzip cut short", g.substr(0, g.size() - 3), Compression::Gzip, "", "unexpected EOF"},
      {"gzip checksum", g_sum, Compression::Gzip, "", "gzip: invalid checksum"},
  };
  // The dictionary case needs a header that is otherwise valid: 78 BB is 30907 = 31 * 997, with
  // bit 0x20 set in the second byte.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto head = CheckCompressedHeader(tc.data, tc.c);
    EXPECT_EQ(head ? "" : head.error().What(), tc.header);
    // The inflate text counts only for cases whose header passes.
    if (!tc.header.empty()) continue;
    auto got = Inflate(tc.data, tc.c, 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), tc.inflate);
  }
}

}  // namespace
}  // namespace base
