#include "internal/sqlitedsn/sqlitedsn.h"

#include <filesystem>
#include <system_error>

#include "base/pathtext.h"

namespace velqor::sqlitedsn {

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Windows path forms are recognised as text on every system: a path that starts with
// a slash or backslash, or with a drive letter and a colon, is already absolute.
bool IsAbsolute(std::string_view p) {
  if (!p.empty() && IsSlash(p[0])) return true;
  return p.size() >= 2 && IsLetter(p[0]) && p[1] == ':';
}

}  // namespace

std::string File(std::string_view path) {
  std::string p(path);
  if (!IsAbsolute(p)) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(base::U8Path(p), ec);
    if (!ec) p = base::PathText(abs);
  }
  std::string out = "file:///";
  size_t start = (!p.empty() && IsSlash(p[0])) ? 1 : 0;
  for (size_t i = start; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '\\':
        out += '/';
        break;
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace velqor::sqlitedsn
