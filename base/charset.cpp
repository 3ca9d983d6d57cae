/*
 * Turns bytes of uncertain encoding into UTF-8 by testing the clearest signs first: byte-order
 * marks, zero bytes, UTF-8 validity, then Windows-1252 as the fallback.
 */
#include "base/charset.h"

#include "base/encoding.h"
#include "base/unicode.h"

namespace base {

std::string DecodeUTF16(std::string_view b, bool little) {
  std::u16string units(b.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); k++) {
    auto lo = static_cast<unsigned char>(b[2 * k + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[2 * k + (little ? 1 : 0)]);
    units[k] = static_cast<char16_t>(lo | (hi << 8));
  }
  return UTF16ToUTF8(units);
}

std::string DecodeWindows1252(std::string_view b) { return Windows1252ToUTF8(b); }

std::string DecodeWindowsText(std::string_view b) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return std::string(b.substr(3));
  if (b.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) return DecodeUTF16(b.substr(2), true);
  if (b.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) return DecodeUTF16(b.substr(2), false);
  // Bytes 41 00 42 00 read as little endian "AB". This must come before the UTF-8 check, which
  // zero bytes would pass, leaving them in the text.
  if (b.size() >= 4 && u(1) == 0 && u(3) == 0 && u(0) != 0) return DecodeUTF16(b, true);
  if (b.size() >= 4 && u(0) == 0 && u(2) == 0 && u(1) != 0) return DecodeUTF16(b, false);
  if (ValidUTF8(b)) return std::string(b);
  return DecodeWindows1252(b);
}

}  // namespace base
