/*
 * Runs the client against a real HTTP server on a free loopback port and a registry kept in a
 * temporary directory. The fixture's server recomputes each request's signature before routing it,
 * using the fixture's secret, and answers 401 on a mismatch. Tests publish a port and a secret,
 * connect through the registry, and then judge both the client's replies and what the server
 * recorded. Publish depends on SetUp having bound the port.
 */
#include "internal/client/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "internal/api/sign.h"
#include "testing/testenv/testenv.h"

namespace velqor::client {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories; remove_all then clears what an earlier run may have left.
    root_ = fs::temp_directory_path() / ("velqor-client-" + std::to_string(testenv::Pid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    reg_ = std::make_unique<platform::Registry>(root_);
    ASSERT_TRUE(reg_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
    // The raw form of the hex "0102ABcd" that the tests publish.
    secret_ = std::string("\x01\x02\xab\xcd", 4);
    srv_.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& res) {
      std::string sig = api::Sign(secret_, r.method, r.target, r.get_header_value("X-VQ-Timestamp"),
                                  r.get_header_value("X-VQ-Nonce"), r.body);
      seen_ctype_ = r.get_header_value("Content-Type");
      // Recorded before the signature is compared, so refused requests are counted too.
      nonces_.push_back(r.get_header_value("X-VQ-Nonce"));
      if (sig != r.get_header_value("X-VQ-Signature")) {
        res.status = 401;
        res.set_content(R"({"success":false,"code":"bad_signature","message":"request not authorised"})",
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Unhandled passes the request on to the routes registered below.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"1.4.2","profiles":[]})", "application/json");
    });
    srv_.Get("/html",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>hi</p>", "text/html"); });
    srv_.Post("/api/ui/launch", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"url":"http://127.0.0.1/ui/launch?t=abc"})", "application/json");
    });
    // Binding comes before the thread starts, so the port is known here, and the loop below holds
    // the test back until the server is running.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    StopServer();
    fs::remove_all(root_);
  }
  // Stops the server and waits for its thread: a second stop while the thread still
  // runs would find the listening socket gone.
  void StopServer() {
    // Makes a second call harmless: TearDown calls this again after a test that has already
    // stopped the server.
    if (!th_.joinable()) return;
    srv_.stop();
    th_.join();
  }
  // Writes the two values Connect reads. Calling it again replaces the secret for later
  // connections, while clients already connected keep the one they decoded.
  void Publish(const std::string& secret_hex) {
    ASSERT_TRUE(reg_->SetQWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", static_cast<uint64_t>(port_)));
    ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", secret_hex));
  }
  fs::path root_;
  std::unique_ptr<platform::Registry> reg_;
  std::string secret_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  // This and nonces_ are filled on the server's side, so tests look at them once Do has returned.
  std::string seen_ctype_;
  std::vector<std::string> nonces_;
};

// Follows Connect's checks in order, adding one registry value at a time so that each step reaches
// the next error. The lower-case root in the last row gets past the root check, which shows that
// its case is ignored.
TEST_F(ClientTest, ConnectErrors) {
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velqor", "bad registry key \"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Velqor\""},
      {"HKLM\\SOFTWARE\\Nothing", "the Velqor service is not installed"},
      {"hklm\\SOFTWARE\\Velqor", "the Velqor service is not running"},
  };
  for (const auto& c : cases) {
    auto r = Client::Connect(c.key, *reg_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  // A port stored as text is treated like a missing one; the same number as a DWORD lets Connect
  // go on to the secret.
  ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", "17891"));
  EXPECT_EQ(Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_).error().What(), "the Velqor service is not running");
  ASSERT_TRUE(reg_->SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", 17891));
  EXPECT_EQ(Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_).error().What(), "the Velqor secret is missing");
  // The first has an odd number of digits, the second a character that is not a hex digit.
  for (const char* bad : {"abc", "0g"}) {
    ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", bad));
    EXPECT_EQ(Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_).error().What(), "the Velqor secret is malformed");
  }
  ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", "aBcD"));
  EXPECT_TRUE(Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_));
}

TEST_F(ClientTest, SignedRequestsAndReplies) {
  Publish("0102ABcd");
  auto c = Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_);
  ASSERT_TRUE(c) << c.error().What();
  auto st = (*c)->Do("GET", "/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->first, 200);
  EXPECT_EQ(st->second["version"], "1.4.2");
  EXPECT_EQ(seen_ctype_, "application/json");
  auto html = (*c)->Do("GET", "/html");
  EXPECT_EQ(html->first, 200);
  // HTML does not parse as JSON, so the reply is the empty object although the status is 200.
  EXPECT_TRUE(html->second.empty());
  EXPECT_EQ(*(*c)->LaunchURL(), "http://127.0.0.1/ui/launch?t=abc");
  // One nonce for each request so far: status, html and launch.
  EXPECT_EQ(nonces_.size(), 3u);
  EXPECT_NE(nonces_[0], nonces_[1]);
  // Sixteen random bytes written as hex give 32 characters.
  EXPECT_EQ(nonces_[0].size(), 32u);
  // A wrong secret: the 401 envelope comes back as an answer.
  Publish("ffff");
  auto bad = Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_);
  auto r = (*bad)->Do("GET", "/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 401);
  EXPECT_EQ(r->second["code"], "bad_signature");
  // The 401 envelope has no url, so LaunchURL reports its own error rather than the service's
  // code.
  EXPECT_EQ((*bad)->LaunchURL().error().What(), "the service did not give a dashboard link");
  // The first client still holds the old port, where nothing listens any more, so this failure is
  // one of transport and not an HTTP status.
  StopServer();
  EXPECT_EQ((*c)->Do("GET", "/api/status").error().What(), "cannot reach the Velqor service");
}

// Covers a bad number directly in an object, one nested in an array inside an object, and a
// payload that is itself binary.
TEST_F(ClientTest, PayloadWithoutAJSONFormIsRefusedNotSentEmpty) {
  Publish("0102ABcd");
  auto c = Client::Connect("HKLM\\SOFTWARE\\Velqor", *reg_);
  ASSERT_TRUE(c) << c.error().What();
  struct Case {
    nlohmann::json payload;
    std::string want;
  } cases[] = {
      {{{"amount", std::nan("")}}, "cannot encode the request: the number NaN has no JSON form"},
      {{{"list", {1, -HUGE_VAL}}}, "cannot encode the request: the number -Inf has no JSON form"},
      {nlohmann::json::binary({1, 2}), "cannot encode the request: binary data has no JSON form"},
  };
  for (const auto& k : cases) {
    auto r = (*c)->Do("POST", "/api/ui/launch", &k.payload);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().What(), k.want);
  }
  EXPECT_TRUE(nonces_.empty());  // nothing reached the service
  nlohmann::json fine = {{"amount", 1.5}};
  // A true result only says that some answer came, whatever its status; the nonce count below
  // confirms that the request arrived.
  EXPECT_TRUE((*c)->Do("POST", "/api/ui/launch", &fine));
  EXPECT_EQ(nonces_.size(), 1u);
}

}  // namespace
}  // namespace velqor::client
