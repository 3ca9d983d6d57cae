// HKDF with SHA-256 (RFC 5869): the key derivation of app state, pairing, media and
// message secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvimbel::util::hkdfutil {

// Extracts with salt (empty means 32 zero bytes) and expands with info to length bytes.
// Never fails for lengths up to 255: a failure of the library there is a programming
// fault and stops the program.
std::string SHA256(std::string_view key, std::string_view salt, std::string_view info, uint8_t length);

}  // namespace corvimbel::util::hkdfutil
