#include "base/url.h"
#include "base/strings.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace base {

namespace {

struct URLDel {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, URLDel>;

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Fill(CURLU* u, URLParts& out) {
  out.scheme = Part(u, CURLUPART_SCHEME);
  out.scheme = ToLowerASCII(out.scheme);
  out.host = Part(u, CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    auto pct = out.host.find('%');  // zone index
    if (pct != std::string::npos) out.host.resize(pct);
  }
  out.port = Part(u, CURLUPART_PORT);
  out.target = Part(u, CURLUPART_PATH);
  if (out.target.empty()) out.target = "/";
  if (std::string q = Part(u, CURLUPART_QUERY); !q.empty()) out.target += "?" + q;
  out.user = Part(u, CURLUPART_USER, CURLU_URLDECODE);
  out.password = Part(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  out.full = Part(u, CURLUPART_URL);
  return !out.host.empty() && !out.full.empty();
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
  }
  return false;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::optional<std::array<uint8_t, 4>> v4;
  auto* cur = &head;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    i = 2;
  }
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    std::string_view group = s.substr(i, j - i);
    if (group.find('.') != std::string_view::npos) {
      if (j != s.size()) return std::nullopt;
      v4 = ParseIPv4(group);
      if (!v4) return std::nullopt;
      i = j;
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    uint16_t v = 0;
    for (char c : group) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = static_cast<uint16_t>(v * 16 +
                                (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)));
    }
    cur->push_back(v);
    if (j == s.size()) {
      i = j;
      break;
    }
    if (s.substr(j, 2) == "::") {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      i = j + 2;
      if (i == s.size()) break;
    } else {
      i = j + 1;
      if (i == s.size()) return std::nullopt;
    }
  }
  size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size() - (v4 ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t k = 0; k < all.size(); ++k) {
    out[2 * k] = static_cast<uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(all[k] & 0xff);
  }
  if (v4) std::copy(v4->begin(), v4->end(), out.begin() + 12);
  return out;
}

}  // namespace

bool ParseURL(std::string_view text, URLParts& out) {
  std::string t(Trim(text));
  if (t.empty() || HasControl(t)) return false;
  URLPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  return Fill(u.get(), out);
}

bool ResolveURL(std::string_view base, std::string_view ref, std::string& out) {
  std::string b(Trim(base)), r(Trim(ref));
  if (r.empty() || HasControl(r) || HasControl(b)) return false;
  URLPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  URLParts p;
  if (!Fill(u.get(), p)) return false;
  out = p.full;
  return true;
}

bool IsLoopbackIP(std::string_view host) {
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  auto v6 = ParseIPv6(host);
  if (!v6) return false;
  const auto& a = *v6;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && a[static_cast<size_t>(i)] == 0;
  if (zero10 && a[10] == 0xff && a[11] == 0xff) return a[12] == 127;  // IPv4-mapped
  for (int i = 0; i < 15; ++i) {
    if (a[static_cast<size_t>(i)] != 0) return false;
  }
  return a[15] == 1;
}

URLVerdict JudgeURL(std::string_view text, bool allowInsecureLoopback) {
  URLParts p;
  if (!ParseURL(text, p)) return URLVerdict::Unparsable;
  if (p.scheme == "https") return URLVerdict::OK;
  if (p.scheme == "http" && allowInsecureLoopback && IsLoopbackIP(p.host)) return URLVerdict::OK;
  return URLVerdict::NotHTTPS;
}

}  // namespace base
