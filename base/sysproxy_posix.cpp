// The system's proxy where there is no system setting to read: the environment, as
// libcurl reads it, so the WebSocket and the HTTP client choose alike.
#include <cstdlib>

#include "base/sysproxy.h"

namespace base {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string SystemProxy(std::string_view url) {
  std::string scheme, host;
  if (!ProxyTarget(url, scheme, host)) return "";
  std::string no_proxy = Env("no_proxy");
  if (no_proxy.empty()) no_proxy = Env("NO_PROXY");
  if (NoProxyBypasses(no_proxy, host)) return "";
  std::string proxy;
  if (scheme == "https") {
    proxy = Env("https_proxy");
    if (proxy.empty()) proxy = Env("HTTPS_PROXY");
  } else if (scheme == "http") {
    // Only the lower-case name: a CGI program's HTTP_PROXY is the request's header.
    proxy = Env("http_proxy");
  }
  if (proxy.empty()) proxy = Env("all_proxy");
  if (proxy.empty()) proxy = Env("ALL_PROXY");
  // libcurl takes a proxy written without a scheme as an HTTP proxy.
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace base
