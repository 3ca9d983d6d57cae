// The Safety page's routes over real HTTP against a server on 127.0.0.1 with a real
// app.db and signed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/safety/endpoints.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"
#include "internal/wa/endpoints.h"
#include "testing/apitest/apitest.h"
#include "testing/testenv/wait.h"

namespace velqor::safety {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture keeps a handle on the very Service the routes use, so a test can change state behind
// HTTP and then read it back through a route. The same holds for wa, whose state the pairing
// routes report.
class Endpoints : public apitest::RouteTest {
 protected:
  void Configure() override { rules = std::make_shared<Service>(fx->db); }
  // The safety routes, and the pairing routes for a second group served at once.
  void AddRoutes(api::Server& s) override {
    // rules is handed over as it stands at this call: once it is null, a server built afterwards
    // has safety routes that answer 501.
    safety::AddRoutes(s.Features(), fx->db, rules);
    wa::RouteOptions po;
    po.WA = wa;
    po.DB = fx->db;
    wa::AddRoutes(s.Features(), po);
  }
  void TearDown() override {
    // The service shares ownership of the database, so its share is given up before the base class
    // takes its own parts down.
    rules.reset();
    RouteTest::TearDown();
  }

  std::shared_ptr<Service> rules;
  std::shared_ptr<apitest::FakeSessions> wa = std::make_shared<apitest::FakeSessions>();
};

TEST_F(Endpoints, SafetyEndpoints) {
  auto empty = Body(Do("GET", "/api/safety"));
  EXPECT_EQ(empty["profiles"], json::array());
  EXPECT_EQ(empty["invalid_numbers"], json::array());
  EXPECT_EQ(empty["settings"].size(), 16u);
  EXPECT_EQ(empty["defaults"].size(), 16u);
  EXPECT_TRUE(empty["levels"].contains("careful"));

  auto put = Do("PUT", "/api/safety/settings", "{\"level\":\"careful\"}");
  EXPECT_EQ(put->status, 200);
  auto s = Body(put)["settings"];
  EXPECT_EQ(s["level"], "careful");
  EXPECT_EQ(s["quiet_on"], true);
  EXPECT_EQ(s["daily_cap"], Defaults().DailyCap);
  // A fraction, a number in quotes, an empty body and an array all get the same answer, since each
  // fails while the body is read; a well-formed value out of range gets the message of its own
  // rule, as below.
  for (std::string bad : {"{\"daily_cap\":1.5}", "{\"daily_cap\":\"200\"}", "", "[]"}) {
    EXPECT_EQ(Do("PUT", "/api/safety/settings", bad)->body, Err("invalid_request", "The request is not valid JSON"))
        << bad;
  }
  // One more than the highest daily limit accepted.
  auto range = Do("PUT", "/api/safety/settings", "{\"daily_cap\":100001}");
  EXPECT_EQ(range->status, 400);
  EXPECT_THAT(Body(range)["message"].get<std::string>(), HasSubstr("daily limit"));

  auto a = Number("A"), b = Number("B");
  auto own = Do("PUT", "/api/safety/profiles/" + a.ID + "/settings", "{\"per_minute\":3}");
  EXPECT_EQ(own->status, 200);
  auto ov = Body(own);
  EXPECT_EQ(ov["own"], true);
  EXPECT_EQ(ov["settings"]["per_minute"], 3);
  // Only per_minute was sent; the level comes from the common settings saved above, so a partial
  // body is laid over what already applies to the number.
  EXPECT_EQ(ov["settings"]["level"], "careful");
  EXPECT_TRUE(ov.contains("effective"));
  auto copy = [&](const std::string& body) { return Do("POST", "/api/safety/profiles/" + a.ID + "/copy", body); };
  // An empty target, the number itself and an unknown id are told apart, each with its own
  // message.
  EXPECT_EQ(copy("{\"to\":\"\"}")->body, Err("invalid_request", "Choose the number to copy the settings to"));
  EXPECT_EQ(copy("{\"to\":\"" + a.ID + "\"}")->body,
            Err("invalid_request", "Choose another number to copy the settings to"));
  EXPECT_EQ(copy("{\"to\":\"nope\"}")->body, Err("not_found", "That WhatsApp number does not exist"));
  auto copied = Body(copy("{\"to\":\"" + b.ID + "\"}"));
  EXPECT_EQ(copied["own"], true);
  EXPECT_EQ(copied["settings"]["per_minute"], 3);
  // Dropping the row puts the number back on the common settings; the number itself stays, as the
  // two profiles counted below show.
  auto dropped = Body(Do("DELETE", "/api/safety/profiles/" + b.ID + "/settings"));
  EXPECT_EQ(dropped["own"], false);

  EXPECT_EQ(Do("POST", "/api/safety/profiles/" + a.ID + "/pause")->status, 200);
  auto status = Body(Do("GET", "/api/safety"));
  ASSERT_EQ(status["profiles"].size(), 2u);
  EXPECT_EQ(status["profiles"][0]["safety"]["paused"], true);
  EXPECT_EQ(status["profiles"][0]["safety"]["reason"], "Paused by an operator.");
  EXPECT_EQ(status["profiles"][0]["own"], true);
  EXPECT_EQ(Do("POST", "/api/safety/profiles/" + a.ID + "/resume")->status, 200);
  EXPECT_EQ(Body(Do("GET", "/api/safety"))["profiles"][0]["safety"]["paused"], false);
  for (std::string route : {"/pause", "/resume", "/copy"}) {
    // The body is broken JSON on purpose: the answer is still not_found, so the number is looked
    // up before the body is parsed.
    EXPECT_EQ(Do("POST", "/api/safety/profiles/nope" + route, "{")->body,
              Err("not_found", "That WhatsApp number does not exist"));
  }
  EXPECT_EQ(Do("PUT", "/api/safety/profiles/nope/settings", "{")->status, 404);

  ASSERT_TRUE(rules->RememberInvalid(ctx(), "919876543210"));
  auto listed = Body(Do("GET", "/api/safety"))["invalid_numbers"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["number"], "919876543210");
  // A number that is not in the list is no error and removes nothing; without the parameter the
  // whole list goes.
  EXPECT_EQ(Do("DELETE", "/api/safety/invalid-numbers?number=1")->status, 200);
  EXPECT_EQ(Body(Do("GET", "/api/safety"))["invalid_numbers"].size(), 1u);
  auto cleared = Body(Do("DELETE", "/api/safety/invalid-numbers"));
  EXPECT_TRUE(cleared.contains("at"));
  EXPECT_EQ(Body(Do("GET", "/api/safety"))["invalid_numbers"].size(), 0u);

  // The restarted server is built with no service, while the database is still there.
  Restart([this] { rules = nullptr; });
  EXPECT_EQ(Do("GET", "/api/safety")->body, Err("not_available", "The safety layer is not available in this build"));
}

// The components are the server's from New on: requests that arrive the moment it
// serves, on many worker threads at once, all find them in place.
TEST_F(Endpoints, FirstRequestsFindEveryComponent) {
  auto p = Number("Shop");
  wa->current = {"pairing", "2@first"};
  auto fresh = fx->NewServer();
  ASSERT_NE(fresh, nullptr);
  // Port 0 lets the system pick a free port, which the callers read back from the listener.
  auto listener = *api::HTTPServer::Listen("127.0.0.1", 0, fresh->Handler());
  // Declared after the listener, so it is joined before the listener is destroyed. The join
  // returns only once Serve does, which is why Shutdown must come before the end of the test.
  std::jthread serving([&] { (void)listener->Serve(); });
  const std::string qr = "/api/profiles/" + p.ID + "/whatsapp/qr";
  // Sized up front: each caller writes only its own element, so the threads need no lock and the
  // vector never moves under them.
  std::vector<std::string> answers(16);
  {
    // Closing this block joins all sixteen callers, so every answer is written before the server
    // is stopped and the answers are read.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < answers.size(); i++) {
      callers.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", listener->Port());
        testenv::Patient(c);
        // Odd callers ask for the pairing code and even ones for the safety page, eight each, so
        // both groups of routes are hit together.
        std::string uri = i % 2 ? qr : "/api/safety";
        auto r = c.Get(uri, Signed("GET", uri, ""));
        answers[i] = r ? std::to_string(r->status) + " " + r->body : "no answer";
      });
    }
  }
  listener->Shutdown();
  for (size_t i = 0; i < answers.size(); i++) {
    if (i % 2) {
      EXPECT_EQ(answers[i], "200 {\"qr\":\"2@first\",\"state\":\"pairing\",\"success\":true}\n") << i;
    } else {
      EXPECT_THAT(answers[i], StartsWith("200 {")) << i;
      EXPECT_THAT(answers[i], HasSubstr("\"profiles\"")) << i;
    }
  }
}

}  // namespace
}  // namespace velqor::safety
