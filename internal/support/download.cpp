/*
 * Turns a file name and its bytes into a download that a browser saves instead of showing.
 * sendDownload hands the name to contentDisposition, which has downloadName clean it and then
 * writes it twice: as plain ASCII and as percent-encoded UTF-8. Cleaning works on whole
 * characters, so the length limit cannot split one. Cleaning a cleaned name again must change
 * nothing.
 */
#include "internal/support/download.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace velqor::support {

namespace {

std::vector<int> Runes(std::string_view s) {
  std::vector<int> out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = base::DecodeRune(s, i, len);
    // A real U+FFFD in the text decodes to the same value but takes three bytes, so the length
    // tells it from a bad byte.
    bool invalid = r == 0xFFFD && len == 1;
    i += len;
    if (!invalid) out.push_back(static_cast<int>(r));  // invalid bytes are dropped
  }
  return out;
}

}  // namespace

std::string downloadName(std::string_view name) {
  std::vector<int> rs = Runes(name);
  size_t start = 0;
  for (size_t i = 0; i < rs.size(); ++i) {
    // Both kinds of slash count: "a/b\c.txt" leaves "c.txt", and "dir/" leaves nothing.
    if (rs[i] == '/' || rs[i] == '\\') start = i + 1;
  }
  std::vector<int> kept;
  for (size_t i = start; i < rs.size(); ++i) {
    int r = rs[i];
    switch (r) {
      case '"':
      case ':':
      case '*':
      case '?':
      case '<':
      case '>':
      case '|':
      case ';':
      case '%':
        kept.push_back('_');
        continue;
      default:
        break;
    }
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029) continue;
    if (base::IsFormatRune(static_cast<char32_t>(r))) continue;
    kept.push_back(r);
  }
  // Windows ignores blanks and full stops at the end of a name; a name of dots alone, such as
  // "..", becomes empty here.
  size_t a = 0, b = kept.size();
  while (a < b && (kept[a] == ' ' || kept[a] == '.')) ++a;
  while (b > a && (kept[b - 1] == ' ' || kept[b - 1] == '.')) --b;
  std::vector<int> out(kept.begin() + static_cast<std::ptrdiff_t>(a), kept.begin() + static_cast<std::ptrdiff_t>(b));
  if (out.size() > 100) {
    size_t dot = out.size();
    for (size_t i = out.size(); i-- > 0;) {
      if (out[i] == '.') {
        dot = i;
        break;
      }
    }
    std::vector<int> ext;
    // An ending of up to 8 characters, dot included, survives the cut: 120 characters ending in
    // ".pdf" become 96 plus 4.
    if (dot < out.size() && out.size() - dot <= 8)
      ext.assign(out.begin() + static_cast<std::ptrdiff_t>(dot), out.end());
    std::vector<int> cut(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(100 - ext.size()));
    // The cut may end in blanks or full stops, which must not end the name either.
    while (ext.empty() && !cut.empty() && (cut.back() == ' ' || cut.back() == '.')) cut.pop_back();
    cut.insert(cut.end(), ext.begin(), ext.end());
    out = std::move(cut);
  }
  std::string s;
  for (int r : out) base::AppendUTF8(s, static_cast<char32_t>(r));
  return s.empty() ? "attachment" : s;
}

std::string contentDisposition(std::string_view name) {
  std::string safe = downloadName(name);
  std::string plain;
  for (int r : Runes(safe)) {
    if (r < 0x20 || r > 0x7e || r == '\\')
      plain += '_';
    else
      plain += static_cast<char>(r);
  }
  static const char* hex = "0123456789ABCDEF";
  std::string enc;
  // Works on bytes, so "é" becomes %C3%A9.
  for (unsigned char c : safe) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (c == '+') {
      enc += "%2B";
    } else if (keep) {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + enc;
}

Download sendDownload(std::string_view name, std::string bytes) {
  Download d;
  // The length is taken before the bytes are moved into the body below.
  d.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", contentDisposition(name)},
               {"X-Content-Type-Options", "nosniff"},        {"Content-Security-Policy", "default-src 'none'; sandbox"},
               {"Cache-Control", "private, no-store"},       {"Content-Length", std::to_string(bytes.size())}};
  d.body = std::move(bytes);
  return d;
}

}  // namespace velqor::support
