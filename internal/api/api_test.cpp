#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "base/mutex.h"
#include "base/rand.h"
#include "internal/api/limits.h"
#include "internal/api/listen.h"
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/api/session.h"
#include "internal/api/static.h"
#include "internal/store/store.h"
#include "testing/apitest/apitest.h"
#include "testing/testenv/wait.h"

namespace velqor::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using apitest::kSecret;
using apitest::NewNonce;
using apitest::SignedHeaders;

std::shared_ptr<store::DB> OpenStore(const fs::path& dir) {
  auto db = store::Open(base::Context::Background(), (dir / "app.db").string());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().What());
  return *db;
}

// The routes of a feature as the server's tests need them, each answering what it
// read: a signed-only one (as the send routes are), one that takes a session or a
// signed request, and an upload that takes a larger body with a session.
constexpr const char* kSignedRoute = "/api/test/signed";
constexpr const char* kEitherRoute = "/api/test/either";
constexpr const char* kUploadRoute = "/api/test/upload";
constexpr const char* kQueueRoute = "/api/test/queue";
constexpr const char* kPageRoute = "/api/test/page";
constexpr int64_t kUploadLimit = int64_t(4) << 20;

void Answer(Request& req, Response& res) {
  int64_t bytes = 0;
  auto read = req.ReadBody([&](std::string_view chunk) {
    bytes += static_cast<int64_t>(chunk.size());
    return true;
  });
  if (!read) {
    writeErr(res, read.error().Is(ErrBodyTooLarge) ? 413 : 400, "invalid_request", read.error().What());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"bytes", bytes}, {"success", true}});
}

// A change at a path the support trace knows, answered with the status its body names.
void AnswerChange(Request& req, Response& res) {
  auto body = req.Body();
  int status = body ? std::atoi(std::string(*body).c_str()) : 0;
  if (status == 0) status = 400;
  writeJSON(res, status, nlohmann::json{{"success", status < 300}});
}

// A send as the send routes make it: one row queued for the number the body names,
// with the request's nonce in the same commit.
void AnswerQueued(Server& s, Request& req, Response& res, PendingNonce* nonce) {
  auto body = decodeJSON(req);
  if (!body) {
    writeErr(res, 400, "invalid_request", "not JSON");
    return;
  }
  store::NewItem it;
  it.ProfileID = body->value("profile", "");
  it.IdemKey = body->value("key", "");
  it.VoucherType = "sale";
  it.Recipient = "919876543210";
  const base::Time t = s.now();
  auto queued = s.Store->EnqueueSigned(req.ctx, t, {it}, nonce ? nonce->nonce : "", nonce ? nonce->expires : t);
  if (!queued) {
    serverError(res, queued.error());
    return;
  }
  if (nonce) nonce->kept = true;
  if (!*queued) {
    writeErr(res, 401, "bad_signature", "request not authorised");
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"existed", (**queued)[0].existed}, {"success", true}});
}

// A page of the queue, as the Messages page polls it.
void AnswerPage(Server& s, Request& req, Response& res) {
  auto items = s.Store->ListItems(req.ctx, "", "", "", "", 50);
  auto stats = s.Store->Stats(req.ctx);
  if (!items || !stats) {
    serverError(res, items ? stats.error() : items.error());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"items", items->size()}, {"success", true}});
}

void AddTestRoutes(Server& s) {
  s.Features().AddSigned("POST", kSignedRoute, [](Request& req, Response& res, PendingNonce*) { Answer(req, res); });
  s.Features().AddSigned("POST", kQueueRoute,
                         [&s](Request& req, Response& res, PendingNonce* n) { AnswerQueued(s, req, res, n); });
  s.Features().Add("GET", kPageRoute, [&s](Request& req, Response& res) { AnswerPage(s, req, res); });
  s.Features().Add("GET", kEitherRoute, Answer);
  s.Features().Add("POST", kEitherRoute, Answer);
  s.Features().Add("POST", kUploadRoute, Answer, kUploadLimit);
  s.Features().Add("PATCH", "/api/profiles/{id}", AnswerChange);
  s.Features().Add("POST", "/api/profiles/{id}/test-send", AnswerChange);
  s.Features().Add("GET", "/api/settings/drop-folder", Answer);
  s.Features().Add("PUT", "/api/settings/drop-folder", AnswerChange);
  s.Features().Add("PUT", "/api/safety/settings", AnswerChange);
}

// A server with the test routes, built and not yet listening.
std::unique_ptr<apitest::Harness> TestServer() {
  auto fx = std::make_unique<apitest::Harness>();
  fx->cfg.Version = "1.4.2";
  fx->routes = AddTestRoutes;
  fx->Build();
  return fx;
}

class ApiTest : public apitest::RouteTest {
 protected:
  void SetUp() override {
    fx = std::make_unique<apitest::Harness>();
    fx->cfg.Version = "1.4.2";
    Serve();
  }
  void AddRoutes(Server& s) override { AddTestRoutes(s); }
  httplib::Result Get(const std::string& path, const httplib::Headers& hd = {}) { return client->Get(path, hd); }
  httplib::Result SignedGet(const std::string& path) { return client->Get(path, Signed("GET", path, "")); }
  httplib::Result SignedPost(const std::string& path, const std::string& body,
                             const std::string& type = "application/json") {
    return client->Post(path, Signed("POST", path, body), body, type);
  }
};

const std::string kBadSignature =
    "{\"code\":\"bad_signature\",\"message\":\"request not authorised\",\"success\":false}\n";

// ---- signing ----

// The independent signer: a shell script over the openssl command line, which only a
// POSIX system runs. Its signatures are kept in the tests, so that every system checks
// against them; where the script runs, it is asked again and must still agree.
std::optional<std::string> ShellSign(const std::string& method, const std::string& uri, const std::string& ts,
                                     const std::string& nonce, const fs::path& body_file) {
#ifdef _WIN32
  return std::nullopt;
#else
  std::string cmd = std::string(VELQOR_TESTDATA) + "/sign.sh '" + kSecret + "' " + method + " '" + uri + "' '" + ts +
                    "' '" + nonce + "' '" + body_file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return std::nullopt;
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::string theirs(buf, n);
  theirs.erase(theirs.find_last_not_of("\n ") + 1);
  return theirs;
#endif
}

TEST(Sign, MatchesAnIndependentSigner) {
  struct Case {
    std::string method, uri, ts, nonce, body, want;
  } cases[] = {
      {"POST", "/api/send-message?wait=10", "1765800000", "0123456789abcdef0123456789abcdef", "{}",
       "300ae0b19296ccc4b1d7814b4e38e63ce6c8f8aa3f8db42ec218ec5b61270c71"},
      {"GET", "/api/health", "+17", "n", "", "cf20b18fd3928600e62d492e8eb89079f9a8198162a5a90bd32ed1042dcb1153"},
      {"PUT", "/api/settings", "-5", std::string(64, 'x'), std::string(3000, '\n'),
       "916fd60082a21b529e1fc3980023fd659d019fb9f22bc34cbf8364e90d31b8ca"},
  };
  fs::path body_file = fs::temp_directory_path() / ("velqor-sign-" + NewNonce());
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(kSecret, c.method, c.uri, c.ts, c.nonce, c.body), c.want) << c.uri;
    { std::ofstream(body_file, std::ios::binary) << c.body; }
    if (auto theirs = ShellSign(c.method, c.uri, c.ts, c.nonce, body_file)) {
      EXPECT_EQ(*theirs, c.want) << c.uri;
    }
  }
  fs::remove(body_file);
}

TEST_F(ApiTest, RequestSignedByTheIndependentSignerIsAccepted) {
  std::string body = "{\"text\":\"hi\"}";
  fs::path body_file = fx->dir / "body";
  { std::ofstream(body_file, std::ios::binary) << body; }
  // At the fixture's clock.
  std::string ts = "1765800000", nonce = "independent-signer-nonce", uri = std::string(kSignedRoute) + "?wait=0";
  ASSERT_EQ(ts, std::to_string(fx->Seconds()));
  std::string sig = "87b7b2fda31bf8e3220276493a3276b63e85a05c41174fbb260348715885fb1d";
  if (auto theirs = ShellSign("POST", uri, ts, nonce, body_file)) {
    EXPECT_EQ(*theirs, sig);
  }
  auto res = client->Post(uri, {{"X-VQ-Timestamp", ts}, {"X-VQ-Nonce", nonce}, {"X-VQ-Signature", sig}}, body,
                          "application/json");
  ASSERT_TRUE(res);
  // Admitted: the route itself answers.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"bytes\":13,\"success\":true}\n");
}

TEST(NonceCache, RemembersForTenMinutesAndSweepsWhenFull) {
  NonceCache c;
  base::Time t0{std::chrono::seconds(1000)};
  EXPECT_TRUE(c.firstUse("a", t0));
  EXPECT_FALSE(c.firstUse("a", t0 + std::chrono::seconds(599)));
  EXPECT_TRUE(c.firstUse("a", t0 + std::chrono::seconds(600)));
  // Ten new nonces a second for an hour: about 6000 are live at any time; the table
  // keeps them all and sheds the expired ones, staying within twice that.
  NonceCache load;
  size_t most = 0;
  for (int i = 0; i < 36000; ++i) {
    auto t = t0 + std::chrono::milliseconds(100) * i;
    ASSERT_TRUE(load.firstUse("x" + std::to_string(i), t));
    most = std::max(most, load.size());
  }
  EXPECT_GE(most, 6000u);
  EXPECT_LE(most, 12002u);
  // The last 6000 are still refused; an expired one is accepted again.
  auto end = t0 + std::chrono::milliseconds(100) * 35999;
  EXPECT_FALSE(load.firstUse("x35000", end));
  EXPECT_TRUE(load.firstUse("x100", end));
}

