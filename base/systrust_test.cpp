/*
 * Handshakes with a local TLS server under different sets of added certificates and checks the
 * exact outcome as text, where an empty string means success. The server's CA comes from its own
 * file, and a second, unrelated CA stands for the untrusted case.
 */
#include "base/systrust.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/systrust_testutil.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/fakewa/test_ca.h"

namespace base {
namespace {

using testhelp::TLSHandshake;

// The certificates an installation adds are trusted besides the system's; a server
// under another CA, or presenting a certificate for another name, is refused.
TEST(SystemTrust, AddedCertificatesAndNames) {
  auto srv = velqor::testing::fakehttp::Listener::New("tls server", "systrust", true);
  ASSERT_TRUE(srv) << srv.error().What();
  ASSERT_TRUE((*srv)->Serve());
  auto ca = velqor::testing::fakewa::MakeTestCA();
  auto other = velqor::testing::fakewa::MakeTestCA();
  ASSERT_TRUE(ca && other);
  std::string own;
  {
    std::ifstream in((*srv)->CAFile(), std::ios::binary);
    own.assign(std::istreambuf_iterator<char>(in), {});
  }
  const int port = (*srv)->Port();
  EXPECT_EQ(TLSHandshake(port, "localhost", own), "");
  // The right CA comes second here, so reading must go on past the first certificate.
  EXPECT_EQ(TLSHandshake(port, "localhost", other->CACertPEM + own), "");
  EXPECT_EQ(TLSHandshake(port, "localhost", other->CACertPEM), "certificate verify failed");
  EXPECT_EQ(TLSHandshake(port, "elsewhere.example", own), "certificate verify failed");
  EXPECT_EQ(TLSHandshake(port, "localhost", "not a certificate"),
            "trusted certificates: no PEM certificate in the text");
  std::string broken = own;
  // Overwrites the start of the first base64 line and leaves the BEGIN and END lines whole, so a
  // certificate is found but cannot be decoded.
  broken.replace(broken.find('\n') + 1, 8, "########");
  EXPECT_EQ(TLSHandshake(port, "localhost", broken).rfind("trusted certificates: ", 0), 0u);
}

}  // namespace
}  // namespace base
