/*
 * Holds the string handling behind the choice of a proxy, with no system calls. ProxyTarget
 * reduces a URL to a scheme and a bare host, the form the bypass checks compare against. Both
 * WinHTTP functions and NoProxyBypasses cut their lists with Entries, which drops empty entries,
 * and then take the first entry that decides the matter.
 */
#include "base/sysproxy.h"

#include <vector>

#include "base/strings.h"

namespace base {

namespace {

// The entries of a list, split at any of seps, without the white space around them.
std::vector<std::string_view> Entries(std::string_view list, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // With start equal to the size, substr is still valid and gives an empty entry, which is
  // dropped; end + 1 then passes the size and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find_first_of(seps, start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view e = TrimASCIISpace(list.substr(start, end - start));
    if (!e.empty()) out.push_back(e);
    start = end + 1;
  }
  return out;
}

// A pattern with '*' for any run of characters, matched without ASCII case.
bool Glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && EqualFoldASCII(pat.substr(p, 1), s.substr(i, 1))) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      // On a mismatch only the latest '*' is retried, taking one more character. For "*.b" against
      // "a.b.b" the first ".b" matches too early, so the scan goes back and lets '*' cover "a.b".
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool ProxyTarget(std::string_view url, std::string& scheme, std::string& host) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = ToLowerASCII(url.substr(0, sep));
  if (scheme == "wss") scheme = "https";
  if (scheme == "ws") scheme = "http";
  std::string_view auth = url.substr(sep + 3);
  // The path and query go first, so an '@' or ':' in them cannot be taken for part of the
  // authority.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the user part: "u:p@q@h:443" leaves "h:443", and the host is "h".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(auth.substr(1, close - 1));
  } else {
    host = std::string(auth.substr(0, auth.rfind(':')));
  }
  return !host.empty();
}

std::string PickWinHTTPProxy(std::string_view list, std::string_view scheme) {
  std::string_view chosen, any;
  for (std::string_view e : Entries(list, "; \t\r\n")) {
    std::string_view server = e;
    size_t eq = e.find('=');
    if (eq != std::string_view::npos) server = e.substr(eq + 1);
    // A server may be written with its own scheme; a WinHTTP proxy is spoken to in
    // plain HTTP whatever it says.
    if (size_t s = server.find("://"); s != std::string_view::npos) server = server.substr(s + 3);
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    if (server.empty()) continue;
    if (eq == std::string_view::npos) {
      if (any.empty()) any = server;
    } else if (EqualFoldASCII(e.substr(0, eq), scheme)) {
      chosen = server;
      break;
    }
  }
  if (chosen.empty()) chosen = any;
  if (chosen.empty()) return "";
  std::string out = "http://" + std::string(chosen);
  // Without a port WinHTTP speaks to port 80.
  size_t colon = chosen.rfind(':');
  // The colons in a bare "[::1]" belong to the address, so it still needs a port, while
  // "[::1]:8080" does not end in ']' and is left as it is.
  if (colon == std::string_view::npos || (chosen.front() == '[' && chosen.back() == ']')) out += ":80";
  return out;
}

bool WinHTTPBypasses(std::string_view list, std::string_view host) {
  for (std::string_view e : Entries(list, "; \t\r\n")) {
    if (EqualFoldASCII(e, "<local>")) {
      // An IPv6 address has no dot either, so the colon test keeps it from passing as a local
      // name.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    if (size_t s = e.find("://"); s != std::string_view::npos) e = e.substr(s + 3);
    if (Glob(e, host)) return true;
  }
  return false;
}

bool NoProxyBypasses(std::string_view list, std::string_view host) {
  for (std::string_view e : Entries(list, ",")) {
    if (e == "*") return true;
    if (!e.empty() && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    // An entry made only of dots is empty by now and would otherwise match a host that ends in a
    // dot.
    if (e.empty()) continue;
    if (EqualFoldASCII(e, host)) return true;
    // The dot before the suffix keeps "example.com" from matching "notexample.com", while
    // "a.example.com" matches. The size test comes first so that the index cannot wrap around.
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        EqualFoldASCII(host.substr(host.size() - e.size()), e)) {
      return true;
    }
  }
  return false;
}

}  // namespace base
