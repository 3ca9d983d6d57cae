/*
 * Decodes, trims, splits and case-folds text held in string views without changing the input.
 * TrimSpace and ToLower walk the bytes through DecodeRune, which yields a length of at least 1
 * even for malformed input, so their loops end. The ASCII helpers compare single bytes and leave
 * bytes above 0x7F alone. The trimming functions and Split return views into the caller's buffer,
 * which must outlive the results.
 */
#include "base/strings.h"

#include "base/encoding.h"
#include "base/unicode.h"

namespace base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  // Set before any check, so each failure return below consumes one byte and the caller resumes at
  // the next.
  len = 1;
  if (c < 0x80) return c;
  char32_t r;
  size_t n;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above only values past 0x10FFFF,
  // so neither counts as a lead byte.
  if (c >= 0xC2 && c < 0xE0)
    n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c < 0xF0)
    n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c < 0xF5)
    n = 4, r = c & 0x07, min = 0x10000;
  else
    return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if (!cont(k)) return 0xFFFD;
    r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values out of range: E0 80 80 has the right shape but
  // decodes to 0, below the minimum of 0x800 for three bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = n;
  return r;
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    // After a trailing separator start equals s.size(), where substr is still valid and gives the
    // last, empty piece.
    start = at + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    if (!IsSpace(DecodeRune(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  // Walks back from the end to a possible lead byte, at most four bytes, then decodes forward. The
  // rune counts only if it ends exactly at e; a stray 0x85 byte therefore decodes to 0xFFFD and is
  // not taken for the space U+0085.
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (start + len != e || !IsSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? char(r + 32) : char(r);
    } else {
      AppendUTF8(out, SimpleLower(r));
    }
    i += len;
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