// The table holds at most its cap of live nonces: past it a new nonce is not taken
// (and not recorded), a live one is still a replay, and each nonce that expires makes
// room for one. Nonces from before a restart are taken until their own expiry, and a
// clock set back keeps every nonce for longer, never shorter.
TEST(NonceCache, HoldsAtMostItsCapAndMakesRoomAsTheOldestExpire) {
  using Use = NonceCache::Use;
  using std::chrono::seconds;
  const size_t cap = NonceCache::kMaxNonces;
  const base::Time t0{seconds(1000)};
  NonceCache c;
  for (size_t i = 0; i < cap; ++i) {
    // 50 µs apart: the first expires at t0 + 600 s, the last near t0 + 605 s.
    ASSERT_EQ(c.use("n" + std::to_string(i), t0 + std::chrono::microseconds(50 * i)), Use::First) << i;
  }
  EXPECT_EQ(c.NextExpiry(), t0 + seconds(600));
  // A properly signed request is told the table is full; a forged one is refused as
  // ever, so only a holder of the secret can learn it.
  Request req;
  req.method = "GET";
  req.path = req.raw_path = "/api/health";
  const std::string ts =
      std::to_string(std::chrono::duration_cast<seconds>((t0 + seconds(10)).time_since_epoch()).count());
  req.headers.Set("X-VQ-Timestamp", ts);
  req.headers.Set("X-VQ-Nonce", "signed-new");
  req.headers.Set("X-VQ-Signature", Sign(kSecret, "GET", "/api/health", ts, "signed-new", ""));
  EXPECT_EQ(Check(kSecret, req, "", t0 + seconds(10), c), Verdict::Full);
  EXPECT_EQ(Check("another-secret-0123456789", req, "", t0 + seconds(10), c), Verdict::Refused);
  struct Step {
    const char* what;
    std::string nonce;
    seconds at;
    Use want;
    size_t size;
  } steps[] = {
      {"a new one past the cap", "new-1", seconds(10), Use::Full, cap},
      {"a live one is still a replay", "n5", seconds(10), Use::Seen, cap},
      {"the refused one was not recorded", "new-1", seconds(20), Use::Full, cap},
      {"the oldest has expired: room for one", "new-1", seconds(600), Use::First, cap},
      {"full again", "new-2", seconds(600), Use::Full, cap},
      {"the taken one is a replay", "new-1", seconds(600), Use::Seen, cap},
      {"every first nonce has expired", "new-2", seconds(606), Use::First, 2},
      {"the clock set back: still a replay", "new-2", seconds(-100), Use::Seen, 2},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(c.use(st.nonce, t0 + st.at), st.want) << st.what;
    EXPECT_EQ(c.size(), st.size) << st.what;
  }

  NonceCache restarted;
  EXPECT_TRUE(restarted.Remember("before", t0 + seconds(100), t0));
  EXPECT_FALSE(restarted.Remember("expired", t0, t0));
  EXPECT_TRUE(restarted.Remember("before", t0 + seconds(50), t0));  // the longer expiry stays
  EXPECT_FALSE(restarted.firstUse("before", t0 + seconds(99)));
  EXPECT_TRUE(restarted.firstUse("before", t0 + seconds(100)));
  EXPECT_TRUE(restarted.firstUse("expired", t0));
}

// ---- admission of signed requests ----

TEST_F(ApiTest, HealthAnswersExactBytes) {
  auto res = SignedGet("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The uptime is whole seconds since the server started, which a loaded machine may
  // already have passed; the bytes around it are exact.
  auto up = nlohmann::json::parse(res->body).value("uptime_s", -1);
  EXPECT_GE(up, 0);
  EXPECT_EQ(res->body, "{\"ok\":true,\"uptime_s\":" + std::to_string(up) + ",\"version\":\"1.4.2\"}\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-VQ-API"), "1");
}

TEST_F(ApiTest, SignedRefusals) {
  int64_t now = fx->Seconds();
  std::string path = "/api/health";
  auto with = [&](const httplib::Headers& h) { return client->Get(path, h); };
  auto sig = [&](const std::string& ts, const std::string& nonce) {
    return httplib::Headers{
        {"X-VQ-Timestamp", ts}, {"X-VQ-Nonce", nonce}, {"X-VQ-Signature", Sign(kSecret, "GET", path, ts, nonce, "")}};
  };
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"unsigned", {}, 401},
      {"forged", SignedHeaders("GET", path, "", now, "", "another-secret-0123456789"), 401},
      {"299 s behind", sig(std::to_string(now - 299), NewNonce()), 200},
      {"299 s ahead", sig(std::to_string(now + 299), NewNonce()), 200},
      {"300 s behind", sig(std::to_string(now - 300), NewNonce()), 401},
      {"300 s ahead", sig(std::to_string(now + 300), NewNonce()), 401},
      {"plus sign", sig("+" + std::to_string(now), NewNonce()), 200},
      {"fraction", sig(std::to_string(now) + ".0", NewNonce()), 401},
      {"blank", sig(" " + std::to_string(now), NewNonce()), 401},
      {"huge", sig("99999999999999999999", NewNonce()), 401},
      {"nonce 64", sig(std::to_string(now), std::string(64, 'q')), 200},
      {"nonce 65", sig(std::to_string(now), std::string(65, 'r')), 401},
      {"nonce empty", sig(std::to_string(now), ""), 401},
  };
  for (auto& c : cases) {
    auto res = with(c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(res->body, kBadSignature) << c.name;
      EXPECT_EQ(res->get_header_value("X-VQ-API"), "1") << c.name;
    }
  }
  // Uppercase hex of the right signature is refused.
  auto h = SignedHeaders("GET", path, "", now);
  for (auto& [k, v] : h) {
    if (k == "X-VQ-Signature") std::transform(v.begin(), v.end(), v.begin(), ::toupper);
  }
  EXPECT_EQ(with(h)->status, 401);
}

TEST_F(ApiTest, TimestampLimitIsExactBetweenWholeSeconds) {
  int64_t now = fx->Seconds();
  fx->Advance(std::chrono::nanoseconds(999999999));  // now = whole + 0.999999999 s
  // 300.999999999 s behind: refused; 299.999999999 s behind (ts = now-299): passes.
  EXPECT_EQ(client->Get("/api/health", SignedHeaders("GET", "/api/health", "", now - 300))->status, 401);
  EXPECT_EQ(client->Get("/api/health", SignedHeaders("GET", "/api/health", "", now - 299))->status, 200);
  // Ahead: ts = now + 300 is 299.000000001 s ahead: passes.
  EXPECT_EQ(client->Get("/api/health", SignedHeaders("GET", "/api/health", "", now + 300))->status, 200);
}

TEST_F(ApiTest, ReplayedNonceIsRefusedUntilItExpires) {
  auto h = SignedHeaders("GET", "/api/health", "", fx->Seconds(), "replay-nonce");
  EXPECT_EQ(client->Get("/api/health", h)->status, 200);
  EXPECT_EQ(client->Get("/api/health", h)->status, 401);
  fx->Advance(std::chrono::seconds(10));
  // Same nonce, fresh timestamp, correct signature: still refused.
  EXPECT_EQ(client->Get("/api/health", SignedHeaders("GET", "/api/health", "", fx->Seconds(), "replay-nonce"))->status,
            401);
  fx->Advance(std::chrono::seconds(590));
  EXPECT_EQ(client->Get("/api/health", SignedHeaders("GET", "/api/health", "", fx->Seconds(), "replay-nonce"))->status,
            200);
}

// A signed route's nonce that its handler did not keep is kept by the table after it:
// after a restart (the table in memory empty) the request does not pass again.
TEST_F(ApiTest, SignedRouteNoncesOutliveARestart) {
  const std::string body = "{}";
  auto hd = SignedHeaders("POST", kSignedRoute, body, fx->Seconds(), "signed-route-nonce");
  EXPECT_EQ(client->Post(kSignedRoute, hd, body, "application/json")->status, 200);
  EXPECT_EQ(client->Post(kSignedRoute, hd, body, "application/json")->status, 401);
  Restart([this] {
    fx->Reopen();
    fx->Advance(std::chrono::seconds(5));
  });
  auto again = client->Post(kSignedRoute, hd, body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->body, kBadSignature);
  auto fresh = SignedHeaders("POST", kSignedRoute, body, fx->Seconds());
  EXPECT_EQ(client->Post(kSignedRoute, fresh, body, "application/json")->status, 200);
}

// The replay guard over each kind of signed request: a read, a change with no commit
// of the table's own (the signed form of a session route), a signed-only route that
// queued nothing, and a send that queues a row. Each passes once; the same nonce is
// refused again within its ten minutes, after a crash for the kinds whose nonce was
// in app.db by their answer (a change, and a send whose nonce came in the commit of
// its row), after a stop and start for every kind, and it passes again once its ten
// minutes are over.
TEST_F(ApiTest, ReplayGuardByKindAcrossACrashARestartAndExpiry) {
  const auto bg = base::Context::Background();
  auto number = fx->db->CreateProfile(bg, "Main", fx->Now());
  ASSERT_TRUE(number);
  const std::string send = nlohmann::json{{"key", "k-1"}, {"profile", number->ID}}.dump();
  struct Kind {
    const char* name;
    std::string method, path, body, nonce;
    bool kept_by_answer;  // its nonce is in app.db by the time it is answered
  } kinds[] = {
      {"read", "GET", "/api/health", "", "nonce-read", false},
      {"change", "POST", kEitherRoute, "{}", "nonce-change", true},
      {"signed, nothing queued", "POST", kSignedRoute, "{}", "nonce-signed", false},
      {"send", "POST", kQueueRoute, send, "nonce-send", true},
  };
  auto call = [&](const Kind& k, int64_t ts) {
    auto h = SignedHeaders(k.method, k.path, k.body, ts, k.nonce);
    auto r = k.method == "GET" ? client->Get(k.path, h) : client->Post(k.path, h, k.body, "application/json");
    return r ? r->status : -1;
  };
  auto rows = [&] {
    auto r = fx->db->SQL().QueryRow("SELECT COUNT(*) FROM queue");
    return r && *r ? (*r)->Int(0) : -1;
  };
  const int64_t t0 = fx->Seconds();
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(call(k, t0), 200);
    EXPECT_EQ(call(k, t0), 401);
    EXPECT_EQ(call(k, t0 + 1), 401);  // a fresh timestamp, the same nonce
  }
  EXPECT_EQ(rows(), 1);

  // A crash now: the files as they are, taken while the writer is held so that no
  // commit is half written.
  const fs::path crash = fx->dir / "crash";
  fs::create_directories(crash);
  {
    auto hold = fx->db->SQL().Hold();
    for (const char* f : {"app.db", "app.db-wal"}) fs::copy_file(fx->dir / f, crash / f);
  }
  auto original = fx->db;
  Restart([&] {
    auto copy = store::Open(bg, (crash / "app.db").string());
    ASSERT_TRUE(copy) << copy.error().What();
    fx->db = *copy;
  });
  EXPECT_EQ(rows(), 1);
  for (const auto& k : kinds) {
    if (!k.kept_by_answer) continue;  // in the file or not, as the batch had come round
    SCOPED_TRACE(std::string("after a crash: ") + k.name);
    EXPECT_EQ(call(k, t0 + 2), 401);
  }

  Restart([&] {
    ASSERT_TRUE(fx->db->Close());
    fx->db = original;
    fx->Reopen();
  });
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string("after a restart: ") + k.name);
    EXPECT_EQ(call(k, t0 + 3), 401);
  }
  fx->Advance(std::chrono::seconds(600));
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string("ten minutes later: ") + k.name);
    EXPECT_EQ(call(k, fx->Seconds()), 200);
  }
  EXPECT_EQ(rows(), 1);  // the send again is a repeat of its key
}

