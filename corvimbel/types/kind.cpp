/*
 * Lowers UTF-8 text one code point at a time: ToLower decodes and maps each, and AppendUTF8 writes
 * the result in one to four bytes.
 */
#include "corvimbel/types/kind.h"

#include <unicode/uchar.h>

#include "base/strings.h"

namespace corvimbel::types {
namespace {

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t r = base::DecodeRune(text, i, len);
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? char(r + 32) : char(r);
    } else {
      // The lowered code point may need a different number of bytes, so it is encoded afresh:
      // U+00C4 becomes U+00E4, written as C3 A4.
      AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    i += len;
  }
  return out;
}

}  // namespace corvimbel::types
