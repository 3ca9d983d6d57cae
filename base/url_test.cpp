#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The parts a connection is made from: where the authority ends (at "/", "?" or "#"),
// which "@" ends the user's part, and what the request line carries.
TEST(URL, PartsOfAnAddress) {
  struct {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    const char* user;
    const char* password;
  } cases[] = {
      {"wss://web.whatsapp.com/ws/chat", "wss", "web.whatsapp.com", "", "/ws/chat", "", ""},
      {"wss://host?x=1", "wss", "host", "", "/?x=1", "", ""},
      {"wss://host#frag", "wss", "host", "", "/", "", ""},
      {"wss://host:8443/ws/chat?x=1#f", "wss", "host", "8443", "/ws/chat?x=1", "", ""},
      {"wss://host?to=a@b", "wss", "host", "", "/?to=a@b", "", ""},
      {"WSS://host/a@b", "wss", "host", "", "/a@b", "", ""},
      {"http://u:p%40ss@proxy:3128", "http", "proxy", "3128", "/", "u", "p@ss"},
      {"wss://[::1]:8443/ws", "wss", "::1", "8443", "/ws", "", ""},
  };
  for (const auto& c : cases) {
    URLParts p;
    ASSERT_TRUE(ParseURL(c.url, p)) << c.url;
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.target, c.target) << c.url;
    EXPECT_EQ(p.user, c.user) << c.url;
    EXPECT_EQ(p.password, c.password) << c.url;
  }
  for (const char* bad : {"", "host/ws/chat", "wss://", "wss://:443/ws", "wss://host:99999", "wss://host:abc",
                          "wss://ho st/", "wss://[::1/ws"}) {
    URLParts p;
    EXPECT_FALSE(ParseURL(bad, p)) << bad;
  }
}

}  // namespace
}  // namespace base
