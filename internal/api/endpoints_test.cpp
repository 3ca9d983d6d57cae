// The send, queue, number, safety and pairing endpoints over real HTTP against a
// server on 127.0.0.1 with a real app.db, signed requests and fakes for WhatsApp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/pathtext.h"
#include "base/rand.h"
#include "internal/api/listen.h"
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/numbers/numbers.h"
#include "internal/platform/file.h"
#include "internal/platform/system.h"
#include "internal/queue/endpoints.h"
#include "internal/safety/endpoints.h"
#include "internal/safety/safety.h"
#include "internal/send/send.h"
#include "internal/settings/settings.h"
#include "internal/store/store.h"
#include "internal/wa/endpoints.h"
#include "internal/wa/sessions.h"
#include "internal/wa/wa.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/wait.h"

namespace velqor::api {
namespace endpoints_test {

namespace fs = std::filesystem;
using nlohmann::json;
using queue::preview;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Given to Server::New and to Sign alike, which is what makes the test's signatures match.
constexpr const char* kSecret = "endpoint-test-secret-0123456789";

// A WhatsApp adapter whose answers the test sets.
class FakeWA : public wa::Sessions {
 public:
  base::Status Logout(const base::Context&, const std::string& id) override { return Call("logout", id); }
  // The front of the script becomes current before it is returned. A script of A and B therefore
  // answers A, B, B and so on, and without a script the answer is whatever current holds, at first
  // unlinked with no QR text.
  std::pair<std::string, std::string> QR(const std::string&) override {
    base::MutexLock g(mu);
    ++looks;
    if (script.empty()) return current;
    current = script.front();
    script.erase(script.begin());
    return current;
  }
  base::Status Reconnect(const base::Context&, const std::string& id) override { return Call("reconnect", id); }
  base::Status Reset(const base::Context&, const std::string& id) override { return Call("reset", id); }
  base::Status StartPairing(const base::Context&, const std::string& id) override { return Call("pair", id); }
  // An id without an entry gets an empty LinkCondition, which the status answers show as no
  // condition at all.
  wa::LinkCondition Condition(const std::string& id) override {
    base::MutexLock g(mu);
    auto it = conditions.find(id);
    return it == conditions.end() ? wa::LinkCondition{} : it->second;
  }

  // Records the action as "what id", for example "reset" and the number's id, and only then looks
  // at fail, so a refused action is in the list too. A default-made Error counts as no failure.
  base::Status Call(const std::string& what, const std::string& id) {
    base::MutexLock g(mu);
    calls.push_back(what + " " + id);
    if (fail) return base::Fail(fail);
    return base::Ok();
  }
  // Returns a copy made under the lock, so the caller can read it while handlers go on calling.
  std::vector<std::string> Calls() {
    base::MutexLock g(mu);
    return calls;
  }