// A read, the health check and a page of the queue, is answered while the writer is
// held, as a commit waiting for a slow flush to disk holds it; its nonce reaches
// app.db once the writer is free.
TEST_F(ApiTest, ReadsAreAnsweredWhileTheWriterIsHeld) {
  std::atomic<bool> done{false};
  int health = 0, page = 0, replay = 0;
  const auto h = SignedHeaders("GET", "/api/health", "", fx->Seconds(), "held-health");
  std::thread reads;
  bool answered_while_held = false;
  {
    auto hold = fx->db->SQL().Hold();
    reads = std::thread([&] {
      httplib::Client c("127.0.0.1", fx->Port());
      testenv::Patient(c);
      auto status = [](const httplib::Result& r) { return r ? r->status : -1; };
      health = status(c.Get("/api/health", h));
      replay = status(c.Get("/api/health", h));
      page = status(c.Get(kPageRoute, SignedHeaders("GET", kPageRoute, "", fx->Seconds())));
      done = true;
    });
    answered_while_held = testenv::WaitUntil([&] { return done.load(); });
  }
  reads.join();
  EXPECT_TRUE(answered_while_held);
  EXPECT_EQ(health, 200);
  EXPECT_EQ(replay, 401);
  EXPECT_EQ(page, 200);
  EXPECT_TRUE(testenv::WaitUntil([&] {
    auto r = fx->db->SQL().QueryRow("SELECT COUNT(*) FROM api_nonces WHERE nonce = 'held-health'");
    return r && *r && (*r)->Int(0) == 1;
  }));
}

TEST_F(ApiTest, WrongSignatureDoesNotUseUpTheNonce) {
  auto good = SignedHeaders("GET", "/api/health", "", fx->Seconds(), "kept-nonce");
  auto bad = SignedHeaders("GET", "/api/health", "", fx->Seconds(), "kept-nonce", "wrong-secret-wrong-secret");
  EXPECT_EQ(client->Get("/api/health", bad)->status, 401);
  EXPECT_EQ(client->Get("/api/health", good)->status, 200);
}

TEST_F(ApiTest, QueryIsPartOfTheSignature) {
  std::string body = "{}";
  const std::string route = kSignedRoute, asked = route + "?wait=10";
  auto h = SignedHeaders("POST", asked, body, fx->Seconds());
  EXPECT_EQ(client->Post(route + "?wait=11", h, body, "application/json")->status, 401);
  auto h2 = SignedHeaders("POST", route, body, fx->Seconds());
  EXPECT_EQ(client->Post(asked, h2, body, "application/json")->status, 401);
  auto h3 = SignedHeaders("POST", asked, body, fx->Seconds());
  EXPECT_EQ(client->Post(asked, h3, body, "application/json")->status, 200);
}

TEST_F(ApiTest, SignedBodyLimit) {
  std::string exact(1 << 20, 'a');
  auto ok = SignedPost(kSignedRoute, exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);  // admitted, and all of it read
  EXPECT_EQ(ok->body, "{\"bytes\":1048576,\"success\":true}\n");
  std::string over((1 << 20) + 1, 'a');
  auto res = client->Post(kSignedRoute, over, "application/json");  // unsigned: size first
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "{\"code\":\"invalid_request\",\"message\":\"request body too large\",\"success\":false}\n");
  // The connection is usable again afterwards.
  EXPECT_EQ(SignedGet("/api/health")->status, 200);
}

TEST_F(ApiTest, MultipartBodiesAreSignedAsRawBytes) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\nphone\r\n--XyZ--\r\n";
  auto res = SignedPost(kSignedRoute, body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);  // admitted
  EXPECT_EQ(res->body, "{\"bytes\":" + std::to_string(body.size()) + ",\"success\":true}\n");
}

// ---- loopback and host checks ----

TEST_F(ApiTest, ForeignHostIsRefusedWithoutMarker) {
  for (std::string host : {"evil.example", "127.0.0.2:80", "localhost.evil.example", "", "evil.com", "[::1]x",
                           "[::1]x:80", "[::1", "[::2]", "::1", "127.0.0.1:80:80", "localhost:80a", "[::1]:123456",
                           "127.0.0.1.evil.com", "LOCALHOST", "evil.com:127.0.0.1"}) {
    auto h = SignedHeaders("GET", "/api/health", "", fx->Seconds());
    h.emplace("Host", host);
    auto res = client->Get("/api/health", h);
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 403) << host;
    EXPECT_EQ(res->body, "{\"code\":\"forbidden\",\"message\":\"unexpected host\",\"success\":false}\n") << host;
    EXPECT_FALSE(res->has_header("X-VQ-API")) << host;
  }
  for (std::string host : {"localhost:17891", "127.0.0.1", "127.0.0.1:17891", "[::1]:1234", "[::1]:17891", "[::1]",
                           "localhost", "localhost:1"}) {
    auto h = SignedHeaders("GET", "/api/health", "", fx->Seconds());
    h.emplace("Host", host);
    EXPECT_EQ(client->Get("/api/health", h)->status, 200) << host;
  }
}

TEST(Loopback, PeerAddresses) {
  {
    auto fx = TestServer();
    auto handler = fx->server->Handler();
    struct Case {
      std::string addr;
      bool ok;
    } cases[] = {{"127.0.0.1", true},        {"127.9.8.7", true},  {"::1", true},
                 {"::ffff:127.0.0.1", true}, {"192.0.2.5", false}, {"::ffff:10.0.0.1", false},
                 {"fe80::1", false},         {"", false},          {"localhost", false}};
    for (const auto& c : cases) {
      Request req;
      req.method = "GET";
      req.path = req.raw_path = "/api/ui/ping";
      req.remote_addr = c.addr;
      req.headers.Add("Host", "127.0.0.1:1");
      Response res;
      handler(req, res);
      EXPECT_EQ(res.status, c.ok ? 200 : 403) << c.addr;
      if (!c.ok) {
        EXPECT_EQ(res.body, "{\"code\":\"forbidden\",\"message\":\"local connections only\",\"success\":false}\n");
      }
    }
  }
}

// An IPv4 address of this machine that is not loopback, or "" when it has none: the
// address its route to the outside starts from (a UDP "connection" sends nothing), else
// one of the addresses its own name resolves to.
std::string NonLoopbackAddress() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  boost::system::error_code ec;
  auto usable = [](const ip::address& a) { return a.is_v4() && !a.is_loopback() && !a.is_unspecified(); };
  ip::udp::socket probe(io);
  probe.open(ip::udp::v4(), ec);
  if (!ec) probe.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  if (!ec) {
    auto local = probe.local_endpoint(ec);
    if (!ec && usable(local.address())) return local.address().to_string();
  }
  ip::tcp::resolver resolver(io);
  auto found = resolver.resolve(ip::tcp::v4(), ip::host_name(ec), "", ec);
  if (ec) return "";
  for (const auto& e : found) {
    if (usable(e.endpoint().address())) return e.endpoint().address().to_string();
  }
  return "";
}

// A real connection from an address of this machine that is not loopback.
TEST(Loopback, ForeignPeerOverTheNetworkIsRefused) {
  std::string addr = NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  {
    auto fx = TestServer();
    fx->Start(addr);
    httplib::Client c(addr, fx->http->Port());
    testenv::Patient(c);
    for (std::string path : {"/api/ui/ping", "/ui/launch?token=x", "/"}) {
      auto res = c.Get(path, {{"Host", "127.0.0.1"}});
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_THAT(res->body, HasSubstr("local connections only"));
      EXPECT_FALSE(res->has_header("X-VQ-API"));
    }
  }
}

// ---- routing ----

TEST_F(ApiTest, UnknownPathsAndMethods) {
  const std::string not_found = "{\"code\":\"not_found\",\"message\":\"Unknown API path\",\"success\":false}\n";
  auto a = Get(kSignedRoute);  // a route for POST only
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->body, not_found);
  EXPECT_EQ(a->get_header_value("X-VQ-API"), "1");
  auto b = client->Post("/api/health", "", "application/json");
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(b->body, not_found);
  EXPECT_EQ(client->Delete("/api/nothing/here")->status, 404);
  auto c = client->Post("/", "x", "text/plain");
  EXPECT_EQ(c->status, 405);
  EXPECT_EQ(c->get_header_value("Allow"), "GET");
  EXPECT_EQ(c->body, "");
  EXPECT_EQ(client->Put("/ui/launch", "", "text/plain")->status, 405);
}

// A handler that throws, a standard exception or anything else, is answered 500 with
// nothing of what it wrote, and the fault is in the service log; the next request is
// served as usual.
TEST_F(ApiTest, FaultInAHandlerAnswers500WithoutBodyAndIsLogged) {
  auto sink = std::make_shared<base::CaptureSink>();
  int calls = 0;
  Components parts;
  parts.Log = base::Logger(sink);
  parts.Static = [&calls](Request&, Response& res) {
    res.body = "half written";
    if (++calls == 1) throw std::runtime_error("boom");
    throw 42;  // NOLINT(hicpp-exception-baseclass): a handler may throw anything
  };
  auto server = *Server::New(fx->db, kSecret, fx->cfg, std::move(parts));
  auto h = server->Handler();
  for (const char* want : {"error=boom", "error=unknown exception"}) {
    Request req;
    req.method = "GET";
    req.path = req.raw_path = "/logo.svg";
    req.remote_addr = "127.0.0.1";
    req.headers.Add("Host", "localhost");
    Response res;
    h(req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    auto lines = sink->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("a request's handler failed"));
    EXPECT_THAT(lines.back(), HasSubstr("path=/logo.svg"));
    EXPECT_THAT(lines.back(), HasSubstr(want));
  }
  EXPECT_EQ(calls, 2);
}

// ---- answers ----

