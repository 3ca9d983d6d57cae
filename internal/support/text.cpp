#include "internal/support/text.h"

namespace velqor::support {

int DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need = 0, cp = 0, min = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    size_t at = i + static_cast<size_t>(k);
    if (at >= s.size() || (b(at) & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b(at) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += static_cast<size_t>(need) + 1;
  return cp;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return s.substr(0, i);
}

namespace {

bool IsSpace(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!IsSpace(DecodeRune(s, i))) break;
    start = i;
  }
  s.remove_prefix(start);
  // From the end: find the last code point that is not a space.
  size_t end = 0, i = 0;
  while (i < s.size()) {
    int r = DecodeRune(s, i);
    if (!IsSpace(r)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace velqor::support
