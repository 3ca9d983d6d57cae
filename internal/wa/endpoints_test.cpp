// The pairing routes over real HTTP against a server on 127.0.0.1 with a real app.db,
// signed requests and a session manager whose answers the test sets.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/server.h"
#include "internal/wa/endpoints.h"
#include "internal/wa/sessions.h"
#include "internal/wa/wa.h"
#include "testing/apitest/apitest.h"
#include "testing/testenv/wait.h"

namespace velqor::wa {
namespace {

class Endpoints : public apitest::RouteTest {
 protected:
  void Configure() override {
    pairing.QRTick = std::chrono::milliseconds(20);
    pairing.QRLifetime = std::chrono::milliseconds(400);
    sessions = wa;
  }
  void AddRoutes(api::Server& s) override {
    RouteOptions po = pairing;
    po.WA = sessions;
    po.DB = fx->db;
    wa::AddRoutes(s.Features(), po);
  }

  std::shared_ptr<apitest::FakeSessions> wa = std::make_shared<apitest::FakeSessions>();
  std::shared_ptr<Sessions> sessions;
  RouteOptions pairing;
};

TEST_F(Endpoints, PairingActions) {
  auto p = Number("Shop");
  struct Case {
    std::string route, message;
  } cases[] = {
      {"pair", "Pairing started"}, {"reconnect", "Reconnecting"}, {"logout", "Logged out"}, {"reset", "Session reset"}};
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/profiles/" + p.ID + "/whatsapp/" + c.route);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"message\":\"" + c.message + "\",\"success\":true}\n");
    EXPECT_EQ(Do("POST", "/api/profiles/nope/whatsapp/" + c.route)->body, Err("not_found", "profile not found"));
  }
  wa->fail = base::Wrap("connect to WhatsApp", ErrNotLinked);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/reconnect")->body,
            Err("profile_not_linked", "This WhatsApp number is not linked"));
  wa->fail = base::Error("this profile is already linked; log out first");
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/pair")->body,
            Err("conflict", "this profile is already linked; log out first"));
  wa->current = {"pairing", "2@abc"};
  EXPECT_EQ(Do("GET", "/api/profiles/" + p.ID + "/whatsapp/qr")->body,
            "{\"qr\":\"2@abc\",\"state\":\"pairing\",\"success\":true}\n");
  Restart([this] { sessions = nullptr; });
  for (std::string r : {"qr", "qr/stream"}) {
    EXPECT_EQ(Do("GET", "/api/profiles/" + p.ID + "/whatsapp/" + r)->body,
              Err("not_available", "WhatsApp connection is not available in this mode"));
  }
}

TEST_F(Endpoints, QRStreamSendsChangesAndEndsWhenConnected) {
  auto p = Number("Shop");
  // The stream ends at "connected", so its lifetime is only a bound a loaded machine
  // never meets.
  Restart([this] { pairing.QRLifetime = testenv::kWait; });
  wa->script = {{"pairing", ""},       {"pairing", ""},    {"pairing", "2@a\"b"},
                {"pairing", "2@a\"b"}, {"pairing", "2@c"}, {"connected", ""}};
  std::string uri = "/api/profiles/" + p.ID + "/whatsapp/qr/stream";
  auto r = Do("GET", uri);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(r->body,
            "data: {\"state\":\"pairing\",\"qr\":\"\"}\n\n"
            "data: {\"state\":\"pairing\",\"qr\":\"2@a\\\"b\"}\n\n"
            "data: {\"state\":\"pairing\",\"qr\":\"2@c\"}\n\n"
            "data: {\"state\":\"connected\",\"qr\":\"\"}\n\n");
  // An expired pairing stays open, silent, until the stream's lifetime is over.
  Restart([this] { pairing.QRLifetime = std::chrono::milliseconds(400); });
  wa->script = {{"unlinked", ""}};
  auto start = std::chrono::steady_clock::now();
  auto expired = Do("GET", uri);
  EXPECT_EQ(expired->body, "data: {\"state\":\"unlinked\",\"qr\":\"\"}\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));

  // A client that goes away ends the stream: the adapter is no longer asked. A running
  // stream holds the adapter, so the stream has ended once that hold is let go, long
  // before its 30 s lifetime.
  wa->script = {{"pairing", "2@x"}};
  Restart([this] { pairing.QRLifetime = std::chrono::seconds(30); });
  const long holders = wa.use_count();
  std::string got;
  client->Get(uri, Signed("GET", uri, ""), [&](const char* data, size_t n) {
    got.append(data, n);
    return false;
  });
  client->stop();
  EXPECT_EQ(got, "data: {\"state\":\"pairing\",\"qr\":\"2@x\"}\n\n");
  auto until = std::chrono::steady_clock::now() + testenv::kWait;
  while (wa.use_count() > holders && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(wa.use_count(), holders) << "the stream still runs after its client went away";
}

}  // namespace
}  // namespace velqor::wa