TEST(Range, HeaderForms) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* header;
    int64_t size;
    K kind;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  };
  const Case cases[] = {
      {"", 10, K::Whole, {}},
      {"bytes=2-4", 10, K::Partial, {{2, 3}}},
      {"bytes= 2 - 4 ", 10, K::Partial, {{2, 3}}},
      {"bytes=7-", 10, K::Partial, {{7, 3}}},
      {"bytes=5-99", 10, K::Partial, {{5, 5}}},
      {"bytes=+2-4", 10, K::Partial, {{2, 3}}},
      // Suffixes: the last n bytes, at most the file; zero bytes ask for nothing.
      {"bytes=-3", 10, K::Partial, {{7, 3}}},
      {"bytes=-30", 10, K::Partial, {{0, 10}}},
      {"bytes=-0", 10, K::NoOverlap, {}},
      {"bytes=-5", 0, K::NoOverlap, {}},
      // Numbers beyond 64 bits are not cut down to a smaller number.
      {"bytes=0-99999999999999999999", 10, K::Invalid, {}},
      {"bytes=100000000000000000000-", 10, K::Invalid, {}},
      {"bytes=-99999999999999999999", 10, K::Invalid, {}},
      {"bytes=0-9223372036854775807", 10, K::Partial, {{0, 10}}},
      {"bytes=9223372036854775807-", 10, K::NoOverlap, {}},
      // Several ranges; those past the end are left out; more than the file: all of it.
      {"bytes=0-1, 4-5", 10, K::Partial, {{0, 2}, {4, 2}}},
      {"bytes=0-1,20-30", 10, K::Partial, {{0, 2}}},
      {"bytes=10-,20-", 10, K::NoOverlap, {}},
      {"bytes=0-8,1-9", 10, K::Whole, {}},
      {"bytes=,", 10, K::Whole, {}},
      // Malformed.
      {"bytes=4-2", 10, K::Invalid, {}},
      {"bytes=5", 10, K::Invalid, {}},
      {"bytes=--5", 10, K::Invalid, {}},
      {"bytes=-", 10, K::Invalid, {}},
      {"bytes=a-b", 10, K::Invalid, {}},
      {"bytes=1-2,x", 10, K::Invalid, {}},
      {"items=0-1", 10, K::Invalid, {}},
      {"bytes=5--3", 10, K::Invalid, {}},
  };
  for (const auto& c : cases) {
    RangeRequest rr = ParseRange(c.header, c.size);
    std::vector<std::pair<int64_t, int64_t>> got;
    got.reserve(rr.ranges.size());
    for (const auto& r : rr.ranges) got.emplace_back(r.start, r.length);
    EXPECT_EQ(rr.kind, c.kind) << c.header;
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}

TEST(Range, Answers) {
  struct Case {
    const char* header;
    int status;
    const char* content_range;
    std::string body;  // the refusal, or the bytes to send as "start+length"
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "bytes 2-4/10", "2+3"},
      {"bytes=0-1,4-5", 200, "", "0+10"},
      {"", 200, "", "0+10"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=0-99999999999999999999", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    Response res;
    auto send = AnswerRange(c.header, 10, res);
    EXPECT_EQ(res.status, c.status) << c.header;
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range) << c.header;
    if (send) {
      EXPECT_EQ(std::to_string(send->start) + "+" + std::to_string(send->length), c.body) << c.header;
    } else {
      EXPECT_EQ(res.body, c.body) << c.header;
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Reply, EnvelopeAndEscapes) {
  Response res;
  writeErr(res, 400, "invalid_request", "bad <b> & co");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\"code\":\"invalid_request\",\"message\":\"bad \\u003cb\\u003e \\u0026 co\",\"success\":false}\n");
  EXPECT_EQ(res.headers.Get("content-type"), "application/json; charset=utf-8");
  Response fault;
  serverError(fault, base::Error("secret path /etc/x"));
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.body, "{\"code\":\"internal\",\"message\":\"internal error\",\"success\":false}\n");
}

// ---- dashboard sessions ----

TEST_F(ApiTest, LaunchLinkSetsCookieOnceAndFollowsHost) {
  auto h = SignedHeaders("POST", "/api/ui/launch", "", fx->Seconds());
  h.emplace("Host", "localhost:17891");
  auto launch = client->Post("/api/ui/launch", h, "", "application/json");
  ASSERT_EQ(launch->status, 200);
  auto v = nlohmann::json::parse(launch->body);
  EXPECT_EQ(v["expires_in_s"], 120);
  EXPECT_EQ(v["success"], true);
  std::string url = v["url"];
  ASSERT_THAT(url, ::testing::StartsWith("http://localhost:17891/ui/launch?token="));
  std::string path = url.substr(std::string("http://localhost:17891").size());
  EXPECT_EQ(path.size(), std::string("/ui/launch?token=").size() + 48);

  auto first = Get(path);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_TRUE(
      std::regex_match(cookie, std::regex("vq_session=[0-9a-f]{48}; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict")))
      << cookie;
  auto again = Get(path);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(again->body, HasSubstr("This link has expired or was already used. Open the dashboard again from the "
                                     "Velqor tray icon, or run <code>velqor ui</code>."));
  EXPECT_EQ(Get("/ui/launch")->status, 401);

  // The launch route is signed only.
  EXPECT_EQ(client->Post("/api/ui/launch", "", "application/json")->status, 401);
}

TEST_F(ApiTest, LaunchLinkExpiresAfter120Seconds) {
  auto launch = SignedPost("/api/ui/launch", "");
  std::string url = nlohmann::json::parse(launch->body)["url"];
  std::string path = url.substr(url.find("/ui/launch"));
  fx->Advance(std::chrono::seconds(121));
  EXPECT_EQ(Get(path)->status, 401);
}

TEST_F(ApiTest, SessionAdmission) {
  std::string token = Login();
  auto s = Session(token);
  // GET with a session needs neither X-VQ-UI nor a signature.
  EXPECT_EQ(Get(kEitherRoute, s)->status, 200);
  // Health is signed only, session or not.
  EXPECT_EQ(Get("/api/health", s)->status, 401);

  auto post = [&](const httplib::Headers& h) { return client->Post(kEitherRoute, h, "{}", "application/json"); };
  // Missing X-VQ-UI is refused even when the request is also correctly signed.
  auto signed_too = SignedHeaders("POST", kEitherRoute, "{}", fx->Seconds());
  signed_too.insert(s.begin(), s.end());
  auto missing = post(signed_too);
  EXPECT_EQ(missing->status, 403);
  EXPECT_EQ(missing->body, "{\"code\":\"forbidden\",\"message\":\"missing request header\",\"success\":false}\n");

  auto ui = s;
  ui.emplace("X-VQ-UI", "1");
  EXPECT_EQ(post(ui)->status, 200);  // admitted
  auto cross = ui;
  cross.emplace("Origin", "http://localhost:" + std::to_string(fx->http->Port()));
  auto refused = post(cross);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "{\"code\":\"forbidden\",\"message\":\"cross-site request refused\",\"success\":false}\n");
  auto same = ui;
  same.emplace("Origin", "http://127.0.0.1:" + std::to_string(fx->http->Port()));
  EXPECT_EQ(post(same)->status, 200);

  // A session with signature headers is admitted on the session, whatever they say.
  auto junk = ui;
  junk.emplace("X-VQ-Signature", "nonsense");
  EXPECT_EQ(post(junk)->status, 200);

  // Without a live cookie the same request is checked as signed.
  EXPECT_EQ(client->Post(kEitherRoute, Session("ff" + token.substr(2)), "{}", "application/json")->status, 401);
}

TEST_F(ApiTest, SessionUploadLimitIsLargerThanSigned) {
  std::string token = Login();
  auto h = Session(token);
  h.emplace("X-VQ-UI", "1");
  std::string big(3 << 20, 'x');
  // Admitted with a session, and read whole.
  auto admitted = client->Post(kUploadRoute, h, big, "text/csv");
  EXPECT_EQ(admitted->status, 200);
  EXPECT_EQ(admitted->body, "{\"bytes\":" + std::to_string(big.size()) + ",\"success\":true}\n");
  // Past the route's own limit, the session's request is too large too.
  std::string bigger(kUploadLimit + 1, 'x');
  EXPECT_EQ(client->Post(kUploadRoute, h, bigger, "text/csv")->status, 413);
  // As a signed request the first body is too large.
  auto res = client->Post(kUploadRoute, SignedHeaders("POST", kUploadRoute, big, fx->Seconds()), big, "text/csv");
  EXPECT_EQ(res->status, 413);
}

TEST_F(ApiTest, SessionRoutesAndLogout) {
  EXPECT_EQ(
      Get("/api/ui/session")->body,
      "{\"code\":\"unauthorized\",\"message\":\"open the dashboard from the Velqor tray icon\",\"success\":false}\n");
  auto ping = Get("/api/ui/ping");
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "{\"ok\":true}\n");
  EXPECT_EQ(ping->get_header_value("Cache-Control"), "no-store");

  std::string token = Login();
  auto session = Get("/api/ui/session", Session(token));
  EXPECT_EQ(session->status, 200);
  EXPECT_EQ(
      session->body,
      "{\"features\":[\"reminders\",\"campaigns\"],\"success\":true,\"support_unread\":0,\"version\":\"1.4.2\"}\n");

  // Signing out changes state: another page of this computer (same site, another
  // port) cannot end the session.
  const struct {
    httplib::Headers extra;
    const char* message;
  } refused[] = {
      {{}, "missing request header"},
      {{{"X-VQ-UI", "1"}, {"Origin", "http://localhost:8080"}}, "cross-site request refused"},
  };
  for (const auto& c : refused) {
    auto h = Session(token);
    h.insert(c.extra.begin(), c.extra.end());
    auto res = client->Post("/api/ui/logout", h, "", "text/plain");
    EXPECT_EQ(res->status, 403) << c.message;
    EXPECT_THAT(res->body, HasSubstr(c.message));
    EXPECT_FALSE(res->has_header("Set-Cookie"));
    EXPECT_EQ(Get("/api/ui/session", Session(token))->status, 200) << c.message;
  }
  auto h = Session(token);
  h.emplace("X-VQ-UI", "1");
  h.emplace("Origin", "http://127.0.0.1:" + std::to_string(fx->http->Port()));
  auto out = client->Post("/api/ui/logout", h, "", "text/plain");
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->get_header_value("Set-Cookie"), "vq_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Get("/api/ui/session", Session(token))->status, 401);
  auto none = client->Post("/api/ui/logout", "", "text/plain");
  EXPECT_EQ(none->status, 200);
  EXPECT_THAT(none->get_header_value("Set-Cookie"), HasSubstr("Max-Age=0"));
}

TEST_F(ApiTest, SessionLastsEightHoursAndSurvivesRestart) {
  std::string token = Login();
  auto stored = fx->db->GetSetting(base::Context::Background(), "ui.sessions");
  ASSERT_TRUE(stored && stored->has_value());
  auto table = nlohmann::json::parse(**stored);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin().key(), hashToken(token));
  EXPECT_EQ(stored->value().find(token), std::string::npos);  // only the hash is kept

  // A launch link made before the restart does not survive it.
  std::string url = nlohmann::json::parse(SignedPost("/api/ui/launch", "")->body)["url"];
  std::string pending = url.substr(url.find("/ui/launch"));
  Restart([this] { fx->Reopen(); });
  EXPECT_EQ(Get(kEitherRoute, Session(token))->status, 200);
  EXPECT_EQ(Get(pending)->status, 401);

  fx->Advance(std::chrono::hours(8) - std::chrono::seconds(1));
  EXPECT_EQ(Get(kEitherRoute, Session(token))->status, 200);
  fx->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get(kEitherRoute, Session(token))->status, 401);  // falls back to signed
}

