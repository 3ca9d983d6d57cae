// The Linux forms of the system's trust and proxy: OpenSSL's default CA locations and
// the environment.
#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "base/sysproxy.h"
#include "base/systrust_testutil.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/fakeproxy/fakeproxy.h"
#include "testing/fakewa/test_ca.h"
#include "testing/testenv/testenv.h"

namespace base {
namespace {

// The roots OpenSSL takes by default (here pointed at the server's CA) are the
// system's, and the added certificates count besides them.
TEST(SystemTrustPOSIX, TheDefaultLocationsAreTheSystemRoots) {
  auto srv = velqor::testing::fakehttp::Listener::New("tls server", "systrust", true);
  ASSERT_TRUE(srv) << srv.error().What();
  ASSERT_TRUE((*srv)->Serve());
  auto other = velqor::testing::fakewa::MakeTestCA();
  ASSERT_TRUE(other);
  const int port = (*srv)->Port();
  EXPECT_EQ(testhelp::TLSHandshake(port, "localhost", ""), "certificate verify failed");
  testenv::ScopedEnv env;
  env.Set("SSL_CERT_FILE", (*srv)->CAFile());
  EXPECT_EQ(testhelp::TLSHandshake(port, "localhost", ""), "");
  EXPECT_EQ(testhelp::TLSHandshake(port, "localhost", other->CACertPEM), "");
}

TEST(SystemProxyPOSIX, TheEnvironmentAsLibcurlReadsIt) {
  testenv::ScopedEnv env;
  for (const char* n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.Set(n, "");
  EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), "");
  env.Set("HTTPS_PROXY", "http://upper:1");
  EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), "http://upper:1");
  env.Set("https_proxy", "secure:3128");
  env.Set("http_proxy", "http://plain:8080");
  EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), "http://secure:3128");
  EXPECT_EQ(SystemProxy("https://mmg.whatsapp.net/x"), "http://secure:3128");
  EXPECT_EQ(SystemProxy("http://127.0.0.1:9/"), "http://plain:8080");
  env.Set("NO_PROXY", "whatsapp.net,127.0.0.1");
  EXPECT_EQ(SystemProxy("https://mmg.whatsapp.net/x"), "");
  EXPECT_EQ(SystemProxy("http://127.0.0.1:9/"), "");
  EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), "http://secure:3128");
  env.Set("https_proxy", "");
  env.Set("HTTPS_PROXY", "");
  env.Set("all_proxy", "http://all:1");
  EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), "http://all:1");

  // The HTTP client takes it when given none, and "none" still goes direct.
  velqor::testing::fakeproxy::Proxy proxy;
  env.Set("NO_PROXY", "");
  env.Set("http_proxy", proxy.URL());
  auto r = DoHTTP(Context(), {"GET", "http://127.0.0.1:9/update.json", {}, ""});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->body, "proxied GET http://127.0.0.1:9/update.json");
  HTTPOptions none;
  none.proxy = "none";
  EXPECT_FALSE(DoHTTP(Context(), {"GET", "http://127.0.0.1:9/direct", {}, ""}, none));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace base
