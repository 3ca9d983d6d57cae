#include "internal/supportlog/text.h"

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/regex.h"
#include "base/strings.h"
#include "internal/supportlog/supportlog.h"

namespace velqor::supportlog {
namespace text {

std::string MaskLongRuns(std::string_view s) {
  static const RE2 re(R"(\+?\d{10,})");
  return base::ReplaceMatches(s, re, [](std::string& out, auto g) { out += Mask(g[0]); });
}

std::string Clean(std::string_view s, bool mask) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = base::DecodeRune(s, i, len);
    i += len;
    if (r < 32 || r == 0x2028 || r == 0x2029) r = ' ';
    base::AppendUTF8(out, r);
  }
  std::string trimmed(base::TrimSpace(out));
  return mask ? MaskLongRuns(trimmed) : trimmed;
}

}  // namespace text

std::string Mask(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() <= 5) return digits;
  return std::string(digits.size() - 5, '*') + digits.substr(digits.size() - 5);
}

std::string RemoveCredentials(std::string_view s) {
  std::string out(s);
  // A bearer value is a credential on its own, wherever it is written.
  static const RE2 bearer(R"((?i)\bbearer\s+\S+)");
  RE2::GlobalReplace(&out, bearer, "[removed]");
  // A credential assignment goes whole: the key word, and its value together
  // with an authentication scheme word written before it ("Authorization: Basic
  // dXNlcjpwYXNz" must not leave the encoded secret behind).
  static const RE2 credential(
      R"((?i)\b(token|secret|password|passwd|api[_-]?key|authorization)\b\s*[:=]\s*(?:(?:basic|bearer|digest|negotiate|ntlm|token)\s+)?\S+)");
  RE2::GlobalReplace(&out, credential, "[removed]");
  return out;
}

std::string Scrub(std::string_view s) {
  // WhatsApp addresses of phone numbers shrink to the number, which is masked next.
  static constexpr std::string_view kUserServer = "@s.whatsapp.net";
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0;;) {
    size_t at = s.find(kUserServer, pos);
    out.append(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + kUserServer.size();
  }
  out = text::MaskLongRuns(out);
  out = RemoveCredentials(out);
  static const RE2 email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)");
  RE2::GlobalReplace(&out, email, "[e-mail removed]");
  return out;
}

}  // namespace velqor::supportlog