TEST(Sessions, At64TheNextDropsAllOthers) {
  UIAuth ui(nullptr);
  base::Time t{std::chrono::seconds(5000)};
  std::vector<std::string> tokens;
  tokens.reserve(64);
  for (int i = 0; i < 64; ++i) tokens.push_back(*ui.consume(ui.newLaunch(t), t));
  EXPECT_EQ(ui.sessionCount(), 64u);
  for (const auto& tok : tokens) EXPECT_TRUE(ui.valid(tok, t));
  auto last = ui.consume(ui.newLaunch(t), t);
  ASSERT_TRUE(last);
  EXPECT_EQ(ui.sessionCount(), 1u);
  EXPECT_TRUE(ui.valid(*last, t));
  EXPECT_FALSE(ui.valid(tokens[0], t));
  // Two launches in a row both work, once each.
  auto a = ui.newLaunch(t), b = ui.newLaunch(t);
  EXPECT_TRUE(ui.consume(a, t));
  EXPECT_TRUE(ui.consume(b, t));
  EXPECT_FALSE(ui.consume(a, t));
}

TEST(Sessions, StoredTableIsReadCarefully) {
  auto dir = fs::temp_directory_path() / ("velqor-api-" + NewNonce());
  fs::create_directories(dir);
  {
    auto store = OpenStore(dir);
    base::Time t;
    ASSERT_TRUE(base::ParseRFC3339("2030-01-01T00:00:00Z", t));
    std::string good(64, 'a');
    std::string tok = "sometoken";
    std::string hashed = hashToken(tok);
    auto ctx = base::Context::Background();
    // A member whose name is not 64 characters long is ignored.
    ASSERT_TRUE(store->SetSetting(ctx, "ui.sessions",
                                  "{\"" + hashed + "\":\"2030-01-01T00:00:00Z\",\"short\":\"2030-01-01T00:00:00Z\"}"));
    {
      UIAuth ui(store);
      EXPECT_TRUE(ui.valid(tok, t - std::chrono::seconds(1)));
      EXPECT_FALSE(ui.valid(tok, t));
      EXPECT_EQ(ui.sessionCount(), 1u);
    }
    for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), "{\"" + hashed + "\":5}"}) {
      ASSERT_TRUE(store->SetSetting(ctx, "ui.sessions", bad));
      UIAuth ui(store);
      EXPECT_FALSE(ui.valid(tok, base::Time{})) << bad;
    }
    // An unreadable store means no sessions, not a failure.
    ASSERT_TRUE(store->Close());
    UIAuth broken(store);
    EXPECT_FALSE(broken.valid(tok, base::Time{}));
    auto s = broken.consume(broken.newLaunch(base::Time{}), base::Time{});
    ASSERT_TRUE(s);
    EXPECT_TRUE(broken.valid(*s, base::Time{}));
  }
  fs::remove_all(dir);
}

// ---- support-log trace of settings changes ----

// The support trace records the changes that succeed, by their path (the drop folder's
// with the folder in force), and nothing of a refusal, a read or a test message.
TEST_F(ApiTest, ChangesAreTracedOnlyWhenTheySucceed) {
  Restart([this] {
    fx->parts.DropFolder = [](const base::Context&) { return std::optional<std::string>("D:\\Tally\\Drop"); };
  });
  std::string token = Login();
  auto ui = Session(token);
  ui.emplace("X-VQ-UI", "1");
  EXPECT_EQ(client->Patch("/api/profiles/P1", ui, "400", "text/plain")->status, 400);
  EXPECT_EQ(client->Post("/api/profiles/P1/test-send", ui, "202", "text/plain")->status, 202);
  EXPECT_EQ(client->Put("/api/safety/settings", Session(token), "200", "text/plain")->status, 403);
  EXPECT_EQ(client->Post(kEitherRoute, ui, "", "text/plain")->status, 200);  // a path the trace does not know
  EXPECT_EQ(Get("/api/settings/drop-folder", ui)->status, 200);
  EXPECT_TRUE(fx->trace->Lines().empty());
  EXPECT_EQ(client->Patch("/api/profiles/P1", ui, "200", "text/plain")->status, 200);
  EXPECT_EQ(client->Put("/api/settings/drop-folder", ui, "200", "text/plain")->status, 200);
  EXPECT_EQ(client->Put("/api/safety/settings", ui, "200", "text/plain")->status, 200);
  EXPECT_THAT(fx->trace->Lines(),
              ::testing::ElementsAre("SETTINGS||WhatsApp number added, changed or removed",
                                     "SETTINGS||drop folder settings saved | folder D:\\Tally\\Drop",
                                     "SETTINGS||safety settings or pause changed"));
}

TEST_F(ApiTest, InvalidStoredCountryCodeFallsBack) {
  for (std::string v : {"0", "12345", "+91", ""}) {
    ASSERT_TRUE(fx->db->SetSetting(base::Context::Background(), "default_isd", v));
    EXPECT_EQ(fx->server->isd(base::Context::Background()), "91") << v;
  }
}

// ---- dashboard files ----

std::vector<StaticFile> TestFiles() {
  static const std::string index = "<!doctype html><div id=\"root\"></div>";
  static const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  static const std::string js = "console.log('velqor');";
  return {{"index.html", index}, {"favicon.svg", svg}, {"logo.svg", svg}, {"assets/index-abc.js", js}};
}

