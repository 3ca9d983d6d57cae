#include "corvimbel/appstate/lthash/lthash.h"

#include <gtest/gtest.h>

#include "testing/appstate/builder.h"

namespace corvimbel::appstate::lthash {
namespace {

using Hash = std::array<uint8_t, 128>;
std::string Bytes(const Hash& h) { return std::string(reinterpret_cast<const char*>(h.data()), h.size()); }

TEST(LTHashTest, AddAndSubtractCommuteAndCancel) {
  const std::string a(32, 'a'), b(32, 'b');
  Hash zero{}, h1{}, h2{};
  WAPatchIntegrity.SubtractThenAddInPlace(h1, {}, {a, b});
  WAPatchIntegrity.SubtractThenAddInPlace(h2, {}, {b});
  WAPatchIntegrity.SubtractThenAddInPlace(h2, {}, {a});
  EXPECT_EQ(Bytes(h1), Bytes(h2));
  EXPECT_NE(Bytes(h1), Bytes(zero));
  WAPatchIntegrity.SubtractThenAddInPlace(h1, {a, b}, {});
  EXPECT_EQ(Bytes(h1), Bytes(zero));
  // Subtracting from zero wraps below 0, and adding back wraps above 65535.
  Hash w{};
  WAPatchIntegrity.SubtractThenAddInPlace(w, {a}, {});
  WAPatchIntegrity.SubtractThenAddInPlace(w, {}, {a});
  EXPECT_EQ(Bytes(w), Bytes(zero));
}

// Lanes are little-endian and wrap modulo 65536, as Python computes them.
TEST(LTHashTest, MatchesPython) {
  Hash h;
  for (size_t i = 0; i < h.size(); i++) h[i] = uint8_t(0xf0 + i % 16);
  std::string start = velqor::testing::appstate::Hex(Bytes(h));
  WAPatchIntegrity.SubtractThenAddInPlace(h, {std::string(32, 's')}, {std::string(32, 'x'), std::string(32, 'y')});
  std::string script = R"PY(
import hashlib, hmac, struct
def hkdf(ikm, n):
    prk = hmac.new(b'\0'*32, ikm, hashlib.sha256).digest()
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + b'WhatsApp Patch Integrity' + bytes([i]), hashlib.sha256).digest(); out += t; i += 1
    return out[:n]
h = list(struct.unpack('<64H', bytes.fromhex('START')))
for v, s in [(b's'*32, -1), (b'x'*32, 1), (b'y'*32, 1)]:
    e = struct.unpack('<64H', hkdf(v, 128))
    h = [(x + s*y) % 65536 for x, y in zip(h, e)]
print(struct.pack('<64H', *h).hex())
)PY";
  script.replace(script.find("START"), 5, start);
  // Python's output, kept here so that every system checks against it; where python3 is
  // at hand the script is run again and must still agree.
  const std::string python =
      "75372537af4c4f35274d2db0442f45cd1493be29e8ec0892732d3a175db13f4c117383712c8b8fc026aaaedf4ba4c9c9"
      "36a9c15d35451d8b36a85d11b16e3a74280ea565c9cf75cb540744216944b787d6bb0ac544354135db085d843eb4f20a"
      "ff1d4fc40f191e9a52dd2b5311b3ebdfc84d762612e7ac8a521aacf99e4ef7ae";
  EXPECT_EQ(velqor::testing::appstate::Hex(Bytes(h)), python);
#ifndef _WIN32
  EXPECT_EQ(velqor::testing::appstate::Python(script), python);
#endif
}

}  // namespace
}  // namespace corvimbel::appstate::lthash
