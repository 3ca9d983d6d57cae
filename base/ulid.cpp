#include "base/ulid.h"

#include <array>
#include <cstring>
#include <mutex>

#include "base/rand.h"
#include "base/strings.h"

namespace base {

namespace {
const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::mutex mu;
int64_t last_ms = -1;
std::array<uint8_t, 10> last_rand{};

std::string Encode(int64_t ms, const std::array<uint8_t, 10>& r) {
  uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  std::memcpy(b + 6, r.data(), 10);
  // 128 bits -> 26 characters of 5 bits (the first carries 3 bits).
  std::string out(26, '0');
  unsigned __int128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}
}  // namespace

std::string NewULIDAt(Time t) {
  int64_t ms = UnixMilli(t);
  std::lock_guard<std::mutex> g(mu);
  if (ms <= last_ms) {
    // Same (or an earlier) millisecond: count up from the previous id.
    ms = last_ms;
    for (int i = 9; i >= 0; --i) {
      if (++last_rand[i] != 0) break;
      if (i == 0) ++last_ms, ms = last_ms;  // overflow: borrow the next millisecond
    }
  } else {
    SecureRandom(last_rand.data(), last_rand.size());
    last_rand[0] &= 0x7F;  // leave room to count up
    last_ms = ms;
  }
  return Encode(ms, last_rand);
}

std::string NewULID() { return NewULIDAt(Now()); }

bool ULIDTime(std::string_view id, Time& out) {
  if (id.size() != 26) return false;
  unsigned __int128 v = 0;
  for (char c : ToUpperASCII(id)) {
    const char* p = std::strchr(kAlphabet, c);
    if (!p || c == 0) return false;
    v = (v << 5) | static_cast<unsigned>(p - kAlphabet);
  }
  out = FromUnixMilli(static_cast<int64_t>(v >> 80));
  return true;
}

}  // namespace base
