// Trimming of Unicode white space (the same set as Go's unicode.IsSpace), kept
// private to this package.
#pragma once

#include <cstdint>
#include <string_view>

namespace velqor::campaign {

inline bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the rune at s[i] (well-formed UTF-8 only; anything else is reported
// as not a space by returning 0xFFFD) and its length.
inline char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) { len = 1; return c; }
  if (c >= 0xC2 && c < 0xE0 && cont(1)) { len = 2; return ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); }
  if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
    len = 3;
    return ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

inline std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    if (!IsUnicodeSpace(DecodeRune(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (start + len != e || !IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace velqor::campaign
