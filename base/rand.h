// Random sources: a cryptographically secure one and a fast general one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Random tokens are mostly shown as hex; HexEncode lives with the other encodings.
#include "base/encoding.h"

namespace base {

// Secure random bytes (OpenSSL's generator).
void SecureRandom(void* out, size_t n);
std::string SecureRandomBytes(size_t n);
// A general pseudo-random integer in [0, n) (n > 0), thread-safe.
int64_t RandInt(int64_t n);

}  // namespace base
