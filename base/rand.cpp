/*
 * Fills buffers from OpenSSL's generator and draws general integers from one process-wide Mersenne
 * Twister, seeded from that secure source on first use.
 */
#include "base/rand.h"

#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/rand.h>

#include "base/check.h"

namespace base {

void SecureRandom(void* out, size_t n) {
  if (n == 0) return;
  // Without a working secure generator nothing we make is safe; stop here.
  CHECK(RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1, "the secure random generator failed");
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
  // The distribution needs its upper bound, n - 1, to be at least 0.
  if (n <= 0) return 0;
  // Each draw changes the shared engine, so the lock covers it.
  std::lock_guard<std::mutex> g(rng_mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(Rng());
}

}  // namespace base