  // The fake's methods run on the server's threads and take this lock. The tests set most fields
  // directly, at moments when no request is running.
  base::Mutex mu;
  std::vector<std::string> calls;
  base::Error fail;
  // Each look takes the next pair; the last one stays.
  std::vector<std::pair<std::string, std::string>> script;
  // The answer for an adapter that has no script, until a test sets another.
  std::pair<std::string, std::string> current{"unlinked", ""};
  int looks = 0;
  std::map<std::string, wa::LinkCondition> conditions;
};

// Runs a server on the loopback address with a signing client, a database in a folder of its own
// and a clock that stands still until a test moves it. The route options are copied when the
// routes are added, so a test that changes them has to do so inside Restart.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("velqor-ep-" + base::HexEncode(base::SecureRandomBytes(8)));
    allowed = dir / "exports";
    fs::create_directories(allowed);
    fs::create_directories(dir / "outside");
    auto db = store::Open(base::Context::Background(), (dir / "app.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    cfg.Version = "2.0.0";
    // The second folder is never created, so the tests run with an allowed list that names a
    // folder which does not exist. The "outside" folder exists but is not on the list.
    allowedDirs = {allowed.string(), (dir / "missing-folder").string()};
    cfg.MaxFileBytes = 1000;
    // These two bound a request that asks to wait for its outcome: it ends after a second at the
    // latest and looks every 5 ms meanwhile.
    sending.WaitMax = std::chrono::seconds(1);
    sending.WaitPoll = std::chrono::milliseconds(5);
    // Short values let a QR stream look often and run out within a test; tests that need a longer
    // stream set QRLifetime through Restart.
    pairing.QRTick = std::chrono::milliseconds(20);
    pairing.QRLifetime = std::chrono::milliseconds(400);
    // Handler threads read the clock while the test may advance it, so clock_ns is atomic.
    parts.Now = [this] { return base::Time(std::chrono::nanoseconds(clock_ns.load())); };
    // The routes get sessions, while wa stays the test's own handle on the fake. A test can
    // therefore set sessions to null and take the adapter from the server without losing the fake.
    sessions = wa;
    rules = std::make_shared<safety::Service>(db_);
    Serve();
  }
  // A server of cfg and parts, listening, with a client for it.
  void Serve() {
    // The routes are added before anything listens, so no request meets a server without them.
    // Port 0 lets the system pick a free port, which the client reads back from Port().
    server = *Server::New(db_, kSecret, cfg, parts);
    AddRoutes(*server);
    http = *HTTPServer::Listen("127.0.0.1", 0, server->Handler());
    // Serve keeps this thread until Shutdown is called, so Shutdown has to come before each join.
    thread = std::thread([this] { (void)http->Serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", http->Port());
    testenv::Patient(*client);
  }
  // The routes of the packages these tests cover, as the service adds them.
  // The routes hold app.db only through the server and its handler, which TearDown
  // lets go of before the folder is removed (Windows removes no file that is still
  // open).
  void AddRoutes(Server& s) {
    // The database goes into a copy of sending. The fixture's own options never hold it, or
    // TearDown would have to clear them as well before the folder can go.
    send::Options so = sending;
    so.DB = db_;
    so.AllowedDirs = allowedDirs;
    send::AddRoutes(s.Features(), so);
    numbers::AddRoutes(s.Features(), {db_, sessions, cfg.Version, cfg.TestMode});
    wa::RouteOptions po = pairing;
    po.WA = sessions;
    po.DB = db_;
    wa::AddRoutes(s.Features(), po);
    queue::AddRoutes(s.Features(), {db_, allowedDirs, dir.string(), nullptr, parts.DropFolder});
    settings::AddRoutes(s.Features(), {db_, cfg.Version, dir.string(), allowedDirs});
    safety::AddRoutes(s.Features(), db_, rules);
  }
  // The server built again after change has altered its settings or components.
  void Restart(const std::function<void()>& change) {
    // The client is closed first, then the listener is shut down and its thread joined. Only then
    // does change run, so it can alter the fixture's fields without a lock. The clock and the fake
    // adapter carry over to the new server.
    client.reset();
    http->Shutdown();
    thread.join();
    change();
    Serve();
  }
  void TearDown() override {
    client.reset();
    http->Shutdown();
    thread.join();
    // Windows removes no file that is still open: the database goes first, with the
    // listener's handler, whose routes hold it too.
    http.reset();
    server.reset();
    rules.reset();
    db_.reset();
    fs::remove_all(dir);
  }
  // Integer division drops the fraction, so a clock at 1765800000.25 s gives 1765800000, the whole
  // seconds that the timestamp header carries.
  int64_t Seconds() const { return clock_ns / 1000000000; }
  base::Time Now() const { return base::Time(std::chrono::nanoseconds(clock_ns.load())); }
  base::Context ctx() { return base::Context::Background(); }

  // Each call makes a new nonce. The signature covers the method, uri, timestamp, nonce and body,
  // so uri must be exactly what is sent, query included.
  httplib::Headers Signed(const std::string& method, const std::string& uri, const std::string& body) {
    std::string nonce = base::HexEncode(base::SecureRandomBytes(16)), ts = std::to_string(Seconds());
    return {
        {"X-VQ-Timestamp", ts}, {"X-VQ-Nonce", nonce}, {"X-VQ-Signature", Sign(kSecret, method, uri, ts, nonce, body)}};
  }
  // Signs anew for each call, so two calls with the same body are two requests to the replay
  // check. A method that is not named here goes out as DELETE.
  httplib::Result Do(const std::string& method, const std::string& uri, const std::string& body = "") {
    auto h = Signed(method, uri, body);
    if (method == "GET") return client->Get(uri, h);
    if (method == "POST") return client->Post(uri, h, body, "application/json");
    if (method == "PUT") return client->Put(uri, h, body, "application/json");
    if (method == "PATCH") return client->Patch(uri, h, body, "application/json");
    return client->Delete(uri, h, body, "application/json");
  }
  json Body(const httplib::Result& r) { return json::parse(r->body); }
  // The expected error body, compared byte for byte: keys in alphabetical order and a newline at
  // the end. The message is put in without escaping, so a caller whose text has quotes must write
  // them escaped.
  static std::string Err(const std::string& code, const std::string& msg) {
    return "{\"code\":\"" + code + "\",\"message\":\"" + msg + "\",\"success\":false}\n";
  }
  // Without a phone the number stays as CreateProfile makes it. With one it is set to connected
  // and read again, because the copy from CreateProfile does not have the new state and phone.
  store::Profile Number(const std::string& label, const std::string& phone = "") {
    auto p = db_->CreateProfile(ctx(), label, Now());
    EXPECT_TRUE(p);
    if (!phone.empty()) {
      EXPECT_TRUE(db_->SetProfileState(ctx(), p->ID, "connected", phone + "@s.whatsapp.net", phone, Now()));
      p = db_->GetProfile(ctx(), p->ID);
    }
    return *p;
  }
  std::string File(const fs::path& p, size_t size) {
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }
  // Puts a row straight into the store, past the send route and its checks. The random key keeps
  // two calls with the same recipient from counting as duplicates.
  store::Item Enqueue(const std::string& profile, const std::string& recipient, const std::string& file = "") {
    store::NewItem ni;
    ni.ProfileID = profile;
    ni.Recipient = recipient;
    ni.IdemKey = "k-" + base::HexEncode(base::SecureRandomBytes(6));
    ni.FilePath = file;
    ni.CaptionRaw = "hello";
    ni.Source = "ui";
    return db_->Enqueue(ctx(), Now(), ni)->item;
  }

  fs::path dir, allowed;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<FakeWA> wa = std::make_shared<FakeWA>();
  Config cfg;
  Components parts;
  std::vector<std::string> allowedDirs;
  std::shared_ptr<wa::Sessions> sessions;
  send::Options sending;
  std::shared_ptr<safety::Service> rules;
  wa::RouteOptions pairing;
  std::shared_ptr<Server> server;
  std::unique_ptr<HTTPServer> http;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
  // Starts at 2025-12-15T12:00:00.25Z. The quarter second shows which answers keep a fraction and
  // which drop it.
  std::atomic<int64_t> clock_ns{int64_t(1765800000) * 1000000000 + 250000000};
};

// ---- the send routes

// The number's worker may send a new row the moment it is queued; without a wait the
// answer is still 202 with the row as it was queued.
TEST_F(Endpoints, ANewSendIsAnsweredAsQueued) {
  Number("Shop", "919800000001");
  // Plays a worker faster than the answer: the row is marked sent as soon as the store reports a
  // change.
  db_->WatchChanges([this](const std::string&) {
    ASSERT_TRUE(db_->SQL().Exec("UPDATE queue SET status = 'sent' WHERE status = 'queued'"));
  });
  auto res =
      Do("POST", "/api/send-message",
         json{{"recipients", json::array({"9876543210"})}, {"message", "hello"}, {"voucher_type", "sale"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202) << res->body;
  auto v = Body(res);
  EXPECT_EQ(v["message"], "1 queued");
  EXPECT_EQ(v["items"][0]["status"], "queued");
  // The row is already sent although the answer said queued, which shows that the watcher did run.
  EXPECT_EQ(db_->GetItem(ctx(), v["items"][0]["queue_id"])->Status, "sent");
}

TEST_F(Endpoints, SendQueuesRowsWithKeySourceAndFlag) {
  auto p = Number("Shop", "919800000001");
  std::string pdf = File(allowed / "inv.pdf", 20);
  // The first entry holds one number twice, written in two ways and parted by a semicolon. Both
  // become 919876543210 and give one row, so with the second entry there are two items. The key
  // "Mode" has a capital and is still read.
  json req = {{"recipients", {"98765 43210; +91-98765-43210", "9876500000"}},
              {"file_path", pdf},
              {"caption", "__TEMPLATE__VoucherNo:1"},
              {"voucher_type", "sale"},
              {"idempotency_key", "INV-7"},
              {"company_guid", "guid-1"},
              {"Mode", "auto"}};
  auto res = Do("POST", "/api/send-file-with-message", req.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  auto v = Body(res);
  EXPECT_EQ(v["message"], "2 queued");
  EXPECT_EQ(v["success"], true);
  ASSERT_EQ(v["items"].size(), 2u);
  EXPECT_EQ(v["items"][0]["recipient"], "919876543210");
  EXPECT_EQ(v["items"][0]["status"], "queued");
  // Looks at the raw text, so the order of the members and the absence of further ones are checked
  // too.
  EXPECT_THAT(res->body, HasSubstr("{\"queue_id\":\"" + v["items"][0]["queue_id"].get<std::string>() +
                                   "\",\"recipient\":\"919876543210\",\"status\":\"queued\"}"));
  auto item = db_->GetItem(ctx(), v["items"][0]["queue_id"]);
  ASSERT_TRUE(item);
  // The stored key is derived, not the plain "INV-7". The exact value is pinned because a changed
  // derivation would no longer match rows that are already stored, and repeats of them would be
  // sent again.
  EXPECT_EQ(item->IdemKey, "04530803aadbaf9e80c169789af0d55db480eb96d8804cf8e6f5a418a9d4aa20");
  EXPECT_EQ(item->Source, "bridge");
  EXPECT_TRUE(item->Auto);
  EXPECT_EQ(item->ProfileID, p.ID);
  // The request's key is also kept as it was given, as the voucher's GUID.
  EXPECT_EQ(item->VoucherGUID, "INV-7");
  EXPECT_EQ(item->CompanyGUID, "guid-1");
  EXPECT_EQ(item->FilePath, pdf);
  EXPECT_EQ(item->CaptionRaw, "__TEMPLATE__VoucherNo:1");

  // The same request again: duplicates of the first items.
  auto again = Do("POST", "/api/send-file", req.dump());
  // The repeat went to /api/send-file and the first request to /api/send-file-with-message, so the
  // route plays no part in recognising it. With nothing new queued the status is 200, not 202.
  EXPECT_EQ(again->status, 200);
  auto d = Body(again);
  EXPECT_EQ(d["message"], "Queued earlier, not sent yet");
  EXPECT_EQ(d["items"][0]["status"], "duplicate");
  EXPECT_EQ(d["items"][0]["existing_status"], "queued");
  EXPECT_EQ(d["items"][0]["queue_id"], v["items"][0]["queue_id"]);

  // Forced while the first is still queued: still a duplicate. Once it failed: resent.
  req["force"] = true;
  EXPECT_EQ(Body(Do("POST", "/api/send-file", req.dump()))["items"][0]["status"], "duplicate");
  // Only the first item fails. The forced request then queues a new row for it, while the second
  // is still waiting and stays a duplicate, which is why the message counts one.
  ASSERT_TRUE(db_->Fail(ctx(), item->ID, "boom", true, base::Time{}, Now()));
  auto forced = Body(Do("POST", "/api/send-file", req.dump()));
  EXPECT_EQ(forced["items"][0]["status"], "queued");
  EXPECT_NE(forced["items"][0]["queue_id"], v["items"][0]["queue_id"]);
  EXPECT_EQ(forced["items"][1]["status"], "duplicate");
  EXPECT_EQ(forced["message"], "1 queued");

  // Without a key every request queues anew; a message request ignores file_path.
  json text = {{"recipient", "9876543210"},
               {"message", " hi "},
               {"voucher_type", "reminder"},
               {"file_path", "relative/ignored"}};
  auto t1 = Body(Do("POST", "/api/send-message", text.dump()));
  auto t2 = Body(Do("POST", "/api/send-message", text.dump()));
  EXPECT_NE(t1["items"][0]["queue_id"], t2["items"][0]["queue_id"]);
  auto msg = db_->GetItem(ctx(), t1["items"][0]["queue_id"]);
  // The spaces around the text are kept; only a message of nothing but spaces is refused.
  EXPECT_EQ(msg->CaptionRaw, " hi ");
  EXPECT_EQ(msg->FilePath, "");
  EXPECT_FALSE(msg->Auto);
}

// A captured request sent again after a restart of the service, within the five
// minutes its timestamp stays fresh, is refused: the nonces outlive the process.
TEST_F(Endpoints, ReplayAfterARestartIsRefused) {
  Number("Shop", "919800000001");
  const std::string body =
      json{{"recipient", "9876543210"}, {"message", "Invoice 7 is due"}, {"voucher_type", "sale"}}.dump();
  // Signed once and sent twice. Do would sign again with a new nonce, and the repeat would then
  // pass.
  auto captured = Signed("POST", "/api/send-message", body);
  auto first = client->Post("/api/send-message", captured, body, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 202);
  // The database is closed and opened again from its file, so the new server can know the first
  // nonce only from what was stored. The safety service is made anew because it holds the old
  // handle.
  Restart([&] {
    ASSERT_TRUE(db_->Close());
    auto db = store::Open(ctx(), (dir / "app.db").string());
    ASSERT_TRUE(db);
    db_ = *db;
    rules = std::make_shared<safety::Service>(db_);
  });
  clock_ns += int64_t(60) * 1000000000;  // a minute later: the timestamp is still fresh
  auto again = client->Post("/api/send-message", captured, body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->body, Err("bad_signature", "request not authorised"));
  auto rows = db_->SQL().QueryRow("SELECT count(*) FROM queue");
  ASSERT_TRUE(rows && *rows);
  // Still the one row of the first request: the refused repeat queued nothing.
  EXPECT_EQ((*rows)->Int(0), 1);
  // A new request (a new nonce) still passes.
  EXPECT_EQ(Do("POST", "/api/send-message", body)->status, 202);
}

// A full disk (app.db at its page limit here) is answered with what is wrong and what
// to do; what was accepted stays, and once there is room again the same request is
// accepted.
TEST_F(Endpoints, AFullDiskIsNamedAndNothingIsLost) {
  Number("Shop", "919800000001");
  EXPECT_EQ(Do("POST", "/api/send-message",
               json{{"recipient", "9876543210"}, {"message", "hi"}, {"voucher_type", "sale"}}.dump())
                ->status,
            202);
  auto pages = db_->SQL().QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  // The limit is set to the present size, so the file cannot grow and SQLite reports it as full,
  // just as it would on a disk without room.
  ASSERT_TRUE(db_->SQL().ExecScript("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0)) + ";"));
  const std::string full = Err("disk_full", "the disk holding the data folder is full: free space on it");
  // The message is 300000 characters long because a short row might still fit into the free space
  // of pages the file already has.
  const std::string big =
      json{{"recipient", "9876543211"}, {"message", std::string(300000, 'x')}, {"voucher_type", "sale"}}.dump();
  auto refused = Do("POST", "/api/send-message", big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_EQ(refused->body, full);
  // The accepted row is still there, and the refused request left no part of its own.
  auto rows = db_->SQL().QueryRow("SELECT count(*) FROM queue");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->Int(0), 1);
  EXPECT_EQ(Do("GET", "/api/queue/list")->status, 200);  // reading still works

  // A limit far above the file's size gives the room back, and the same body is then accepted.
  ASSERT_TRUE(db_->SQL().ExecScript("PRAGMA max_page_count = 1073741823;"));
  EXPECT_EQ(Do("POST", "/api/send-message", big)->status, 202);
}

TEST_F(Endpoints, SendRefusalsLeaveNoRows) {
  std::string pdf = File(allowed / "ok.pdf", 20);
  // One byte more than the 1000 that SetUp puts into cfg.MaxFileBytes.
  File(allowed / "big.pdf", 1001);
  json base = {{"recipient", "9876543210"}, {"voucher_type", "sale"}, {"file_path", pdf}};
  // Takes the valid request and replaces only the named members, arrays as a whole. It works on a
  // copy, so one case does not change the next.
  auto with = [&](const json& patch) {
    json b = base;
    b.merge_patch(patch);
    return b.dump();
  };
  // No number at all first.
  auto none = Do("POST", "/api/send-file", with(json::object()));
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(none->body,
            Err("profile_not_linked", "No WhatsApp number is set up yet. Open the Velqor dashboard and link one."));
  Number("One", "919800000001");
  // Each case is compared with its whole answer. One sends a valid "recipients" beside a
  // "recipient" of 12: both fields are read, and a single bad number refuses the whole request. An
  // empty path is answered as denied, while a folder given as the file is answered as not found.
  struct Case {
    std::string route, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/send-file", "{not json", 400, Err("invalid_request", "Error: request is not valid JSON")},
      {"/api/send-file", "[1]", 400, Err("invalid_request", "Error: request is not valid JSON")},
      {"/api/send-file", "{\"recipient\":5}", 400, Err("invalid_request", "Error: request is not valid JSON")},
      {"/api/send-file", with({{"recipient", ""}}), 400, Err("invalid_request", "Error: Contact number is required")},
      {"/api/send-file", with({{"recipients", {"9876543211"}}, {"recipient", "12"}}), 422,
       Err("invalid_number", "Invalid contact number: 12")},
      {"/api/send-file", with({{"voucher_type", "Sale"}}), 400, Err("invalid_request", "Error: unknown voucher type")},
      {"/api/send-file", with({{"voucher_type", "gst_invoice"}}), 400,
       Err("invalid_request", "Error: unknown voucher type")},
      {"/api/send-message", with({{"message", "  "}}), 400, Err("invalid_request", "Error: message is required")},
      {"/api/send-file", with({{"file_path", ""}}), 403, Err("file_denied", "Attachment is not in an allowed folder")},
      {"/api/send-file", with({{"file_path", (allowed / "gone.pdf").string()}}), 404,
       Err("file_not_found", "Attachment not found!")},
      {"/api/send-file", with({{"file_path", allowed.string()}}), 404, Err("file_not_found", "Attachment not found!")},
      {"/api/send-file", with({{"file_path", (allowed / "big.pdf").string()}}), 413,
       Err("file_too_large", "Attachment is too large to send on WhatsApp")},
      {"/api/send-file", with({{"sender", "12"}}), 422,
       Err("invalid_sender", "The sender number 12 is not a valid WhatsApp number")},
      {"/api/send-file", with({{"sender", "9800000002"}}), 409,
       Err("profile_not_linked",
           "No WhatsApp number 919800000002 is set up in Velqor. Link it in the Velqor dashboard first.")},
  };
  for (const auto& c : cases) {
    auto res = Do("POST", c.route, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  Number("Two");
  // A sender of only spaces counts as none. With two numbers set up the choice is then open, even
  // though only the first of them is linked.
  auto several = Do("POST", "/api/send-file", with({{"sender", "   "}}));
  EXPECT_EQ(several->status, 409);
  // The quotes carry a backslash in the expected text because Err does not escape, and the answer
  // is compared as raw JSON.
  EXPECT_EQ(several->body,
            Err("profile_not_linked",
                "More than one WhatsApp number is set up. Say which one to send from in the \\\"sender\\\" field."));
  // No rows in any status, so each refusal came before anything was queued.
  EXPECT_EQ(db_->Stats(ctx())->size(), 0u);
  // With a sender the linked one is chosen even with two set up.
  EXPECT_EQ(Do("POST", "/api/send-file", with({{"sender", "+91 98000 00001"}}))->status, 202);
}

// A worker stand-in: claims the number's rows and records an outcome for each.
void Work(store::DB& db, const std::string& profile, int rows, base::Time t) {
  auto ctx = base::Context::Background();
  // Counts rows that were handled, not attempts, so it can start before the request has queued
  // them. It returns only after that many rows, so rows must not be more than will come.
  for (int done = 0; done < rows;) {
    // The result has two layers: the query may fail, or it may succeed with nothing due. Both lead
    // to a short sleep and another try.
    auto got = db.ClaimDue(ctx, profile, t);
    if (got && *got) {
      auto& it = **got;
      // The last digit decides the outcome: 919876543210 is sent and 919876543211 fails for good.
      if (it.Recipient.back() == '0') {
        (void)db.Complete(ctx, it.ID, it.CaptionRaw, "WAMID-" + it.Recipient, t);
      } else {
        (void)db.Fail(ctx, it.ID, "number is not on WhatsApp", true, base::Time{}, t);
      }
      ++done;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

TEST_F(Endpoints, SendWaitsForTheOutcome) {
  auto p = Number("Shop", "919800000001");
  // The answer waits as long as a loaded machine needs for the two outcomes.
  Restart([this] { sending.WaitMax = testenv::kWait; });
  json req = {{"recipients", {"9876543210", "9876543211"}}, {"message", "hi"}, {"voucher_type", "sale"}};
  // Runs beside the request and starts before it, because Do returns only when both outcomes are
  // known or the wait is over.
  std::thread worker([&] { Work(*db_, p.ID, 2, Now()); });
  auto res = Do("POST", "/api/send-message?wait=" + std::to_string(testenv::kWait.count()), req.dump());
  worker.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto v = Body(res);
  // One sent and one failed make a partial success. The status is 200 and not 202, since no item
  // is still waiting.
  EXPECT_EQ(v["message"], "Partial success: 1 sent, 1 failed. Last error: number is not on WhatsApp");
  EXPECT_EQ(v["items"][0]["status"], "sent");
  EXPECT_EQ(v["items"][0]["message_id"], "WAMID-919876543210");
  EXPECT_EQ(v["items"][1]["status"], "failed_final");
  EXPECT_EQ(v["items"][1]["error"], "number is not on WhatsApp");
  EXPECT_FALSE(v["items"][1].contains("message_id"));

  // Nobody works: the wait ends at WaitMax (1 s here) with the item still queued.
  Restart([this] { sending.WaitMax = std::chrono::seconds(1); });
  json one = {{"recipient", "9876543212"}, {"message", "hi"}, {"voucher_type", "sale"}};
  auto start = std::chrono::steady_clock::now();
  // Asks for 600 seconds, but WaitMax ends the wait after one. Nothing has claimed the row by
  // then, so the answer is 202.
  auto late = Do("POST", "/api/send-message?wait=600", one.dump());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late->status, 202);
  EXPECT_EQ(Body(late)["message"], "Queued: 1 message(s) will be sent shortly");
  // The lower bound shows that the request did wait; it lies a little under the one second to
  // leave room for how timers are measured.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, testenv::kWait / 2);  // far below the 600 s asked for
}

TEST_F(Endpoints, ConcurrentIdenticalRequestsGiveOneRow) {
  Number("Shop", "919800000001");
  json req = {{"recipient", "9876543210"}, {"message", "hi"}, {"voucher_type", "sale"}, {"idempotency_key", "same"}};
  std::vector<int> statuses(8);
  std::vector<std::thread> ts;
  ts.reserve(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // Each thread has its own client, so the requests run on separate connections and can meet
      // in the server.
      httplib::Client c("127.0.0.1", http->Port());
      testenv::Patient(c);
      std::string b = req.dump();
      // Signed separately, so each request has its own nonce and passes the replay check. Only the
      // idempotency key is left to hold back the copies.
      auto r = c.Post("/api/send-message", Signed("POST", "/api/send-message", b), b, "application/json");
      // Each thread writes its own element, so no lock is needed. A request without an answer
      // leaves -1, which counts for neither status below.
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : ts) t.join();
  // Exactly one request queues the row and the other seven are told it is a duplicate, whichever
  // comes first.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 7);
  EXPECT_EQ((*db_->Stats(ctx()))["queued"], 1);
}

TEST_F(Endpoints, ForcedResendOfAHeldItemKeepsOneMessage) {
  auto p = Number("Shop", "919800000001");
  json req = {{"recipient", "9876543210"}, {"message", "hi"}, {"voucher_type", "sale"}, {"idempotency_key", "k"}};
  auto first = Body(Do("POST", "/api/send-message", req.dump()));
  std::string id = first["items"][0]["queue_id"];
  // The row is claimed before it is blocked, so it is held in the way a worker would leave it.
  auto claimed = db_->ClaimDue(ctx(), p.ID, Now());
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_TRUE(db_->Block(ctx(), id, "WhatsApp is not linked for this profile", Now()));
  req["force"] = true;
  auto again = Do("POST", "/api/send-message", req.dump());
  EXPECT_EQ(again->status, 202);
  auto stats = *db_->Stats(ctx());
  // The held row is cancelled and the resend takes its place. If both were left waiting, the
  // customer would get the message twice once the number is linked.
  EXPECT_EQ(stats["cancelled"], 1);
  EXPECT_EQ(stats["queued"] + stats["blocked"], 1);
}

// A forced repeat, whatever became of the first request's rows, and then the number
// linked again: every recipient gets one message. A row still waiting answers as the
// duplicate it is; a finished one is resent, and a held one replaced by its resend.
TEST_F(Endpoints, AForcedRepeatSendsEachRecipientOnce) {
  for (const std::string& earlier : storetest::EarlierStatuses()) {
    SCOPED_TRACE(earlier);
    // The number of profiles so far makes each round's phone different: 919800001000 first, then
    // 919800001001. The request names it as the sender, which it must, as several numbers are set
    // up from the second round on.
    auto p = Number("Shop " + earlier, "91980000" + std::to_string(1000 + db_->ListProfiles(ctx())->size()));
    json req = {{"recipients", {"9876543210", "9811111111"}},
                {"message", "hi"},
                {"voucher_type", "sale"},
                {"idempotency_key", "k-" + earlier},
                {"sender", p.WAPhone}};
    ASSERT_EQ(Do("POST", "/api/send-message", req.dump())->status, 202);
    storetest::MoveDueRowsTo(*db_, p.ID, earlier, Now());
    // Only a queued or scheduled row stops a forced repeat, with 200 and "duplicate". From each
    // other status the repeat queues new rows and answers 202.
    const bool waiting = earlier == store::StatusQueued || earlier == store::StatusScheduled;
    // Not forced, a held row is said to be on its way.
    if (earlier == store::StatusBlocked) {
      EXPECT_EQ(Body(Do("POST", "/api/send-message", req.dump()))["message"],
                "Held earlier (WhatsApp is not linked for this profile): it will be sent when the number is linked "
                "again");
    }
    req["force"] = true;
    auto again = Do("POST", "/api/send-message", req.dump());
    EXPECT_EQ(again->status, waiting ? 200 : 202);
    const json rows = Body(again)["items"];
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row["status"], waiting ? "duplicate" : "queued");
    // Counts the messages per recipient after the number is linked. A held row left beside its
    // resend would show up here as 2.
    auto sent = storetest::SendAfterLink(*db_, p.ID, Now());
    EXPECT_EQ(sent, (std::map<std::string, int>{{"919811111111", 1}, {"919876543210", 1}}));
  }
}

// ---- queue and numbers

TEST_F(Endpoints, NumbersAndQueueViews) {
  // The label comes back without the spaces around it, and a new number starts unlinked.
  auto created = Do("POST", "/api/profiles", "{\"label\":\"  Front desk \"}");
  EXPECT_EQ(created->status, 201);
  auto pv = Body(created)["profile"];
  EXPECT_EQ(pv["label"], "Front desk");
  EXPECT_EQ(pv["state"], "unlinked");
  // A blank label, an array, text that is not JSON and a label of the wrong type all get the same
  // answer.
  for (std::string bad : {"{\"label\":\"   \"}", "[]", "nope", "{\"label\":3}"}) {
    auto r = Do("POST", "/api/profiles", bad);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body, Err("invalid_request", "label is required"));
  }
  std::string id = pv["id"];
  EXPECT_EQ(Body(Do("GET", "/api/profiles"))["profiles"].size(), 1u);

  std::vector<store::Item> items;
  items.reserve(3);
  for (int i = 0; i < 3; ++i) items.push_back(Enqueue(id, "91987654321" + std::to_string(i)));
  // The newest row comes first, so a limit of 2 shows items[2] and items[1]. The cursor is the id
  // of the last row shown, and the next page starts after it with items[0]. The search text
  // matches inside the recipient's number.
  auto page = Body(Do("GET", "/api/queue/list?limit=2&q=65432"));
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], items[2].ID);
  EXPECT_EQ(page["next_cursor"], items[1].ID);
  auto rest = Body(Do("GET", "/api/queue/list?limit=2&cursor=" + items[1].ID));
  EXPECT_EQ(rest["items"].size(), 1u);
  // After the oldest row there is nothing more, and the empty cursor tells the client to stop.
  auto end = Body(Do("GET", "/api/queue/list?cursor=" + items[0].ID));
  EXPECT_EQ(end["items"].size(), 0u);
  EXPECT_EQ(end["next_cursor"], "");
  // A limit of 0 does not mean an empty page: all three rows come back.
  EXPECT_EQ(Body(Do("GET", "/api/queue/list?limit=0"))["items"].size(), 3u);

  // One item: sorted keys, UTC times with the milliseconds stored.
  auto one = Do("GET", "/api/queue/item/" + items[0].ID);
  // The whole body is compared. The stored 250 ms appear as .25, without a closing zero.
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(
      one->body,
      "{\"item\":{\"attempts\":0,\"caption\":\"hello\",\"company_guid\":\"\",\"created_at\":\"2025-12-15T12:00:00."
      "25Z\","
      "\"id\":\"" +
          items[0].ID +
          "\",\"last_error\":\"\",\"message_id\":\"\",\"message_preview\":\"hello\","
          "\"message_text\":\"\",\"profile_id\":\"" +
          id +
          "\",\"recipient\":\"919876543210\",\"source\":\"ui\","
          "\"source_ref\":\"\",\"status\":\"queued\",\"updated_at\":\"2025-12-15T12:00:00.25Z\",\"voucher_type\":\"\"},"
          "\"success\":true}\n");
  EXPECT_EQ(Do("GET", "/api/queue/item/nope")->body, Err("not_found", "queue item not found"));

  // Cancel, resend, delete and their conflicts.
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/resend")->body,
            Err("conflict", "This message is still in progress"));
  // A row still waiting can be neither resent nor deleted; it has to be cancelled first.
  EXPECT_EQ(Do("DELETE", "/api/queue/item/" + items[0].ID)->status, 409);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/cancel")->status, 200);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/cancel")->body,
            Err("conflict", "This message is no longer waiting to be sent"));
  // A resend makes a new row that names the old one in resend_of. The old row keeps its cancelled
  // status and can then be deleted.
  auto resent = Do("POST", "/api/queue/item/" + items[0].ID + "/resend");
  EXPECT_EQ(resent->status, 202);
  EXPECT_EQ(Body(resent)["item"]["resend_of"], items[0].ID);
  EXPECT_EQ(db_->GetItem(ctx(), items[0].ID)->Status, "cancelled");
  EXPECT_EQ(Do("DELETE", "/api/queue/item/" + items[0].ID)->status, 200);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/cancel")->status, 404);
  // Three are queued: the two untouched rows and the resend. The deleted row counts under no
  // status.
  auto stats = Body(Do("GET", "/api/queue/stats"));
  EXPECT_EQ(stats["stats"], json({{"queued", 3}}));

  // A removed number with rows stays in the by-number rows.
  auto gone = Number("Gone");
  auto old = Enqueue(gone.ID, "919876543299");
  // The row is finished before its number is archived, so the number leaves behind only history.
  ASSERT_TRUE(db_->Cancel(ctx(), old.ID, Now()));
  ASSERT_TRUE(db_->ArchiveProfile(ctx(), gone.ID, Now()));
  auto by_res = Do("GET", "/api/queue/by-number");
  // Read from the raw text, so the order of the four counters is checked as well.
  EXPECT_THAT(by_res->body,
              HasSubstr("\"all\":{\"sent_today\":0,\"sent_month\":0,\"sent_total\":0,\"failed_total\":0}"));
  auto by = Body(by_res);
  ASSERT_EQ(by["numbers"].size(), 2u);
  // The number still in use comes first and the removed one after it.
  EXPECT_EQ(by["numbers"][1]["state"], "removed");
  EXPECT_EQ(by["numbers"][1]["profile_id"], gone.ID);
}

TEST_F(Endpoints, PreviewAndFileDownload) {
  auto p = Number("Shop");
  std::string pdf = File(allowed / "inv 1.pdf", 0);
  { std::ofstream(pdf, std::ios::binary) << "0123456789"; }
  store::NewItem ni;
  ni.ProfileID = p.ID;
  ni.Recipient = "919876543210";
  ni.IdemKey = "file";
  ni.FilePath = pdf;
  // An unknown voucher type must not spoil the preview: the template caption is still turned into
  // readable text, which the last check of this group compares with the raw caption.
  ni.VoucherType = "nosuchtype";
  ni.CaptionRaw = "__TEMPLATE__[VoucherNo]S-1[CustomerName]Asha";
  auto item = db_->Enqueue(ctx(), Now(), ni)->item;
  auto v = Body(Do("GET", "/api/queue/item/" + item.ID))["item"];
  EXPECT_EQ(v["file_available"], true);
  EXPECT_EQ(v["file_name"], "inv 1.pdf");
  EXPECT_EQ(v["message_preview"], preview(item));
  EXPECT_NE(v["message_preview"], ni.CaptionRaw);

  // The file is ten bytes long, so the digits in each answer show which positions were sent.
  auto uri = "/api/queue/item/" + item.ID + "/file";
  auto whole = Do("GET", uri);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole->get_header_value("Content-Disposition"), "attachment; filename=\"inv 1.pdf\"");
  EXPECT_EQ(whole->get_header_value("Content-Length"), "10");
  std::string modified = whole->get_header_value("Last-Modified");
  // The Range header is added after signing, as the signature does not cover it. Both ends count,
  // so 2-4 gives the three bytes "234".
  auto h = Signed("GET", uri, "");
  h.emplace("Range", "bytes=2-4");
  auto part = client->Get(uri, h);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-4/10");
  auto tail = Signed("GET", uri, "");
  // A range without a start counts from the end: the last three bytes, "789".
  tail.emplace("Range", "bytes=-3");
  EXPECT_EQ(client->Get(uri, tail)->body, "789");
  auto bad = Signed("GET", uri, "");
  // The last byte has position 9, so a range from 10 on lies just past the end and gets 416.
  bad.emplace("Range", "bytes=10-");
  EXPECT_EQ(client->Get(uri, bad)->status, 416);
  auto cond = Signed("GET", uri, "");
  // Sends back the very time the first answer gave, so the file counts as unchanged and 304 saves
  // sending it again.
  cond.emplace("If-Modified-Since", modified);
  EXPECT_EQ(client->Get(uri, cond)->status, 304);

  // Moved out of the allowed folders: not available, and not served.
  fs::rename(pdf, dir / "outside" / "inv 1.pdf");
  std::error_code link_err;  // where links can be made, a link back out is not followed
  // The error_code form does not throw where links may not be made, as on Windows without the
  // right to do so. The path is then simply missing, and the answers expected below are the same.
  fs::create_symlink(dir / "outside" / "inv 1.pdf", pdf, link_err);
  EXPECT_EQ(Body(Do("GET", "/api/queue/item/" + item.ID))["item"]["file_available"], false);
  EXPECT_EQ(Do("GET", uri)->body, Err("file_not_found", "the file is no longer on this PC"));
  auto text = Enqueue(p.ID, "919876543211");
  // A row without a file and an id that does not exist give the same answer.
  EXPECT_EQ(Do("GET", "/api/queue/item/" + text.ID + "/file")->body, Err("not_found", "this message has no file"));
  EXPECT_EQ(Do("GET", "/api/queue/item/nope/file")->body, Err("not_found", "this message has no file"));
}

TEST_F(Endpoints, RenameRemoveAndTestSend) {
  auto p = Number("Shop", "919800000001");
  EXPECT_EQ(Do("PATCH", "/api/profiles/" + p.ID, "{\"label\":\"  \"}")->body,
            Err("invalid_request", "A name is required"));
  // The key is written "Label" here and is still read; the name is stored without the spaces
  // around it.
  EXPECT_EQ(Do("PATCH", "/api/profiles/" + p.ID, "{\"Label\":\" Counter \"}")->status, 200);
  EXPECT_EQ(db_->GetProfile(ctx(), p.ID)->Label, "Counter");
  EXPECT_EQ(Do("PATCH", "/api/profiles/nope", "{\"label\":\"x\"}")->body, Err("not_found", "profile not found"));

  // Test send: normalised number, built-in sentence, source ui.
  auto sent = Do("POST", "/api/profiles/" + p.ID + "/test-send", "{\"number\":\"0 98765 43210\",\"text\":\"  \"}");
  // The leading 0 and the spaces are dropped and the country code is put in front, so "0 98765
  // 43210" becomes 919876543210. The blank text is replaced by the built-in sentence.
  EXPECT_EQ(sent->status, 202);
  auto iv = Body(sent)["item"];
  EXPECT_EQ(iv["recipient"], "919876543210");
  EXPECT_EQ(iv["source"], "ui");
  EXPECT_EQ(iv["voucher_type"], "test");
  EXPECT_EQ(iv["caption"], "Velqor test message. If you can read this, WhatsApp is linked correctly.");
  // rfind with position 0 matches only at the start, so this checks that the key begins with
  // "test|".
  EXPECT_EQ(db_->GetItem(ctx(), iv["id"])->IdemKey.rfind("test|", 0), 0u);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/test-send", "{\"number\":\"12\"}")->body,
            Err("invalid_number", "Invalid contact number: 12"));
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/test-send", "x")->body,
            Err("invalid_request", "The request is not valid"));

  // A number with a held item is not removed, and its link is left alone.
  std::string held = iv["id"];
  // Claiming and then blocking turns the test message into a held one, which counts as still
  // waiting to be sent.
  ASSERT_TRUE(db_->ClaimDue(ctx(), p.ID, Now()));
  ASSERT_TRUE(db_->Block(ctx(), held, "WhatsApp is not linked for this profile", Now()));
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->body,
            Err("conflict", "This number still has messages waiting to be sent"));
  // The waiting message refused the removal before the adapter was asked, so the WhatsApp session
  // is untouched.
  EXPECT_TRUE(wa->Calls().empty());
  ASSERT_TRUE(db_->Cancel(ctx(), held, Now()));
  // With the message cancelled, the removal gets as far as the adapter, which fails. The number
  // must stay in the list, so the session is reset before the profile is archived and not after.
  wa->fail = base::Error("session busy");
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->body, Err("conflict", "session busy"));
  EXPECT_EQ(db_->ListProfiles(ctx())->size(), 1u);
  wa->fail = base::Error();
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->status, 200);
  // Call records refused actions too, so only the last entry is checked here; the failed attempt
  // left an entry of its own.
  EXPECT_EQ(wa->Calls().back(), "reset " + p.ID);
  EXPECT_EQ(db_->ListProfiles(ctx())->size(), 0u);
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->status, 200);  // archived: cleaned up again
  EXPECT_EQ(Do("DELETE", "/api/profiles/nope")->status, 404);
  // Archived numbers neither send tests nor pair nor reconnect; log-out still runs.
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/test-send", "{\"number\":\"9876543210\"}")->body,
            Err("not_found", "profile not found"));
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/pair")->status, 404);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/reconnect")->status, 404);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/logout")->status, 200);

  // A failure to count waiting items refuses the removal before anything changes.
  auto q = Number("Other", "919800000002");
  // Renaming the table makes the count of waiting rows fail while the rest of the database still
  // works.
  ASSERT_TRUE(db_->SQL().Exec("ALTER TABLE queue RENAME TO queue_moved", {}));
  size_t calls = wa->Calls().size();
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + q.ID)->status, 500);
  // No further adapter call: an unknown count is treated as a reason to stop, not as zero.
  EXPECT_EQ(wa->Calls().size(), calls);
  ASSERT_TRUE(db_->SQL().Exec("ALTER TABLE queue_moved RENAME TO queue", {}));
  EXPECT_EQ(db_->GetProfile(ctx(), q.ID)->State, "connected");
}

