// AES-CBC with PKCS#7-style padding: app-state values, media and pairing secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimbel::util::cbcutil {

// AES of the key's size (16, 24 or 32 bytes) in CBC mode, then the padding removed.
// The ciphertext must be a non-empty multiple of 16 bytes.
base::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext);

// Pads, then encrypts. With an IV (16 bytes) the result is the ciphertext alone;
// without one a random IV is drawn and the result is that IV followed by the ciphertext.
base::Result<std::string> Encrypt(std::string_view key, std::optional<std::string_view> iv, std::string_view plaintext);

// Drops the number of trailing bytes that the last byte says. Only the count is
// checked (a peer's padding bytes are not compared), as the senders rely on.
base::Result<std::string> Unpad(std::string data);

}  // namespace corvimbel::util::cbcutil
