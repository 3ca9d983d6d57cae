// Digests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The SHA-256 digest of data: 32 raw bytes, or 64 lowercase hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 of data, or of the parts in order as if joined (no copy): 32 raw bytes.
// OpenSSL fails here only when the library itself is broken; the program then stops
// rather than send or accept anything under a wrong MAC.
std::string HMACSHA256(std::string_view key, std::initializer_list<std::string_view> parts);
inline std::string HMACSHA256(std::string_view key, std::string_view data) { return HMACSHA256(key, {data}); }

}  // namespace base
