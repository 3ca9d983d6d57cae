/*
 * Runs DoHTTP against a live cpp-httplib server on the loopback address, so requests cross a real
 * socket. The fixture starts a server on its own thread for each test and stops it afterwards.
 * Each route gives one fixed behaviour (an echo, a 404, a large body, a delay, a redirect), and
 * the tests check how it comes back through the Result: as an answer or as an error.
 */
#include "base/httpclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace base {
namespace {

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request& r, httplib::Response& res) {
      res.set_header("X-Seen", r.get_header_value("X-Test"));
      res.set_content("hi", "text/plain");
    });
    srv_.Post("/echo",
              [](const httplib::Request& r, httplib::Response& res) { res.set_content(r.body, "text/plain"); });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    // The 600 ms pause outlasts the 100 ms deadline that LimitsAndFailures sets, so the deadline
    // must fire first.
    srv_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.set_content("late", "text/plain");
    });
    srv_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    // Binding on the test's own thread settles port_ before the listener starts, so URL() can read
    // it without a lock.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    // stop() makes listen_after_bind return; joining first would wait forever.
    srv_.stop();
    th_.join();
  }
  std::string URL(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

TEST_F(HTTPClientTest, ExchangesAndStatuses) {
  auto r = DoHTTP(Context(), {"GET", URL("/hello"), {{"X-Test", "yes"}}, ""});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  // The handler sets "X-Seen" and the lookup asks for "x-seen", so this covers both the request
  // header's arrival and a lookup without regard to case.
  EXPECT_EQ(r->Header("x-seen"), "yes");
  auto e = DoHTTP(Context(), {"POST", URL("/echo"), {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  EXPECT_EQ(e->body, "{\"a\":1}");
  auto m = DoHTTP(Context(), {"GET", URL("/missing"), {}, ""});
  // A 404 is still a successful Result; errors are for exchanges that gave no usable answer.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
  // Redirects are answers unless following was asked for.
  EXPECT_EQ(DoHTTP(Context(), {"GET", URL("/moved"), {}, ""})->status, 302);
  HTTPOptions follow;
  follow.max_redirects = 3;
  follow.redirect_schemes = {"http"};
  EXPECT_EQ(DoHTTP(Context(), {"GET", URL("/moved"), {}, ""}, follow)->body, "hi");
}

TEST_F(HTTPClientTest, LimitsAndFailures) {
  HTTPOptions small;
  small.max_body = 100;
  EXPECT_TRUE(DoHTTP(Context(), {"GET", URL("/big"), {}, ""}, small).error().Is(ErrBodyTooLarge));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto slow = DoHTTP(ctx, {"GET", URL("/slow"), {}, ""});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded)) << slow.error().What();
  // Counts on nothing listening on port 1 of the loopback address.
  auto refused = DoHTTP(Context(), {"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(refused.error().What().rfind("http: ", 0), 0u);
  // A body sink that throws stops the transfer with an error, not through curl.
  HTTPOptions throwing;
  throwing.sink = [](const char*, size_t) -> bool { throw std::runtime_error("disk full"); };
  auto thrown = DoHTTP(Context(), {"GET", URL("/big"), {}, ""}, throwing);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().What(), "http: the answer could not be taken: disk full");
  // The é is two bytes in UTF-8, C3 A9, and each is escaped by itself.
  EXPECT_EQ(URLEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace base
