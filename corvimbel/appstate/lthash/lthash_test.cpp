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
#ifdef _WIN32
  GTEST_SKIP() << "the reference values come from Linux's python3";
#endif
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
  EXPECT_EQ(velqor::testing::appstate::Hex(Bytes(h)), velqor::testing::appstate::Python(script));
}

}  // namespace
}  // namespace corvimbel::appstate::lthash