TEST_F(Endpoints, StatusShowsWhatTheAdapterKnowsBeyondTheStoredState) {
  auto ok = Number("Ok", "919800000001");
  auto lost = Number("Lost", "919800000002");
  auto replaced = Number("Other PC", "919800000003");
  // The stored state of this number changes as well, so the condition is seen beside both a
  // connected and a disconnected state.
  ASSERT_TRUE(db_->SetProfileState(ctx(), replaced.ID, "disconnected", "", "", Now()));
  {
    // The lock is the one Condition takes when a handler asks for a number.
    base::MutexLock g(wa->mu);
    wa->conditions[lost.ID] = {"connection_lost", "connection lost, reconnecting"};
    wa->conditions[replaced.ID] = {"replaced",
                                   "replaced by another session of this number: close the other Velqor or re-link"};
  }
  auto res = Do("GET", "/api/status");
  ASSERT_EQ(res->status, 200);
  // A number without a condition keeps exactly its four members.
  EXPECT_THAT(res->body, HasSubstr("{\"id\":\"" + ok.ID +
                                   "\",\"label\":\"Ok\",\"phone\":\"919800000001\",\"state\":\"connected\"}"));
  auto v = Body(res)["profiles"];
  ASSERT_EQ(v.size(), 3u);
  // The stored state stays "connected" although the connection is lost: the condition and its note
  // are added and do not replace it.
  EXPECT_EQ(v[1], json({{"condition", "connection_lost"},
                        {"id", lost.ID},
                        {"label", "Lost"},
                        {"note", "connection lost, reconnecting"},
                        {"phone", "919800000002"},
                        {"state", "connected"}}));
  EXPECT_EQ(v[2]["state"], "disconnected");
  EXPECT_EQ(v[2]["condition"], "replaced");
  EXPECT_EQ(v[2]["note"], "replaced by another session of this number: close the other Velqor or re-link");
  // The numbers' list says the same, beside each stored state.
  auto listed = Body(Do("GET", "/api/profiles"))["profiles"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed[0].contains("condition"));
  EXPECT_EQ(listed[1]["condition"], "connection_lost");
  EXPECT_EQ(listed[1]["note"], "connection lost, reconnecting");
  EXPECT_EQ(listed[1]["state"], "connected");
  EXPECT_EQ(listed[2]["condition"], "replaced");
}

