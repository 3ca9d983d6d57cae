// Media type and disposition values with their parameters.
#include <cctype>
#include <string>

#include "internal/support/support.h"

#include "base/strings.h"

namespace velqor::support {

namespace {

// The cast makes bytes from 0x80 up compare as large values whether char is signed or not, so
// non-ASCII text is refused outside quotes.
bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Leaves i on the first character that does not belong to the token. An empty result means that
// none was found, and the callers treat that as an error.
std::string Token(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return std::string(s.substr(start, i - start));
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and US-ASCII are read.
bool DecodeExtended(std::string_view v, std::string& out) {
  // For UTF-8''na%C3%AFve.txt the two quotes enclose an empty language, which is skipped, and %C3
  // becomes 12 * 16 + 3 = 195.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = base::ToLowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  std::string_view enc = v.substr(q2 + 1);
  out.clear();
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      // Both hex digits must be there: "%4" at the end of the value is refused.
      if (i + 2 >= enc.size()) return false;
      int a = Hex(enc[i + 1]), b = Hex(enc[i + 2]);
      if (a < 0 || b < 0) return false;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return true;
}

}  // namespace

// Collects plain and starred parameters in two lists, then merges them. params is filled only
// after the whole value has parsed, so it is empty on false, though type may already be set.
bool ParseMediaType(std::string_view value, std::string& type, std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  size_t i = 0;
  SkipSpace(value, i);
  std::string major = Token(value, i);
  if (major.empty()) return false;
  type = base::ToLowerASCII(major);
  // The slash is optional, so that a disposition such as "attachment" parses as well as
  // "text/plain".
  if (i < value.size() && value[i] == '/') {
    ++i;
    std::string minor = Token(value, i);
    if (minor.empty()) return false;
    type += "/" + base::ToLowerASCII(minor);
  }
  SkipSpace(value, i);
  std::vector<std::pair<std::string, std::string>> plain, extended;
  while (i < value.size()) {
    if (value[i] != ';') return false;
    ++i;
    SkipSpace(value, i);
    if (i == value.size()) break;  // a trailing ";" is tolerated
    std::string name = base::ToLowerASCII(Token(value, i));
    // No space is allowed before the equals sign, so "name =x" is refused.
    if (name.empty() || i >= value.size() || value[i] != '=') return false;
    ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // As browsers write it, a backslash escapes only a special character, so a
        // Windows path inside the quotes keeps its backslashes.
        if (c == '\\' && i < value.size() && std::string_view("()<>@,;:\\\"/[]?=").find(value[i]) != std::string_view::npos) {
          // The escaped character is added without its backslash and skipped, so \" gives a quote
          // mark and does not end the value.
          v += value[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) return false;
    } else {
      v = Token(value, i);
      // An empty value is accepted only in quotes.
      if (v.empty()) return false;
    }
    SkipSpace(value, i);
    auto& list = (!name.empty() && name.back() == '*') ? extended : plain;
    // Names are already in lower case, so "Name" and "name" clash, while "filename" and
    // "filename*" sit in different lists and may appear together.
    for (const auto& [k, _] : list) {
      if (k == name) return false;  // duplicate parameter
    }
    list.emplace_back(name, v);
  }
  for (auto& [k, v] : plain) {
    std::string decoded;
    bool overridden = false;
    for (const auto& [ek, ev] : extended) {
      // The starred form wins wherever it stands in the value; if it cannot be decoded, the plain
      // value remains.
      if (ek == k + "*" && DecodeExtended(ev, decoded)) overridden = true;
    }
    params.emplace_back(k, overridden ? decoded : v);
  }
  // Starred parameters without a plain partner come last, under the name without its star; those
  // that cannot be decoded are dropped without failing the parse.
  for (const auto& [ek, ev] : extended) {
    std::string base = ek.substr(0, ek.size() - 1);
    bool have = false;
    for (const auto& [k, _] : params) have = have || k == base;
    std::string decoded;
    if (!have && DecodeExtended(ev, decoded)) params.emplace_back(base, decoded);
  }
  return true;
}

}  // namespace velqor::support
