#include "base/rand.h"

#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/rand.h>

namespace base {

void SecureRandom(void* out, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    // Without a working secure generator nothing we make is safe; stop here.
    std::abort();
  }
}

std::string SecureRandomBytes(size_t n) {
  std::string s(n, '\0');
  SecureRandom(s.data(), n);
  return s;
}

namespace {
std::mutex rng_mu;
std::mt19937_64& Rng() {
  static std::mt19937_64 rng([] {
    uint64_t seed;
    SecureRandom(&seed, sizeof seed);
    return seed;
  }());
  return rng;
}
}  // namespace

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> g(rng_mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(Rng());
}

double RandFloat() {
  std::lock_guard<std::mutex> g(rng_mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(Rng());
}

std::string HexEncode(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  r.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    r += static_cast<char>(a * 16 + b);
  }
  out = std::move(r);
  return true;
}

}  // namespace base
