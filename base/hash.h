// Digests.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The SHA-256 digest of data: 32 raw bytes, or 64 lowercase hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace base