TEST_F(ApiTest, DashboardServing) {
  EXPECT_EQ(Get("/")->status, 404);  // no file handler
  EXPECT_EQ(Get("/")->body, "404 page not found\n");

  Restart([this] { fx->parts.Static = FileServer(TestFiles()); });

  for (std::string path : {"/", "/?tab=queue", "/index.html"}) {
    for (const auto& h : {httplib::Headers{}, Session(std::string(48, 'a'))}) {
      auto res = Get(path, h);
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(res->body, HasSubstr("Open the dashboard from the Velqor tray icon, or run <code>velqor ui</code>."));
      EXPECT_FALSE(res->has_header("Cache-Control"));
    }
  }
  auto icon = Get("/favicon.svg");
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(icon->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(Get("/assets/index-abc.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto missing = Get("/nope.js");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_FALSE(missing->has_header("Cache-Control"));
  auto folder = Get("/assets");
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->get_header_value("Location"), "/assets/");
  auto listing = Get("/assets/");
  EXPECT_EQ(listing->status, 200);
  EXPECT_THAT(listing->body, HasSubstr("<a href=\"index-abc.js\">index-abc.js</a>"));
  auto range = Get("/assets/index-abc.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "console");
  EXPECT_EQ(range->get_header_value("Content-Range"), "bytes 0-6/22");
  EXPECT_EQ(Get("/assets/index-abc.js", {{"Range", "bytes=100-"}})->status, 416);
  // A number too long for 64 bits is refused, not read as its first digits.
  EXPECT_EQ(Get("/assets/index-abc.js", {{"Range", "bytes=0-1000000000000000000000"}})->status, 416);

  std::string token = Login();
  auto app = Get("/", Session(token));
  EXPECT_EQ(app->status, 200);
  EXPECT_EQ(app->body, "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(app->get_header_value("Cache-Control"), "no-cache");
  auto redirect = Get("/index.html", Session(token));
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/");
  // API paths never reach the file server.
  EXPECT_EQ(Get("/api/logo.svg")->status, 404);
  EXPECT_THAT(Get("/api/logo.svg")->body, HasSubstr("Unknown API path"));
}

// Every page the dashboard serves forbids other pages to frame it.
TEST_F(ApiTest, DashboardPagesCannotBeFramed) {
  Restart([this] { fx->parts.Static = FileServer(TestFiles()); });
  std::string token = Login();
  const struct {
    const char* path;
    httplib::Headers h;
    int status;
  } pages[] = {
      {"/", Session(token), 200},        {"/", {}, 200},  // the hint page without a session
      {"/assets/index-abc.js", {}, 200}, {"/nope.html", {}, 404}, {"/ui/launch?token=spent", {}, 401},
  };
  for (const auto& p : pages) {
    auto res = Get(p.path, p.h);
    ASSERT_TRUE(res) << p.path;
    EXPECT_EQ(res->status, p.status) << p.path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << p.path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << p.path;
  }
  // The launch link's redirect too.
  auto launch = SignedPost("/api/ui/launch", "");
  auto url = nlohmann::json::parse(launch->body)["url"].get<std::string>();
  auto opened = Get(url.substr(url.find("/ui/launch")));
  EXPECT_EQ(opened->status, 302);
  EXPECT_EQ(opened->get_header_value("X-Frame-Options"), "DENY");
}

// ---- the server object ----

TEST(Server, RefusesAShortSecretAndFillsDefaults) {
  EXPECT_FALSE(Server::New(nullptr, "", Config{}).has_value());
  EXPECT_FALSE(Server::New(nullptr, std::string(15, 'k'), Config{}).has_value());
  auto s = Server::New(nullptr, std::string(16, 'k'), Config{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Cfg.DefaultISD, "91");
  EXPECT_EQ((*s)->Cfg.MaxFileBytes, 104857600);
}

// ---- the HTTP layer ----

// A port another listener holds is not shared: the preferred port fails over to a
// free one, so requests never reach the other program.
TEST(HTTPServer, APortInUseIsNotShared) {
  auto h = [](Request&, Response& res) { res.status = 204; };
  auto first = HTTPServer::Listen("127.0.0.1", 0, h);
  ASSERT_TRUE(first);
  int port = (*first)->Port();
  auto again = HTTPServer::Listen("127.0.0.1", port, h);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().What().find("address not available or in use"), std::string::npos);
  auto other = HTTPServer::ListenLoopback(port, h);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Port(), port);
  EXPECT_GT((*other)->Port(), 0);
}

TEST(HTTPServer, BodyLimitsAndConnectionReuse) {
  auto h = [](Request& req, Response& res) {
    req.SetBodyLimit(std::stoll(req.Header("X-Limit")));
    auto body = req.Body();
    res.status = body ? 200 : 413;
    res.body = body ? std::to_string(body->size()) : body.error().What();
  };
  auto srv = *HTTPServer::Listen("127.0.0.1", 0, h);
  std::thread t([&] { (void)srv->Serve(); });
  httplib::Client c("127.0.0.1", srv->Port());
  testenv::Patient(c);
  auto ok = c.Post("/", {{"X-Limit", "10"}}, std::string(10, 'a'), "text/plain");
  EXPECT_EQ(ok->body, "10");
  auto over = c.Post("/", {{"X-Limit", "10"}}, std::string(11, 'a'), "text/plain");
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large");
  // A chunked body over the limit is cut while it streams.
  size_t sent = 0;
  auto chunked = c.Post(
      "/", {{"X-Limit", "100"}},
      [&](size_t, httplib::DataSink& sink) {
        if (sent < 1000) {
          sink.write("0123456789", 10);
          sent += 10;
        } else {
          sink.done();
        }
        return true;
      },
      "text/plain");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(c.Post("/", {{"X-Limit", "5"}}, "abc", "text/plain")->body, "3");
  srv->Shutdown();
  t.join();
}

// A stop waits for running requests only up to its limit: a handler that ignores its
// context (stuck on something else) does not hold it, its request's context has
// ended, Serve returns, and the server can be let go at once. The stuck handler
// still finishes later, and everything the server kept for it goes then. Asked
// twice, and with another request answered before the stop, it behaves the same.
TEST(HTTPServer, ShutdownIsBoundedWhileAHandlerIsStuck) {
  for (int round = 0; round < 2; ++round) {
    struct Stuck {
      std::promise<void> entered;
      std::promise<void> release;
      std::atomic<bool> saw_end{false};
    };
    auto stuck = std::make_shared<Stuck>();
    auto entered = stuck->entered.get_future();
    auto alive = std::make_shared<int>(0);  // held by the handler alone
    std::weak_ptr<int> server_state = alive;
    auto h = [stuck, alive = std::move(alive)](Request& req, Response& res) {
      if (req.path != "/stuck") {
        res.body = "ok";
        return;
      }
      stuck->entered.set_value();
      stuck->release.get_future().wait();
      stuck->saw_end = req.ctx.Done();
      res.body = "late";
    };
    auto srv = *HTTPServer::Listen("127.0.0.1", 0, std::move(h));
    auto served = std::async(std::launch::async, [&] { return srv->Serve(); });
    httplib::Client quick("127.0.0.1", srv->Port());
    testenv::Patient(quick);
    auto ok = quick.Get("/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "ok");
    std::thread client([port = srv->Port()] {
      httplib::Client c("127.0.0.1", port);
      testenv::Patient(c);
      (void)c.Get("/stuck");
    });
    entered.wait();
    auto t0 = std::chrono::steady_clock::now();
    srv->Shutdown(std::chrono::milliseconds(200));
    srv->Shutdown(std::chrono::milliseconds(200));  // a second stop changes nothing
    ASSERT_EQ(served.wait_for(testenv::kWait), std::future_status::ready);
    EXPECT_TRUE(served.get());
    srv.reset();
    // Far more than the limit, far less than the handler's wait (which has no end).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_FALSE(server_state.expired());  // the stuck handler still has what it uses
    stuck->release.set_value();
    client.join();
    EXPECT_TRUE(testenv::WaitUntil([&] { return server_state.expired(); }));
    EXPECT_TRUE(stuck->saw_end);
  }
}

using apitest::RawConn;  // for clients that misbehave on purpose

std::string SignedHead(const std::string& method, const std::string& path, const std::string& body, int64_t ts,
                       int64_t length, const std::string& extra = "") {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  for (const auto& [k, v] : SignedHeaders(method, path, body, ts)) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Connections that never finish their headers or their body each hold a worker only
// until their time limit; while they are open, other clients are still served.
TEST(HTTPServer, UnfinishedConnectionsDoNotHoldUpOthers) {
  {
    auto fx = TestServer();
    ListenOptions opts;
    opts.keep_alive = std::chrono::seconds(10);
    opts.read_timeout = std::chrono::seconds(10);
    fx->Start("127.0.0.1", opts);
    int port = fx->http->Port();
    const std::string part_head = "POST /api/test/signed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
    const std::string part_body = SignedHead("POST", kSignedRoute, "x", fx->Seconds(), 1000) + "{\"contact\"";
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(held.back()->Connected()) << i;
      if (i % 3 == 1) {
        ASSERT_TRUE(held.back()->Send(part_head));
      }
      if (i % 3 == 2) {
        ASSERT_TRUE(held.back()->Send(part_body));
      }
    }
    // The quickest of three answers: on a loaded test machine one exchange alone can
    // be slowed by the scheduler, while held connections that blocked the server
    // would hold up every one of them for the whole time limit.
    auto took = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
      httplib::Client c("127.0.0.1", port);
      testenv::Patient(c);
      // The library's own limits (0.3 s to connect) would fail a slowed attempt
      // outright instead of letting the quickest of the three count.
      c.set_connection_timeout(testenv::kWait);
      c.set_read_timeout(testenv::kWait);
      auto started = std::chrono::steady_clock::now();
      auto health = c.Get("/api/health", SignedHeaders("GET", "/api/health", "", fx->Seconds()));
      took = std::min(took, std::chrono::steady_clock::now() - started);
      ASSERT_TRUE(health) << httplib::to_string(health.error());
      EXPECT_EQ(health->status, 200);
    }
    EXPECT_LT(took, opts.read_timeout / 2);
    // Each unfinished connection is let go at its time limit: a silent one is closed
    // without an answer, a cut header at most with 400, a cut body as too slow.
    for (size_t i = 0; i < held.size(); ++i) {
      bool closed = false;
      std::string got = held[i]->ReadToClose(closed);
      EXPECT_TRUE(closed) << i;
      if (i % 3 == 0) {
        EXPECT_EQ(got, "") << i;
      }
      if (i % 3 == 1) {
        EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 400")) << i << got;
      }
      if (i % 3 == 2) {
        EXPECT_THAT(got, HasSubstr("HTTP/1.1 408")) << i;
        EXPECT_THAT(got, HasSubstr("the upload was too slow")) << i;
      }
    }
  }
}

// The body of a GET is never read: it is refused at once, however large it is
// announced, and the connection ends without taking the body for a request.
TEST(HTTPServer, GetBodyIsRefusedUnread) {
  {
    auto fx = TestServer();
    ListenOptions opts;
    opts.keep_alive = std::chrono::seconds(1);
    fx->Start("127.0.0.1", opts);
    RawConn big(fx->http->Port());
    ASSERT_TRUE(big.Send(SignedHead("GET", "/api/health", "", fx->Seconds(), int64_t(64) << 20)));
    bool closed = false;
    std::string got = big.ReadToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 413"));
    EXPECT_THAT(got, HasSubstr("request body too large"));
    // A body that is itself a request gets no answer of its own.
    const std::string inner = "GET /api/ui/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    RawConn pipelined(fx->http->Port());
    ASSERT_TRUE(pipelined.Send(SignedHead("GET", "/api/health", inner, fx->Seconds(), int64_t(inner.size())) + inner));
    got = pipelined.ReadToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace velqor::api

namespace velqor::api {
namespace {

// A download handler names its length; the answer still carries one Content-Length.
TEST(HTTPServer, OneContentLengthHeader) {
  HandlerFunc h = [](Request&, Response& res) {
    res.status = 200;
    res.Set("Content-Length", "5");
    res.Set("Content-Type", "application/octet-stream");
    res.body = "hello";
  };
  auto srv = *HTTPServer::Listen("127.0.0.1", 0, h);
  std::thread t([&] { (void)srv->Serve(); });
  httplib::Client c("127.0.0.1", srv->Port());
  testenv::Patient(c);
  auto r = c.Get("/report");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.count("Content-Length"), 1u);
  EXPECT_EQ(r->get_header_value("Content-Length"), "5");
  EXPECT_EQ(r->body, "hello");
  srv->Shutdown();
  t.join();
}

TEST(RequestBody, ABodyCutShortIsNotTooLarge) {
  Request cut;
  cut.SetBody([](const std::function<bool(const char*, size_t)>& sink) { return sink("abc", 3) && false; }, 100);
  cut.SetBodyLimit(1000);
  EXPECT_TRUE(cut.Body().error().Is(ErrBodyIncomplete));
  EXPECT_TRUE(cut.Body().error().Is(ErrBodyIncomplete));  // and stays so
  Request big;
  big.SetBody(
      [](const std::function<bool(const char*, size_t)>& sink) {
        std::string x(2000, 'a');
        return sink(x.data(), x.size());
      },
      std::nullopt);
  big.SetBodyLimit(1000);
  EXPECT_TRUE(big.Body().error().Is(ErrBodyTooLarge));
}

}  // namespace
}  // namespace velqor::api

namespace velqor::api {
namespace {

// A server whose handler answers with the request's path; with X-Limit it first reads
// the body under that limit.
class EchoServer {
 public:
  explicit EchoServer(ListenOptions opts = {}) {
    HandlerFunc h = [](Request& req, Response& res) {
      if (req.headers.Has("X-Limit")) {
        req.SetBodyLimit(std::stoll(req.Header("X-Limit")));
        auto body = req.Body();
        if (!body) {
          res.status = 413;
          res.body = body.error().What();
          return;
        }
      }
      res.body = req.path;
      // With X-Echo, the body read comes back instead.
      if (req.headers.Has("X-Echo")) res.body = std::string(*req.Body());
    };
    srv_ = *HTTPServer::Listen("127.0.0.1", 0, h, opts);
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  ~EchoServer() {
    srv_->Shutdown();
    serving_.join();
  }
  int Port() const { return srv_->Port(); }

 private:
  std::unique_ptr<HTTPServer> srv_;
  std::thread serving_;
};

size_t Answers(const std::string& got) {
  size_t n = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// A head that never ends, or one far longer than any client sends, is refused with 431
// once it passes its limit, and the connection ends.
TEST(HTTPServer, HeadsAreBounded) {
  EchoServer srv;
  std::string many_headers = "GET /h HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 2000; ++i) many_headers += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
  many_headers += "\r\n";
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"a request line without end", std::string(200 << 10, 'A')},
      {"a head of many header lines", many_headers},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    bool closed = false;
    std::string got = conn.ReadToClose(closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << c.name << ": " << got.substr(0, 200);
    EXPECT_EQ(Answers(got), 1u) << c.name;
  }
}

// A body larger than its route takes is refused at once and never read: what follows
// on the connection, however much it looks like a request, gets no answer.
TEST(HTTPServer, RefusedBodyIsNotReadAsARequest) {
  ListenOptions small;
  small.max_body = 4096;
  const std::string inner = "GET /inner HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    ListenOptions opts;
    std::string head;
  } cases[] = {
      {"announced past the route's limit",
       {},
       "POST /outer HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 1000\r\nContent-Length: 1610612736\r\n\r\n"},
      {"just past the route's limit",
       {},
       "POST /outer HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 10\r\nContent-Length: " + std::to_string(inner.size()) +
           "\r\n\r\n"},
      {"chunked past the server's cap", small,
       "POST /outer HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 100000\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
           std::string(0x2000, 'b') + "\r\n"},
  };
  for (const auto& c : cases) {
    EchoServer srv(c.opts);
    RawConn conn(srv.Port());
    // The rest is sent after the refusal has come, so that it arrives on its own.
    ASSERT_TRUE(conn.Send(c.head)) << c.name;
    std::string got = conn.ReadSome();
    (void)conn.Send(inner);
    bool closed = false;
    got += conn.ReadToClose(closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << c.name << ": " << got;
    EXPECT_EQ(Answers(got), 1u) << c.name << ": " << got;
    EXPECT_THAT(got, ::testing::Not(HasSubstr("/inner"))) << c.name;
  }
}

// Requests sent one after another without waiting are each answered, in order.
TEST(HTTPServer, PipelinedRequestsAreAnsweredInOrder) {
  EchoServer srv;
  RawConn conn(srv.Port());
  ASSERT_TRUE(
      conn.Send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 10\r\nContent-Length: 3\r\n\r\nxyz"
                "GET /c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = conn.ReadToClose(closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(Answers(got), 3u) << got;
  auto a = got.find("\r\n\r\n/a"), b = got.find("\r\n\r\n/b"), c = got.find("\r\n\r\n/c");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// A head that trickles in, a byte at a time well within the read time, is still cut
// off at its own deadline, without an answer.
TEST(HTTPServer, SlowHeadMeetsItsDeadline) {
  ListenOptions opts;
  opts.head_timeout = std::chrono::milliseconds(300);
  EchoServer srv(opts);
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send("GET /slow HTTP/1.1\r\n"));
  auto started = std::chrono::steady_clock::now();
  auto limit = started + testenv::kWait;
  // Writes fail once the server has closed (the first write after the close draws
  // the reset); a head that were never cut off would trickle until the limit.
  while (std::chrono::steady_clock::now() < limit && conn.Send("x")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, testenv::kWait / 2);
}

// Connections that one client opens and never uses cannot take every worker: past the
// cap on a client's connections, each new one takes the place of the one that has
// waited longest, so a real request from the same address is still answered at once.
TEST(HTTPServer, IdleConnectionsOfOneClientLeaveRoom) {
  ListenOptions opts;
  opts.threads = 16;
  opts.max_connections = 8;
  opts.keep_alive = std::chrono::seconds(20);
  opts.read_timeout = std::chrono::seconds(20);
  opts.head_timeout = std::chrono::seconds(20);
  EchoServer srv(opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawConn>(srv.Port()));
    ASSERT_TRUE(held.back()->Connected()) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->Send("GET /held HTTP/1.1\r\nHost: 1"));
    }
  }
  auto took = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    httplib::Client c("127.0.0.1", srv.Port());
    c.set_connection_timeout(testenv::kWait);
    c.set_read_timeout(testenv::kWait);
    auto started = std::chrono::steady_clock::now();
    auto r = c.Get("/fresh");
    took = std::min(took, std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "/fresh");
  }
  // Held up by the held connections, it would wait for their time limits.
  EXPECT_LT(took, opts.read_timeout / 4);
}

}  // namespace
}  // namespace velqor::api

namespace velqor::api {
namespace {

// Requests whose framing is ambiguous or malformed are answered 400 (or 501 for a
// coding the server does not speak) and the connection ends: what follows, however
// much it looks like a request, gets no answer. Well-framed ones keep the connection.
TEST(HTTPServer, FramingIsReadStrictly) {
  const std::string head = "POST /outer HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 1000\r\nX-Echo: 1\r\n";
  const std::string inner = "GET /inner HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string long_line(100 << 10, '1');
  const struct {
    const char* name;
    std::string request;
    const char* status;  // of the first answer
    const char* body;    // the first answer's body, when it is kept
    bool keeps;          // the connection carries the next request
  } cases[] = {
      {"length then coding", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400", "",
       false},
      {"coding then length", head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400", "",
       false},
      {"length with a sign", head + "Content-Length: +7\r\n\r\nabcdefg", "400", "", false},
      {"length with letters", head + "Content-Length: 7abc\r\n\r\nabcdefg", "400", "", false},
      {"a list of two lengths", head + "Content-Length: 7, 200\r\n\r\nabcdefg", "400", "", false},
      {"two different lengths", head + "Content-Length: 7\r\nContent-Length: 200\r\n\r\nabcdefg", "400", "", false},
      {"a coding after chunked", head + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "400", "", false},
      {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501", "", false},
      {"a chunk size line without end", head + "Transfer-Encoding: chunked\r\n\r\n" + long_line, "400", "", false},
      {"a chunk extension without end", head + "Transfer-Encoding: chunked\r\n\r\n3;" + long_line, "400", "", false},
      {"a trailer without end", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + long_line, "400",
       "", false},
      {"a chunk size past 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", "400", "", false},
      {"chunked in capitals", head + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: v\r\n\r\n",
       "200", "abcde", true},
      {"one length twice", head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nxyz", "200", "xyz", true},
  };
  EchoServer srv;
  for (const auto& c : cases) {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    (void)conn.Send(c.request);
    std::string got = conn.ReadSome();
    (void)conn.Send(inner);
    bool closed = false;
    got += conn.ReadToClose(closed);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << c.name << ": " << got.substr(0, 300);
    if (c.keeps) {
      EXPECT_THAT(got, HasSubstr(std::string("\r\n\r\n") + c.body + "HTTP/1.1 200")) << c.name << ": " << got;
      EXPECT_THAT(got, HasSubstr("/inner")) << c.name;
    } else {
      EXPECT_TRUE(closed) << c.name;
      EXPECT_EQ(Answers(got), 1u) << c.name << ": " << got.substr(0, 300);
      EXPECT_THAT(got, HasSubstr("Connection: close")) << c.name;
    }
  }
}

// "100 Continue" goes out only when the handler reads the body: a body announced past
// the route's limit is refused at once, and one the handler never reads is not asked for.
TEST(HTTPServer, ContinueOnlyForABodyThatWillBeRead) {
  EchoServer srv;
  auto head = [](const std::string& extra, int length) {
    return "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(head("X-Limit: 10\r\n", 100)));
    std::string got = conn.ReadSome();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  }
  {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(head("", 100)));
    std::string got = conn.ReadSome();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_THAT(got, HasSubstr("/up"));
  }
  {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(head("X-Limit: 10\r\nX-Echo: 1\r\n", 5)));
    EXPECT_EQ(conn.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.Send("hello"));
    std::string got = conn.ReadSome();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
  }
}

// 64 connections whose chunk size line never ends, and many that stay silent, neither
// grow without bound nor stop a fresh signed request from being answered.
TEST(HTTPServer, EndlessChunkLinesAndIdleConnectionsLeaveRoom) {
  {
    auto fx = TestServer();
    fx->Start();
    int port = fx->http->Port();
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 300; ++i) {
      idle.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    const std::string head = "POST /api/test/signed HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string line(128 << 10, 'f');
    std::vector<std::unique_ptr<RawConn>> endless;
    for (int i = 0; i < 64; ++i) {
      endless.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(endless.back()->Connected()) << i;
      (void)endless.back()->Send(head + line);
    }
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(60));
    c.set_read_timeout(std::chrono::seconds(60));
    auto health = c.Get("/api/health", SignedHeaders("GET", "/api/health", "", fx->Seconds()));
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    for (size_t i = 0; i < endless.size(); ++i) {
      bool closed = false;
      std::string got = endless[i]->ReadToClose(closed);
      EXPECT_TRUE(closed) << i;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << i << ": " << got;
    }
  }
}

}  // namespace
}  // namespace velqor::api

namespace velqor::api {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The connections a server holds come from the descriptors the system allows, less a
// reserve for the files, databases, logs and WebSockets of the rest of the service.
TEST(Limits, ConnectionCapFollowsTheOpenFileLimit) {
  const struct {
    std::optional<uint64_t> files;
    int cap;
  } cases[] = {
      {std::nullopt, 10000},  // no limit (Windows)
      {1024, 768},            // the usual soft limit: far below the old fixed 10,000
      {4096, 3840},
      {10255, 9999},
      {10256, 10000},
      {20000, 10000},
      {uint64_t(1) << 40, 10000},
      {512, 256},  // just room for the reserve beside as many connections
      {511, 255},
      {100, 50},
      {1, 1},
      {0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCap(c.files), c.cap) << (c.files ? std::to_string(*c.files) : "none");
  }
}

// Past the budget, the bodies still read ahead give way slowest first (the older of
// two as slow), a body its handler already has never does, and a new body that would
// itself be the slowest is refused with nothing evicted.
TEST(Limits, BodyBudgetMakesTheSlowestUncheckedBodiesGiveWayFirst) {
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  std::vector<std::string> gone;
  auto evicts = [&](const std::string& name) { return [&gone, name] { gone.push_back(name); }; };
  auto run = [](std::vector<std::function<void()>>& e) {
    for (auto& f : e) f();
    e.clear();
  };
  BodyBudget b(100);
  std::vector<std::function<void()>> e;
  b.Open(1, t0, evicts("A"));
  b.Open(2, t0 + 1s, evicts("B"));
  b.Open(3, t0 + 2s, evicts("C"));
  b.Open(4, t0, evicts("pinned"));
  ASSERT_TRUE(b.Take(1, 30, t0 + 3s, e));  // A: 10 bytes a second
  ASSERT_TRUE(b.Take(2, 30, t0 + 3s, e));  // B: 15
  ASSERT_TRUE(b.Take(3, 20, t0 + 3s, e));  // C: 20
  b.Pin(4);
  ASSERT_TRUE(b.Take(4, 15, t0 + 3s, e));  // the slowest of all, but its handler has it
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(b.Used(), 95);

  // A fresh body that needs 40 bytes: A and then B make room, not C, not the pinned one.
  b.Open(5, t0 + 3s, evicts("E"));
  ASSERT_TRUE(b.Take(5, 40, t0 + 3s + 10ms, e));
  run(e);
  EXPECT_EQ(gone, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(b.Used(), 75);
  // An evicted body takes nothing more, however little it asks, and twice.
  EXPECT_FALSE(b.Take(1, 1, t0 + 4s, e));
  EXPECT_FALSE(b.Take(1, 1, t0 + 4s, e));
  EXPECT_TRUE(e.empty());

  // A body that has trickled for 100 s is the slowest: it is refused and C stays.
  b.Open(6, t0 - 96s, evicts("F"));
  EXPECT_FALSE(b.Take(6, 50, t0 + 4s, e));
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(b.Used(), 75);
  // More than every body that may give way holds: refused, nothing evicted.
  EXPECT_FALSE(b.Take(5, 1000, t0 + 4s, e));
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(gone.size(), 2u);

  // Released bodies give their room back, once.
  b.Release(3);
  b.Release(3);
  EXPECT_EQ(b.Used(), 55);
  b.Release(4);
  b.Release(5);
  b.Release(6);
  EXPECT_EQ(b.Used(), 0);

  // As slow as each other: the older goes first.
  BodyBudget ties(10);
  ties.Open(1, t0, evicts("older"));
  ties.Open(2, t0 + 1s, evicts("newer"));
  ASSERT_TRUE(ties.Take(1, 4, t0 + 2s, e));  // 2 bytes a second
  ASSERT_TRUE(ties.Take(2, 2, t0 + 2s, e));  // 2 bytes a second
  ties.Open(3, t0 + 2s, evicts("third"));
  ASSERT_TRUE(ties.Take(3, 5, t0 + 2s, e));
  run(e);
  EXPECT_EQ(gone.back(), "older");
  EXPECT_EQ(ties.Used(), 7);
}

// Framing (chunk sizes, extensions) is no progress: a body of 1-byte chunks that each
// carry a long extension is refused once its framing outweighs its data; and a read
// that ends past its due time is too slow even when the parser found bytes in what it
// already held, so such a body never outlives its floor.
TEST(Limits, BodyPaceCountsFramingAgainstTheFloor) {
  const Clock::time_point t0{};
  BodyPace::Limits l{.grace = 5000ms, .min_rate = 1000, .read_timeout = 10000ms, .framing_free = 1000};
  {
    BodyPace p(l, t0);
    EXPECT_EQ(p.Due(t0), t0 + 5001ms);
    EXPECT_EQ(p.Count(100, 100, p.Due(t0), t0 + 1s), BodyPace::Verdict::kGoing);
    // 1 byte of data, 505 of framing, each read.
    EXPECT_EQ(p.Count(1, 506, p.Due(t0 + 1s), t0 + 1s), BodyPace::Verdict::kGoing);
    EXPECT_EQ(p.Count(1, 506, p.Due(t0 + 1s), t0 + 1s), BodyPace::Verdict::kGoing);
    EXPECT_EQ(p.Count(1, 506, p.Due(t0 + 1s), t0 + 1s), BodyPace::Verdict::kFramingHeavy);
    EXPECT_EQ(p.Body(), 103);
    EXPECT_EQ(p.Framing(), 1515);
  }
  {
    // Plenty of data with its chunk lines: framing within what the data allows.
    BodyPace p(l, t0);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(p.Count(100, 110, p.Due(t0), t0), BodyPace::Verdict::kGoing) << i;
    }
    // Due grows with the data, within the read time-out from now.
    EXPECT_EQ(p.Due(t0), t0 + 10000ms);
    EXPECT_EQ(p.Due(t0 + 100s), t0 + 5000ms + 100001ms);
  }
  {
    // Framing well within its allowance, a byte of data every 10 ms: the floor ends it
    // once the grace time and the data's own time have passed, whatever keeps coming.
    BodyPace::Limits lax = l;
    lax.framing_free = int64_t(1) << 40;
    BodyPace p(lax, t0);
    Clock::time_point now = t0;
    BodyPace::Verdict v = BodyPace::Verdict::kGoing;
    while (v == BodyPace::Verdict::kGoing && now < t0 + 60s) {
      auto due = p.Due(now);
      now += 10ms;
      v = p.Count(1, 60, due, now);
    }
    // 100 bytes a second against a floor of 1,000 after 5 s: due at 5 s + its data's
    // own time, which the data catches up with at 5.56 s.
    EXPECT_EQ(v, BodyPace::Verdict::kSlow);
    EXPECT_GE(now, t0 + 5500ms);
    EXPECT_LT(now, t0 + 5600ms);
    // The clock in the completion decides: a read ending at its due time is late even
    // with bytes in it, one ending just before is not.
    BodyPace q(lax, t0);
    EXPECT_EQ(q.Count(1, 1, t0 + 5001ms, t0 + 5001ms), BodyPace::Verdict::kSlow);
    BodyPace r(lax, t0);
    EXPECT_EQ(r.Count(1, 1, t0 + 5001ms, t0 + 5000ms), BodyPace::Verdict::kGoing);
  }
}

// A raw connection that sends without waiting for an answer, and looks for one
// between its writes.
class Pusher {
 public:
  explicit Pusher(int port) : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, ec);
    ok_ = !ec;
  }
  bool Connected() const { return ok_; }
  bool Send(std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  // Whether the server has sent something (or closed).
  bool Answered() {
    boost::system::error_code ec;
    return sock_.available(ec) > 0 || ec;
  }
  // What the server has sent by now, waiting for it within the test's patience
  // ("" when nothing came).
  std::string Read() {
    const auto until = Clock::now() + testenv::kWait;
    while (!Answered() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!Answered()) return "";
    std::string in;
    char buf[4096];
    boost::system::error_code ec;
    size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
    in.append(buf, n);
    return in;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  bool ok_ = false;
};

// Sends pieces made by next until the server answers; that answer ("" when it never
// came within the wait, or the connection broke first).
std::string PushUntilAnswered(Pusher& p, const std::string& head, const std::function<std::string()>& next) {
  if (!p.Send(head)) return "";
  const auto until = Clock::now() + testenv::kWait;
  while (Clock::now() < until) {
    if (p.Answered()) return p.Read();
    if (!p.Send(next())) return p.Answered() ? p.Read() : "";
  }
  return "";
}

// Chunk extensions cannot keep a body going: one longer than the limit is refused at
// once, 1-byte chunks that each carry a long one are refused once their framing
// outweighs their data, and chunks whose framing stays within bounds but whose data
// trickles are cut by the floor. Short extensions on a real body pass.
TEST(HTTPServer, ChunkExtensionsDoNotDefeatTheBodyFloor) {
  ListenOptions opts;
  opts.body_grace = 300ms;
  opts.min_body_rate = 1000;
  EchoServer srv(opts);
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 100000000\r\nX-Echo: 1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    {
      Pusher p(srv.Port());
      ASSERT_TRUE(p.Connected());
      std::string got = PushUntilAnswered(p, head + "1;x=" + std::string(5000, 'e') + "\r\n", [] { return "a"; });
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 300);
      EXPECT_THAT(got, HasSubstr("chunk extension"));
    }
    {
      const auto started = Clock::now();
      Pusher p(srv.Port());
      ASSERT_TRUE(p.Connected());
      std::string chunk = "1;x=" + std::string(3000, 'e');
      chunk += "\r\na\r\n";
      std::string got = PushUntilAnswered(p, head, [&] { return chunk; });
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 300);
      EXPECT_THAT(got, HasSubstr("more framing than data"));
      EXPECT_LT(Clock::now() - started, testenv::kWait / 2);
    }
    {
      // Framing no heavier than the data, but only 40 bytes of data a second.
      Pusher p(srv.Port());
      ASSERT_TRUE(p.Connected());
      std::string got = PushUntilAnswered(p, head, [] {
        std::this_thread::sleep_for(25ms);
        return std::string("1;x=y\r\na\r\n");
      });
      EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 300);
      EXPECT_THAT(got, HasSubstr("request body arrived too slowly"));
    }
  }
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send(head + "3;name=value;other=\"quoted\"\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"));
  std::string got = conn.ReadSome();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nabcde")) << got;
}

