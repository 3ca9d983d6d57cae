/*
 * Checks how the network values are loaded, against a registry created afresh for each test in a
 * temporary directory. The tests write values under one key, load them and compare either the
 * resulting fields or the exact error text. They run from the choice of key, through defaults and
 * the extra demands of linking, to a full set of values and a table of unusable ones. Because
 * messages are compared word for word, rewording an error in the loader means changing the
 * expectations here.
 */
#include "internal/app/svc/network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/testenv/testenv.h"

namespace velqor::app::svc {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

// Gives each test its own directory, which holds both the registry and the certificate files a
// test writes.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's directory.
    root_ = fs::temp_directory_path() / ("velqor-svcnet-" + std::to_string(testenv::Pid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since leftover values
    // would break the tests that expect an empty registry.
    fs::remove_all(root_);
    fs::create_directories(root_);
    reg_ = std::make_unique<platform::Registry>(root_ / "reg");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::unique_ptr<platform::Registry> reg_;
  // Equals the handshake path used in the first test plus "\\WhatsApp", so that test can compare
  // against it directly.
  const std::string key_ = "Software\\VelqorTest\\WhatsApp";
};

TEST_F(NetworkTest, TheKeyFollowsTheHandshakeLocation) {
  EXPECT_EQ(networkKey(std::nullopt), std::make_pair(Hive::LocalMachine, std::string("SOFTWARE\\Velqor\\WhatsApp")));
  winsvc::Handshake hs;
  hs.Root = Hive::CurrentUser;
  hs.Path = "Software\\VelqorTest";
  EXPECT_EQ(networkKey(hs), std::make_pair(Hive::CurrentUser, key_));
}

TEST_F(NetworkTest, MissingValuesKeepTheProductionDefaults) {
  auto n = loadNetwork(*reg_, Hive::CurrentUser, key_);  // no key at all
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->WebSocketURL, "wss://web.whatsapp.com/ws/chat");
  EXPECT_EQ(n->Origin, "https://web.whatsapp.com");
  EXPECT_EQ(n->QRLinkHost, "wa.me");
  EXPECT_FALSE(n->CertRootPublicKey);
  EXPECT_EQ(n->SignaturePrefixes, (std::array<std::string, 3>{}));
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(n->Proxy + n->MediaHostOverride + n->TrustedCertificates, "");
  ASSERT_TRUE(reg_->CreateKey(Hive::CurrentUser, key_));
  ASSERT_TRUE(reg_->SetString(Hive::CurrentUser, key_, "Origin", "  "));  // blank is the same as none
  n = loadNetwork(*reg_, Hive::CurrentUser, key_);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Origin, "https://web.whatsapp.com");
}

// A link attempt needs the root key and the two signature prefixes of a normal number;
// its failure names those still missing and the key they go in.
TEST_F(NetworkTest, ALinkAttemptNamesTheMissingValuesAndWhereTheyGo) {
  // With no key at all loadNetwork still succeeds on defaults, so this failure comes from the
  // linking check alone.
  auto n = loadForLinking(*reg_, Hive::CurrentUser, key_);
  ASSERT_FALSE(n);
  EXPECT_EQ(
      n.error().What(),
      "CertRootKey, AccountSignaturePrefix, DeviceSignaturePrefix not set in HKCU\\Software\\VelqorTest\\WhatsApp: "
      "no number can link until they are. Set them (your Velqor supplier has the values); the next link "
      "attempt uses them");
  ASSERT_TRUE(reg_->CreateKey(Hive::CurrentUser, key_));
  // 64 digits decode to 32 bytes of 0xbb, enough to pass the size check.
  ASSERT_TRUE(reg_->SetString(Hive::CurrentUser, key_, "CertRootKey", std::string(64, 'b')));
  ASSERT_TRUE(reg_->SetString(Hive::CurrentUser, key_, "DeviceSignaturePrefix", "0601"));
  n = loadForLinking(*reg_, Hive::CurrentUser, key_);
  ASSERT_FALSE(n);
  // The message must start with the one name still missing, which shows that the two values just
  // set have left the list.
  EXPECT_TRUE(n.error().What().starts_with("AccountSignaturePrefix not set in ")) << n.error().What();
  ASSERT_TRUE(reg_->SetString(Hive::CurrentUser, key_, "AccountSignaturePrefix", "0600"));
  n = loadForLinking(*reg_, Hive::CurrentUser, key_);
  ASSERT_TRUE(n) << n.error().What();
  // The explicit length 2 is needed because the second byte is zero; without it the string would
  // end after 0x06.
  EXPECT_EQ(n->SignaturePrefixes[0], std::string("\x06\x00", 2));
  // An unusable value fails as when the service starts.
  ASSERT_TRUE(reg_->SetString(Hive::CurrentUser, key_, "CertRootKey", "abc"));
  n = loadForLinking(*reg_, Hive::CurrentUser, key_);
  ASSERT_FALSE(n);
  // Both calls must give the same text, as loadForLinking hands a load error on unchanged instead
  // of adding its own.
  EXPECT_EQ(n.error().What(), loadNetwork(*reg_, Hive::CurrentUser, key_).error().What());
}

