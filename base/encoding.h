// Byte encodings: hex, Base64 and UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lowercase hex and its reverse (either case accepted; false on odd length or a non-digit).
std::string HexEncode(std::string_view data);
bool HexDecode(std::string_view hex, std::string& out);

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string Base64Encode(std::string_view data);
// Decodes standard padded Base64. Line breaks (CR, LF) anywhere are skipped; anything
// else outside the alphabet, missing or misplaced padding, and non-zero bits below the
// padding fail with "illegal base64 data at input byte N" (N counts the characters
// before the fault, line breaks not included).
Result<std::string> Base64Decode(std::string_view text);
// Base64 of the URL-safe alphabet ("-" and "_" for "+" and "/"), with or without "="
// padding.
std::string Base64URLEncode(std::string_view data, bool padded);
// Decodes unpadded URL-safe Base64 (as WebAuthn and JWT write it): a character outside
// that alphabet, a length that leaves one character over, or non-zero unused bits fail
// with "illegal base64 data at input byte N".
Result<std::string> Base64RawURLDecode(std::string_view text);

// Appends the UTF-8 form of r; surrogates and values past U+10FFFF become U+FFFD.
void AppendUTF8(std::string& out, char32_t r);
// True when s is well-formed UTF-8 throughout.
bool ValidUTF8(std::string_view s);
// s with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace base