// Bodies that stop just short of their end hold memory only within one budget: once
// it is full, a fresh request still gets through and the oldest stalled bodies are
// answered 503 to make room, first in first out.
TEST(HTTPServer, StalledBodiesShareOneBudget) {
  ListenOptions opts;
  opts.read_ahead_budget = 600 << 10;
  opts.body_grace = 60s;
  opts.read_timeout = 60s;
  EchoServer srv(opts);
  const int kAnnounced = 200 << 10;
  const std::string stalled_head =
      "POST /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 1000000\r\nContent-Length: " + std::to_string(kAnnounced) +
      "\r\n\r\n" + std::string(kAnnounced - 1, 's');
  std::vector<std::unique_ptr<Pusher>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Pusher>(srv.Port()));
    ASSERT_TRUE(stalled.back()->Connected());
    ASSERT_TRUE(stalled.back()->Send(stalled_head));
    std::this_thread::sleep_for(20ms);  // each one read in before the next, so their ages differ
  }
  for (int round = 0; round < 2; ++round) {
    RawConn fresh(srv.Port());
    ASSERT_TRUE(
        fresh.Send("POST /fresh HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 100\r\nX-Echo: 1\r\n"
                   "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
    bool closed = false;
    std::string got = fresh.ReadToClose(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
  }
  // Past the budget some gave way, each told why; which ones is the network's timing
  // (the order is the budget's own test). At most three bodies of that size fit, and
  // one that fits is never evicted: one still waits for its last byte, and gets it.
  auto answered = [&] {
    size_t n = 0;
    for (auto& p : stalled) n += p->Answered() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testenv::WaitUntil([&] { return answered() >= stalled.size() - 3; })) << answered();
  Pusher* waiting = nullptr;
  for (size_t i = 0; i < stalled.size(); ++i) {
    if (!stalled[i]->Answered()) {
      waiting = stalled[i].get();
      continue;
    }
    std::string got = stalled[i]->Read();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << i << ": " << got;
    EXPECT_THAT(got, HasSubstr("too many request bodies")) << i;
  }
  ASSERT_NE(waiting, nullptr);
  ASSERT_TRUE(waiting->Send("s"));
  std::string last = waiting->Read();
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 ")) << last;
  EXPECT_THAT(last, HasSubstr("/stalled"));
}

// An absolute-form request target names a host of its own: it must name this machine
// as the Host header must, whatever that header says.
TEST(HTTPServer, AbsoluteFormTargetsNameThisMachine) {
  auto fx = TestServer();
  fx->Start();
  const int port = fx->http->Port();
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"http://evil.example/api/health", 403},
      {"http://evil.example:" + std::to_string(port) + "/api/health", 403},
      {"https://127.0.0.2/api/health", 403},
      {"http://evil.example@127.0.0.1/api/health", 403},
      {"http:///api/health", 403},
      {"http://127.0.0.1:" + std::to_string(port) + "/api/health", 200},
      {"http://localhost/api/health", 200},
      {"http://[::1]:80/api/health", 200},
      {"/api/health", 200},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::string head = "GET " + c.target;
      head += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
      for (const auto& [k, v] : SignedHeaders("GET", "/api/health", "", fx->Seconds())) {
        head += k;
        head += ": " + v + "\r\n";
      }
      RawConn conn(port);
      ASSERT_TRUE(conn.Send(head + "\r\n")) << c.target;
      bool closed = false;
      std::string got = conn.ReadToClose(closed);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.target << ": " << got;
      if (c.status == 403) {
        EXPECT_THAT(got, HasSubstr("\"message\":\"unexpected host\"")) << c.target;
        EXPECT_THAT(got, ::testing::Not(HasSubstr("X-VQ-API"))) << c.target;
      }
    }
  }
}

}  // namespace
}  // namespace velqor::api