TEST_F(Endpoints, Diagnostics) {
  auto p = Number("Shop", "919800000001");
  auto it = Enqueue(p.ID, "919876543210");
  ASSERT_TRUE(db_->ClaimDue(ctx(), p.ID, Now()));
  // The fourth argument is true and the row ends as failed_final, the status the queue counts
  // below show.
  ASSERT_TRUE(db_->Fail(ctx(), it.ID, "boom", true, base::Time{}, Now()));
  auto v = Body(Do("GET", "/api/diagnostics"));
  EXPECT_EQ(v["os"], platform::OSArch());
  EXPECT_EQ(v["version"], "2.0.0");
  EXPECT_EQ(v["default_isd"], "91");
  EXPECT_EQ(v["queue"], json({{"failed_final", 1}}));
  EXPECT_EQ(v["profiles"][0]["phone"], "919800000001");
  // A failure is listed with its time, error, id and voucher type only; the recipient's number is
  // not part of it.
  EXPECT_EQ(v["recent_failures"],
            json::array({{{"at", "2025-12-15T12:00:00.25Z"}, {"error", "boom"}, {"id", it.ID}, {"voucher_type", ""}}}));
  // The report's own time has no fraction although the clock stands at a quarter second, unlike
  // the failure's "at" above.
  EXPECT_EQ(v["time"].get<std::string>().find('.'), std::string::npos);
  EXPECT_EQ(v["success"], true);
}

