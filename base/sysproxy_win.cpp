// The system's proxy on Windows: WinHTTP's default configuration, the machine-wide
// setting that services (which have no user's Internet settings) are meant to use.
#include <windows.h>
#include <winhttp.h>

#include "base/sysproxy.h"

namespace base {

namespace {

std::string Narrow(const wchar_t* w) {
  if (!w || !*w) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

std::string SystemProxy(std::string_view url) {
  std::string scheme, host;
  if (!ProxyTarget(url, scheme, host)) return "";
  WINHTTP_PROXY_INFO info{};
  // No setting, or one that cannot be read, is a direct connection, as for WinHTTP.
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return "";
  std::string list = Narrow(info.lpszProxy), bypass = Narrow(info.lpszProxyBypass);
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  if (!named || WinHTTPBypasses(bypass, host)) return "";
  return PickWinHTTPProxy(list, scheme);
}

}  // namespace base
