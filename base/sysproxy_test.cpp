/*
 * Runs the string rules behind the system proxy lookup over tables of inputs: choosing an entry
 * from a proxy list, matching a host against bypass lists, and splitting an address into scheme
 * and host. The functions take their input as arguments, so no proxy setting has to be made first.
 */
#include "base/sysproxy.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// An entry named for the scheme wins wherever it stands in the list, and one with no scheme is the
// fallback; with neither, the result is empty. An entry without a port gets 80, even for https.
TEST(SystemProxy, PicksTheWinHTTPEntryForTheScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* want;
  } cases[] = {
      {"proxy.corp:3128", "https", "http://proxy.corp:3128"},
      {"proxy.corp:3128", "http", "http://proxy.corp:3128"},
      {"proxy.corp", "https", "http://proxy.corp:80"},
      {"http=web:80;https=secure:8443", "https", "http://secure:8443"},
      {"http=web:80;https=secure:8443", "http", "http://web:80"},
      {"HTTPS=secure:8443 fallback:3128", "https", "http://secure:8443"},
      {"fallback:3128;https=secure:8443", "https", "http://secure:8443"},
      {"http=web:80", "https", ""},
      {"ftp=f:21;any:8080", "https", "http://any:8080"},
      {"http://proxy.corp:3128/", "https", "http://proxy.corp:3128"},
      {"[fd00::1]:3128", "https", "http://[fd00::1]:3128"},
      {"[fd00::1]", "https", "http://[fd00::1]:80"},
      {"", "https", ""},
      {" ; ", "https", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickWinHTTPProxy(c.list, c.scheme), c.want) << c.list << " / " << c.scheme;
}

// Each row puts one list through both matchers, since their rules differ. A WinHTTP entry must
// match the whole host, with * as a wildcard, while a no_proxy name also covers subdomains, but
// only at a dot: whatsapp.com does not cover notwhatsapp.com.
TEST(SystemProxy, BypassLists) {
  struct Case {
    const char* list;
    const char* host;
    bool winhttp;  // as a WinHTTP bypass list
    bool noproxy;  // as a no_proxy list
  } cases[] = {
      {"<local>", "intranet", true, false},
      {"<local>", "web.whatsapp.com", false, false},
      {"<local>", "127.0.0.1", false, false},
      {"*.corp.example;10.*", "mail.corp.example", true, false},
      {"*.corp.example;10.*", "10.1.2.3", true, false},
      {"*.corp.example;10.*", "corp.example", false, false},
      {"web.whatsapp.com", "WEB.WhatsApp.com", true, true},
      {"whatsapp.com", "web.whatsapp.com", false, true},
      {".whatsapp.com", "web.whatsapp.com", false, true},
      {"whatsapp.com", "notwhatsapp.com", false, false},
      {"localhost, 127.0.0.1", "127.0.0.1", true, true},
      {"localhost 127.0.0.1", "127.0.0.1", true, false},
      {"*", "anything.example", true, true},
      {"", "anything.example", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinHTTPBypasses(c.list, c.host), c.winhttp) << "winhttp " << c.list << " / " << c.host;
    EXPECT_EQ(NoProxyBypasses(c.list, c.host), c.noproxy) << "no_proxy " << c.list << " / " << c.host;
  }
}

// The scheme comes back in lower case with wss counted as https; the host keeps its case and loses
// user, port and brackets.
TEST(SystemProxy, TargetOfAnAddress) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"wss://web.whatsapp.com/ws/chat", "https", "web.whatsapp.com"},
      {"HTTPS://u:p@Media.example:8443/x?y", "https", "Media.example"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1"},
      {"https://[::1]:443/", "https", "::1"},
  };
  for (const auto& c : cases) {
    std::string scheme, host;
    ASSERT_TRUE(ProxyTarget(c.url, scheme, host)) << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
  }
  std::string scheme, host;
  // Text without a scheme, and an address with an empty host, are refused.
  EXPECT_FALSE(ProxyTarget("no address", scheme, host));
  EXPECT_FALSE(ProxyTarget("https:///path", scheme, host));
}

}  // namespace
}  // namespace base