// ---- safety

TEST_F(Endpoints, SafetyEndpoints) {
  auto empty = Body(Do("GET", "/api/safety"));
  // With no numbers set up the lists are empty arrays and not null, so a client can loop over them
  // without a check.
  EXPECT_EQ(empty["profiles"], json::array());
  EXPECT_EQ(empty["invalid_numbers"], json::array());
  // Settings and defaults must have the same number of members, so a setting added later has to be
  // counted in both lines.
  EXPECT_EQ(empty["settings"].size(), 16u);
  EXPECT_EQ(empty["defaults"].size(), 16u);
  EXPECT_TRUE(empty["levels"].contains("careful"));

  auto put = Do("PUT", "/api/safety/settings", "{\"level\":\"careful\"}");
  EXPECT_EQ(put->status, 200);
  auto s = Body(put)["settings"];
  EXPECT_EQ(s["level"], "careful");
  EXPECT_EQ(s["quiet_on"], true);
  // The request named only the level, so the daily limit is still the default one.
  EXPECT_EQ(s["daily_cap"], safety::Defaults().DailyCap);
  // A fraction, a number in quotes, an empty body and an array all get the same refusal as text
  // that is not JSON.
  for (std::string bad : {"{\"daily_cap\":1.5}", "{\"daily_cap\":\"200\"}", "", "[]"}) {
    EXPECT_EQ(Do("PUT", "/api/safety/settings", bad)->body, Err("invalid_request", "The request is not valid JSON"))
        << bad;
  }
  // This value has the right type but is out of range, so the answer names the limit concerned
  // instead of calling the JSON invalid.
  auto range = Do("PUT", "/api/safety/settings", "{\"daily_cap\":100001}");
  EXPECT_EQ(range->status, 400);
  EXPECT_THAT(Body(range)["message"].get<std::string>(), HasSubstr("daily limit"));

  auto a = Number("A"), b = Number("B");
  auto own = Do("PUT", "/api/safety/profiles/" + a.ID + "/settings", "{\"per_minute\":3}");
  EXPECT_EQ(own->status, 200);
  auto ov = Body(own);
  EXPECT_EQ(ov["own"], true);
  EXPECT_EQ(ov["settings"]["per_minute"], 3);
  // Only per_minute was sent for this number. The level comes from the general settings changed
  // above, so a number's own settings start from those.
  EXPECT_EQ(ov["settings"]["level"], "careful");
  EXPECT_TRUE(ov.contains("effective"));
  auto copy = [&](const std::string& body) { return Do("POST", "/api/safety/profiles/" + a.ID + "/copy", body); };
  EXPECT_EQ(copy("{\"to\":\"\"}")->body, Err("invalid_request", "Choose the number to copy the settings to"));
  EXPECT_EQ(copy("{\"to\":\"" + a.ID + "\"}")->body,
            Err("invalid_request", "Choose another number to copy the settings to"));
  EXPECT_EQ(copy("{\"to\":\"nope\"}")->body, Err("not_found", "That WhatsApp number does not exist"));
  // B takes over A's settings as its own, and the delete that follows brings it back to the
  // general ones.
  auto copied = Body(copy("{\"to\":\"" + b.ID + "\"}"));
  EXPECT_EQ(copied["own"], true);
  EXPECT_EQ(copied["settings"]["per_minute"], 3);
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
  // The body "{" is not valid JSON, yet the answer is about the number: it is looked up before the
  // body is judged.
  for (std::string route : {"/pause", "/resume", "/copy"}) {
    EXPECT_EQ(Do("POST", "/api/safety/profiles/nope" + route, "{")->body,
              Err("not_found", "That WhatsApp number does not exist"));
  }
  EXPECT_EQ(Do("PUT", "/api/safety/profiles/nope/settings", "{")->status, 404);

  ASSERT_TRUE(rules->RememberInvalid(ctx(), "919876543210"));
  auto listed = Body(Do("GET", "/api/safety"))["invalid_numbers"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["number"], "919876543210");
  // A number that is not on the list is answered with 200 and removes nothing. Without the
  // parameter, as further down, the whole list is cleared.
  EXPECT_EQ(Do("DELETE", "/api/safety/invalid-numbers?number=1")->status, 200);
  EXPECT_EQ(Body(Do("GET", "/api/safety"))["invalid_numbers"].size(), 1u);
  auto cleared = Body(Do("DELETE", "/api/safety/invalid-numbers"));
  EXPECT_TRUE(cleared.contains("at"));
  EXPECT_EQ(Body(Do("GET", "/api/safety"))["invalid_numbers"].size(), 0u);

  // The server is built again without a safety service, and the route still answers, with a
  // reason.
  Restart([this] { rules = nullptr; });
  EXPECT_EQ(Do("GET", "/api/safety")->body, Err("not_available", "The safety layer is not available in this build"));
}

