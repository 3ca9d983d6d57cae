// The Windows forms of the system's trust and proxy, against the system itself: a CA
// put into the machine's ROOT store, and WinHTTP's machine proxy setting.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "base/encoding.h"
#include "base/httpclient.h"
#include "base/strings.h"
#include "base/sysproxy.h"
#include "base/systrust_testutil.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/fakeproxy/fakeproxy.h"

namespace base {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA certificate in the local machine's ROOT store while it lives, where Windows
// keeps that store: a key named by the certificate's SHA-1 thumbprint under
// HKLM\SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates, whose "Blob" holds
// the certificate as the store's property 32. (Wine's CertAddEncodedCertificateToStore
// does not reach the store its chain engine reads.)
class MachineRoot {
 public:
  explicit MachineRoot(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    X509_free(cert);
    if (n <= 0) return;
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sn = 0;
    EVP_Digest(der, static_cast<size_t>(n), sha1, &sn, EVP_sha1(), nullptr);
    key_ = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" +
           ToUpperASCII(HexEncode(std::string(reinterpret_cast<char*>(sha1), sn)));
    std::string blob = LE(32) + LE(1) + LE(static_cast<uint32_t>(n)) + std::string(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != 0)
      return;
    ok_ = RegSetValueExA(k, "Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                         static_cast<DWORD>(blob.size())) == 0;
    RegCloseKey(k);
  }
  ~MachineRoot() {
    if (!key_.empty()) RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  static std::string LE(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }
  std::string key_;
  bool ok_ = false;
};

// Each case below is a process of its own under CTest: Wine's chain engine reads the
// ROOT store once, when a process first asks it.

// A server whose CA is in the machine's ROOT store is trusted with no certificates of
// the installation's own, by the WebSocket's TLS (OpenSSL) and by the HTTP client
// (libcurl on Schannel); the name is still checked.
TEST(SystemTrustWindows, AServerUnderAMachineRootIsTrusted) {
  auto srv = velqor::testing::fakehttp::Listener::New("tls server", "systrust", true);
  ASSERT_TRUE(srv) << srv.error().What();
  ASSERT_TRUE((*srv)->Serve());
  const int port = (*srv)->Port();
  MachineRoot root(ReadAll((*srv)->CAFile()));
  ASSERT_TRUE(root.ok()) << "cannot add to the machine's ROOT store";
  EXPECT_EQ(testhelp::TLSHandshake(port, "localhost", ""), "");
  EXPECT_EQ(testhelp::TLSHandshake(port, "elsewhere.example", ""), "certificate verify failed");
  auto r = DoHTTP(Context(), {"GET", (*srv)->URL() + "/", {}, ""});
  EXPECT_TRUE(r) << r.error().What();
}

// Without it, both refuse the server; certificates given to them are still trusted.
TEST(SystemTrustWindows, WithoutItTheServerIsRefused) {
  auto srv = velqor::testing::fakehttp::Listener::New("tls server", "systrust", true);
  ASSERT_TRUE(srv) << srv.error().What();
  ASSERT_TRUE((*srv)->Serve());
  const int port = (*srv)->Port();
  EXPECT_EQ(testhelp::TLSHandshake(port, "localhost", ""), "certificate verify failed");
  EXPECT_EQ(testhelp::TLSHandshake(port, "localhost", ReadAll((*srv)->CAFile())), "");
  // Schannel checks the server against the system's store itself; Wine's Schannel
  // lets this server through, so only Windows shows the refusal.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    std::cout << "under Wine: Schannel's refusal of an untrusted server is not shown here\n";
  } else {
    EXPECT_FALSE(DoHTTP(Context(), {"GET", (*srv)->URL() + "/", {}, ""}));
  }
}

// WinHTTP's machine setting for the test's length, the one before put back after.
class WinHTTPProxy {
 public:
  WinHTTPProxy(const std::wstring& proxy, const std::wstring& bypass) {
    saved_ok_ = WinHttpGetDefaultProxyConfiguration(&saved_);
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = const_cast<wchar_t*>(proxy.c_str());
    info.lpszProxyBypass = bypass.empty() ? nullptr : const_cast<wchar_t*>(bypass.c_str());
    set_ = WinHttpSetDefaultProxyConfiguration(&info);
  }
  ~WinHTTPProxy() {
    if (saved_ok_) {
      WinHttpSetDefaultProxyConfiguration(&saved_);
      if (saved_.lpszProxy) GlobalFree(saved_.lpszProxy);
      if (saved_.lpszProxyBypass) GlobalFree(saved_.lpszProxyBypass);
    } else {
      WINHTTP_PROXY_INFO direct{};
      direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
      WinHttpSetDefaultProxyConfiguration(&direct);
    }
  }
  bool ok() const { return set_; }

 private:
  WINHTTP_PROXY_INFO saved_{};
  bool saved_ok_ = false;
  bool set_ = false;
};

// The machine's WinHTTP proxy is what a service has: the HTTP client and the WebSocket
// take it when they are given none, and its bypass list is kept. (The other suites
// share the prefix and may run meanwhile: loopback stays out of the proxy.)
TEST(SystemProxyWindows, WinHTTPsMachineSetting) {
  velqor::testing::fakeproxy::Proxy proxy;
  const std::string address = proxy.Address();
  const std::wstring addr(address.begin(), address.end());
  {
    WinHTTPProxy setting(L"http=" + addr + L";https=" + addr, L"<local>;127.0.0.1;localhost;*.bypassed.example");
    ASSERT_TRUE(setting.ok()) << GetLastError();
    EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), proxy.URL());
    EXPECT_EQ(SystemProxy("http://update.example/x"), proxy.URL());
    EXPECT_EQ(SystemProxy("http://127.0.0.1:9/x"), "");
    EXPECT_EQ(SystemProxy("https://media.bypassed.example/x"), "");
    EXPECT_EQ(SystemProxy("https://intranet/x"), "");
    auto r = DoHTTP(Context(), {"GET", "http://update.example/update.json", {}, ""});
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->body, "proxied GET http://update.example/update.json");
    // A proxy of the caller's own, or none, comes first.
    HTTPOptions own;
    own.proxy = "http://127.0.0.1:9";
    EXPECT_FALSE(DoHTTP(Context(), {"GET", "http://update.example/own", {}, ""}, own));
  }
  EXPECT_EQ(SystemProxy("wss://web.whatsapp.com/ws/chat"), "");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("GET http://update.example/update.json HTTP/1.1\r\n", 0), 0u)
      << proxy.Requests()[0];
}

}  // namespace
}  // namespace base