TEST_F(NetworkTest, EveryValueIsRead) {
  ASSERT_TRUE(reg_->CreateKey(Hive::CurrentUser, key_));
  // An ASSERT returns only from the function it stands in, here the lambda, so a failed write is
  // recorded but the test goes on.
  auto set = [&](const char* name, const std::string& v) {
    ASSERT_TRUE(reg_->SetString(Hive::CurrentUser, key_, name, v));
  };
  // The body is no real certificate; the loader looks only for the BEGIN line and keeps the text
  // as it is.
  std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // load. Binary mode keeps the line ends unchanged for the exact comparison below.
  std::ofstream(root_ / "ca.pem", std::ios::binary) << pem;
  set("WebSocketURL", "wss://127.0.0.1:4431/ws/chat");
  set("Origin", "https://web.whatsapp.com ");
  set("Proxy", "http://u:p@127.0.0.1:3128");
  set("MediaHost", "127.0.0.1:4432");
  set("QRLinkHost", "wa.test.invalid");
  set("CertRootKey", std::string(60, '0') + "a1FF");
  set("AccountSignaturePrefix", "0600");
  set("HostedAccountSignaturePrefix", "06 01");
  // Stored as binary while the other two prefixes are hex text, so both forms are covered in one
  // load.
  ASSERT_TRUE(reg_->SetBinary(Hive::CurrentUser, key_, "DeviceSignaturePrefix", std::string("\x06\x02", 2)));
  set("TrustedCertificatesFile", (root_ / "ca.pem").string());
  auto n = loadNetwork(*reg_, Hive::CurrentUser, key_);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->WebSocketURL, "wss://127.0.0.1:4431/ws/chat");
  // The value was set with a trailing space, which trimming removes.
  EXPECT_EQ(n->Origin, "https://web.whatsapp.com");
  EXPECT_EQ(n->Proxy, "http://u:p@127.0.0.1:3128");
  EXPECT_EQ(n->MediaHostOverride, "127.0.0.1:4432");
  EXPECT_EQ(n->QRLinkHost, "wa.test.invalid");
  ASSERT_TRUE(n->CertRootPublicKey);
  // The 60 zeros fill bytes 0 to 29, so "a1" lands in byte 30 and "FF" in byte 31; the mixed case
  // shows that both kinds of hex letter are accepted.
  EXPECT_EQ((*n->CertRootPublicKey)[29], 0);
  EXPECT_EQ((*n->CertRootPublicKey)[30], 0xa1);
  EXPECT_EQ((*n->CertRootPublicKey)[31], 0xff);
  EXPECT_EQ(n->SignaturePrefixes, (std::array<std::string, 3>{std::string("\x06\x00", 2), std::string("\x06\x01", 2),
                                                              std::string("\x06\x02", 2)}));
  EXPECT_EQ(n->TrustedCertificates, pem);
}

TEST_F(NetworkTest, UnusableValuesFailNamingTheValue) {
  std::ofstream(root_ / "not.pem") << "hello";
  const std::string where = "HKCU\\Software\\VelqorTest\\WhatsApp\\";
  // One unusable value each: `set` writes it and `want` is the whole message expected. The root
  // key cases separate the two checks, as 62 digits are valid hex but only 31 bytes, while 64
  // times 'g' has the right length but is not hex.
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string want;
  } cases[] = {
      {"short root key", [&] { (void)reg_->SetString(Hive::CurrentUser, key_, "CertRootKey", std::string(62, '1')); },
       where + "CertRootKey must be 32 bytes, written as 64 hex digits or as binary"},
      {"root key not hex", [&] { (void)reg_->SetString(Hive::CurrentUser, key_, "CertRootKey", std::string(64, 'g')); },
       where + "CertRootKey must be 32 bytes, written as 64 hex digits or as binary"},
      {"prefix as a number", [&] { (void)reg_->SetDWord(Hive::CurrentUser, key_, "DeviceSignaturePrefix", 0x0602); },
       where + "DeviceSignaturePrefix must be 2 bytes, written as 4 hex digits or as binary"},
      {"three-byte prefix", [&] { (void)reg_->SetBinary(Hive::CurrentUser, key_, "AccountSignaturePrefix", "abc"); },
       where + "AccountSignaturePrefix must be 2 bytes, written as 4 hex digits or as binary"},
      {"plain http",
       [&] { (void)reg_->SetString(Hive::CurrentUser, key_, "WebSocketURL", "https://web.whatsapp.com"); },
       where + "WebSocketURL must be a wss:// address, not \"https://web.whatsapp.com\""},
      {"unencrypted WebSocket",
       [&] { (void)reg_->SetString(Hive::CurrentUser, key_, "WebSocketURL", "ws://web.whatsapp.com/ws/chat"); },
       where + "WebSocketURL must be a wss:// address, not \"ws://web.whatsapp.com/ws/chat\""},
      {"missing certificates",
       [&] {
         (void)reg_->SetString(Hive::CurrentUser, key_, "TrustedCertificatesFile", (root_ / "gone.pem").string());
       },
       "cannot read the trusted certificates " + base::Quote((root_ / "gone.pem").string()) + " named by " + where +
           "TrustedCertificatesFile: it must be a PEM file"},
      {"not a PEM file",
       [&] { (void)reg_->SetString(Hive::CurrentUser, key_, "TrustedCertificatesFile", (root_ / "not.pem").string()); },
       "cannot read the trusted certificates " + base::Quote((root_ / "not.pem").string()) + " named by " + where +
           "TrustedCertificatesFile: it must be a PEM file"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    (void)reg_->DeleteKey(Hive::CurrentUser, key_);
    // Each case starts from an empty key. loadNetwork stops at the first unusable value, so a bad
    // CertRootKey left from an earlier case would hide the prefix error a later one expects.
    ASSERT_TRUE(reg_->CreateKey(Hive::CurrentUser, key_));
    c.set();
    auto n = loadNetwork(*reg_, Hive::CurrentUser, key_);
    // Guards the error() call below, which needs a failed result; if a case loads after all, the
    // test ends here and later cases do not run.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().What(), c.want);
  }
}

}  // namespace
}  // namespace velqor::app::svc