// The components are the server's from New on: requests that arrive the moment it
// serves, on many worker threads at once, all find them in place.
TEST_F(Endpoints, FirstRequestsFindEveryComponent) {
  auto p = Number("Shop");
  wa->current = {"pairing", "2@first"};
  // A second server on the same database with its own listener, so that the first requests it ever
  // gets are the ones sent below.
  auto fresh = *Server::New(db_, kSecret, cfg, parts);
  AddRoutes(*fresh);
  auto listener = *HTTPServer::Listen("127.0.0.1", 0, fresh->Handler());
  // A jthread joins when it is destroyed, so Shutdown must be called before the test ends or the
  // join would wait on Serve.
  std::jthread serving([&] { (void)listener->Serve(); });
  const std::string qr = "/api/profiles/" + p.ID + "/whatsapp/qr";
  std::vector<std::string> answers(16);
  {
    // The inner block ends by joining all callers, so the answers are complete before the listener
    // shuts down and before they are read.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < answers.size(); i++) {
      callers.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", listener->Port());
        testenv::Patient(c);
        // Odd callers ask for the QR code and even ones for the safety status, eight of each, so
        // two components are needed at once.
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

// ---- pairing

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
  // The error is wrapped in another text and still recognised as ErrNotLinked, so it gets its own
  // code. The plain error after it becomes a conflict that shows the adapter's text.
  wa->fail = base::Wrap("connect to WhatsApp", wa::ErrNotLinked);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/reconnect")->body,
            Err("profile_not_linked", "This WhatsApp number is not linked"));
  wa->fail = base::Error("this profile is already linked; log out first");
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/pair")->body,
            Err("conflict", "this profile is already linked; log out first"));
  wa->current = {"pairing", "2@abc"};
  EXPECT_EQ(Do("GET", "/api/profiles/" + p.ID + "/whatsapp/qr")->body,
            "{\"qr\":\"2@abc\",\"state\":\"pairing\",\"success\":true}\n");
  // Without an adapter both the single QR request and the stream answer at once with a plain
  // error, and no stream is opened.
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
  // Six looks give four events, because a look equal to the one before sends nothing. The quote
  // inside the third code shows that the text is escaped for JSON.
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
  // The script has a single entry, so each look finds the same and only the first is sent.
  // "unlinked" does not end the stream, as the time taken shows.
  wa->script = {{"unlinked", ""}};
  auto start = std::chrono::steady_clock::now();
  auto expired = Do("GET", uri);
  EXPECT_EQ(expired->body, "data: {\"state\":\"unlinked\",\"qr\":\"\"}\n\n");
  // Slightly under the 400 ms lifetime, to leave room for how the two clock readings fall.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));

  // A client that goes away ends the stream: the adapter is no longer asked. A running
  // stream holds the adapter, so the stream has ended once that hold is let go, long
  // before its 30 s lifetime.
  wa->script = {{"pairing", "2@x"}};
  Restart([this] { pairing.QRLifetime = std::chrono::seconds(30); });
  // Taken after the restart and before the stream opens, so it counts the holds of the fixture and
  // the routes. Whatever is above it later belongs to a running stream.
  const long holders = wa.use_count();
  std::string got;
  client->Get(uri, Signed("GET", uri, ""), [&](const char* data, size_t n) {
    got.append(data, n);
    // Returning false makes the client give up after the first piece of data, as a closed browser
    // tab would.
    return false;
  });
  client->stop();
  EXPECT_EQ(got, "data: {\"state\":\"pairing\",\"qr\":\"2@x\"}\n\n");
  // A generous limit: the loop ends as soon as the hold is gone, and only a stream that stays open
  // uses up the time.
  auto until = std::chrono::steady_clock::now() + testenv::kWait;
  while (wa.use_count() > holders && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(wa.use_count(), holders) << "the stream still runs after its client went away";
}

}  // namespace endpoints_test
}  // namespace velqor::api
