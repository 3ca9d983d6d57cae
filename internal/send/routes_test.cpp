// The send routes over real HTTP against a server on 127.0.0.1 with a real app.db and
// signed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "internal/api/server.h"
#include "internal/platform/file.h"
#include "internal/queue/endpoints.h"
#include "internal/queue/queue.h"
#include "internal/send/send.h"
#include "internal/store/store.h"
#include "internal/wa/fake.h"
#include "testing/apitest/apitest.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/wait.h"

namespace velqor::send {
namespace {

using apitest::SignedHeaders;
using nlohmann::json;
using ::testing::HasSubstr;

class Endpoints : public apitest::RouteTest {
 protected:
  void Configure() override {
    sending.WaitMax = std::chrono::seconds(1);
    sending.WaitPoll = std::chrono::milliseconds(5);
  }
  // The send routes as the service adds them, and the message pages' list, which
  // still reads when nothing more can be written.
  void AddRoutes(api::Server& s) override {
    Options so = sending;
    so.DB = fx->db;
    so.AllowedDirs = allowedDirs;
    send::AddRoutes(s.Features(), so);
    queue::AddRoutes(s.Features(), {fx->db, allowedDirs, fx->dir.string(), nullptr, fx->parts.DropFolder});
  }

  Options sending;
};

// The number's worker may send a new row the moment it is queued; without a wait the
// answer is still 202 with the row as it was queued.
TEST_F(Endpoints, ANewSendIsAnsweredAsQueued) {
  Number("Shop", "919800000001");
  fx->db->WatchChanges([this](const std::string&) {
    ASSERT_TRUE(fx->db->SQL().Exec("UPDATE queue SET status = 'sent' WHERE status = 'queued'"));
  });
  auto res =
      Do("POST", "/api/send-message",
         json{{"recipients", json::array({"9876543210"})}, {"message", "hello"}, {"voucher_type", "sale"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202) << res->body;
  auto v = Body(res);
  EXPECT_EQ(v["message"], "1 queued");
  EXPECT_EQ(v["items"][0]["status"], "queued");
  EXPECT_EQ(fx->db->GetItem(ctx(), v["items"][0]["queue_id"])->Status, "sent");
}

TEST_F(Endpoints, SendQueuesRowsWithKeySourceAndFlag) {
  auto p = Number("Shop", "919800000001");
  std::string pdf = File(allowed / "inv.pdf", 20);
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
  EXPECT_THAT(res->body, HasSubstr("{\"queue_id\":\"" + v["items"][0]["queue_id"].get<std::string>() +
                                   "\",\"recipient\":\"919876543210\",\"status\":\"queued\"}"));
  auto item = fx->db->GetItem(ctx(), v["items"][0]["queue_id"]);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->IdemKey, "04530803aadbaf9e80c169789af0d55db480eb96d8804cf8e6f5a418a9d4aa20");
  EXPECT_EQ(item->Source, "bridge");
  EXPECT_TRUE(item->Auto);
  EXPECT_EQ(item->ProfileID, p.ID);
  EXPECT_EQ(item->VoucherGUID, "INV-7");
  EXPECT_EQ(item->CompanyGUID, "guid-1");
  EXPECT_EQ(item->FilePath, pdf);
  EXPECT_EQ(item->CaptionRaw, "__TEMPLATE__VoucherNo:1");

  // The same request again: duplicates of the first items.
  auto again = Do("POST", "/api/send-file", req.dump());
  EXPECT_EQ(again->status, 200);
  auto d = Body(again);
  EXPECT_EQ(d["message"], "Queued earlier, not sent yet");
  EXPECT_EQ(d["items"][0]["status"], "duplicate");
  EXPECT_EQ(d["items"][0]["existing_status"], "queued");
  EXPECT_EQ(d["items"][0]["queue_id"], v["items"][0]["queue_id"]);

  // Forced while the first is still queued: still a duplicate. Once it failed: resent.
  req["force"] = true;
  EXPECT_EQ(Body(Do("POST", "/api/send-file", req.dump()))["items"][0]["status"], "duplicate");
  ASSERT_TRUE(fx->db->Fail(ctx(), item->ID, "boom", true, base::Time{}, Now()));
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
  auto msg = fx->db->GetItem(ctx(), t1["items"][0]["queue_id"]);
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
  auto captured = Signed("POST", "/api/send-message", body);
  auto first = client->Post("/api/send-message", captured, body, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 202);
  Restart([this] { fx->Reopen(); });
  fx->clock_ns += int64_t(60) * 1000000000;  // a minute later: the timestamp is still fresh
  auto again = client->Post("/api/send-message", captured, body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->body, Err("bad_signature", "request not authorised"));
  auto rows = fx->db->SQL().QueryRow("SELECT count(*) FROM queue");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->Int(0), 1);
  // A new request (a new nonce) still passes.
  EXPECT_EQ(Do("POST", "/api/send-message", body)->status, 202);
}

// A send request's nonce is kept with its rows, and a refused one's on its own: after
// a restart (the table in memory empty) neither passes again, and nothing is queued.
TEST_F(Endpoints, SendNoncesOutliveARestart) {
  ASSERT_TRUE(fx->db->CreateProfile(base::Context::Background(), "Main", base::Now()));
  const std::string path = "/api/send-message";
  const std::string good = R"({"recipients":["919876543210"],"message":"hi","voucher_type":"sale",)"
                           R"("idempotency_key":"k-1","company_guid":"g-1"})";
  const std::string bad = R"({"recipients":["12"],"message":"hi","voucher_type":"sale"})";
  auto h_good = SignedHeaders("POST", path, good, fx->Seconds(), "send-nonce");
  auto h_bad = SignedHeaders("POST", path, bad, fx->Seconds(), "refused-nonce");
  auto rows = [&] {
    auto r = fx->db->SQL().QueryRow("SELECT COUNT(*) FROM queue");
    return r && *r ? (*r)->Int(0) : -1;
  };
  auto sent = client->Post(path, h_good, good, "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 202) << sent->body;
  EXPECT_EQ(client->Post(path, h_bad, bad, "application/json")->status, 422);
  EXPECT_EQ(client->Post(path, h_good, good, "application/json")->status, 401);
  EXPECT_EQ(rows(), 1);

  Restart([this] {
    fx->Reopen();
    fx->Advance(std::chrono::seconds(5));
  });
  for (auto* c : {&h_good, &h_bad}) {
    auto res = client->Post(path, *c, c == &h_good ? good : bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, Err("bad_signature", "request not authorised"));
  }
  EXPECT_EQ(rows(), 1);
  // A fresh nonce for the same request is a repeat, answered from the stored row.
  auto again = client->Post(path, SignedHeaders("POST", path, good, fx->Seconds()), good, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_NE(again->body.find("duplicate"), std::string::npos) << again->body;
  EXPECT_EQ(rows(), 1);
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
  auto pages = fx->db->SQL().QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  ASSERT_TRUE(fx->db->SQL().ExecScript("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0)) + ";"));
  const std::string full = Err("disk_full", "the disk holding the data folder is full: free space on it");
  const std::string big =
      json{{"recipient", "9876543211"}, {"message", std::string(300000, 'x')}, {"voucher_type", "sale"}}.dump();
  auto refused = Do("POST", "/api/send-message", big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_EQ(refused->body, full);
  auto rows = fx->db->SQL().QueryRow("SELECT count(*) FROM queue");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->Int(0), 1);
  EXPECT_EQ(Do("GET", "/api/queue/list")->status, 200);  // reading still works

  ASSERT_TRUE(fx->db->SQL().ExecScript("PRAGMA max_page_count = 1073741823;"));
  EXPECT_EQ(Do("POST", "/api/send-message", big)->status, 202);
}

TEST_F(Endpoints, SendRefusalsLeaveNoRows) {
  std::string pdf = File(allowed / "ok.pdf", 20);
  File(allowed / "big.pdf", 1001);
  json base = {{"recipient", "9876543210"}, {"voucher_type", "sale"}, {"file_path", pdf}};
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
  auto several = Do("POST", "/api/send-file", with({{"sender", "   "}}));
  EXPECT_EQ(several->status, 409);
  EXPECT_EQ(several->body,
            Err("profile_not_linked",
                "More than one WhatsApp number is set up. Say which one to send from in the \\\"sender\\\" field."));
  EXPECT_EQ(fx->db->Stats(ctx())->size(), 0u);
  // With a sender the linked one is chosen even with two set up.
  EXPECT_EQ(Do("POST", "/api/send-file", with({{"sender", "+91 98000 00001"}}))->status, 202);
}

// An allowed folder replaced since the service first used it (here by another folder
// at its path) is not trusted: a new send from it is refused as outside the allowed
// folders, with the hint a queued row's failure gives, at every try; a folder that
// was never allowed keeps the plain refusal. Nothing is queued by the refusals.
TEST_F(Endpoints, ASendFromAReplacedFolderSaysToRestart) {
  Number("Shop", "919800000001");
  auto pins = std::make_shared<platform::PinnedFolders>();
  sending.Pinned = pins;
  Restart();
  const std::string pdf = File(allowed / "INV-1.pdf", 20);
  auto send = [&](const std::string& path, const std::string& key) {
    return Do("POST", "/api/send-file",
              json{{"recipient", "9876543210"}, {"voucher_type", "sale"}, {"file_path", path}, {"idempotency_key", key}}
                  .dump());
  };
  auto first = send(pdf, "k1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 202) << first->body;

  std::filesystem::rename(allowed, allowed.string() + "-old");
  std::filesystem::create_directories(allowed);
  File(allowed / "INV-2.pdf", 20);
  // Err takes the message as JSON text: the folder with its backslashes escaped.
  const std::string quoted = json(allowedDirs[0]).dump();
  const std::string folder = quoted.substr(1, quoted.size() - 2);
  const std::string hint = Err("file_denied", "Attachment is not in an allowed folder (its folder " + folder +
                                                  " was replaced since the service started; restart the service to "
                                                  "send from the new one)");
  for (const char* key : {"k2", "k3"}) {
    auto res = send((allowed / "INV-2.pdf").string(), key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << res->body;
    EXPECT_EQ(res->body, hint);
  }
  const std::filesystem::path elsewhere = allowed.parent_path() / "not-allowed";
  std::filesystem::create_directories(elsewhere);
  auto outside = send(File(elsewhere / "INV-3.pdf", 20), "k4");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  EXPECT_EQ(outside->body, Err("file_denied", "Attachment is not in an allowed folder"));
  EXPECT_EQ(fx->db->Stats(ctx())->size(), 1u);
}

// A worker stand-in: claims the number's rows and records an outcome for each.
void Work(store::DB& db, const std::string& profile, int rows, base::Time t) {
  auto ctx = base::Context::Background();
  for (int done = 0; done < rows;) {
    auto got = db.ClaimDue(ctx, profile, t);
    if (got && *got) {
      auto& it = **got;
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
  std::thread worker([&] { Work(*fx->db, p.ID, 2, Now()); });
  auto res = Do("POST", "/api/send-message?wait=" + std::to_string(testenv::kWait.count()), req.dump());
  worker.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto v = Body(res);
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
  auto late = Do("POST", "/api/send-message?wait=600", one.dump());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late->status, 202);
  EXPECT_EQ(Body(late)["message"], "Queued: 1 message(s) will be sent shortly");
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
      httplib::Client c("127.0.0.1", fx->Port());
      testenv::Patient(c);
      std::string b = req.dump();
      auto r = c.Post("/api/send-message", Signed("POST", "/api/send-message", b), b, "application/json");
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 7);
  EXPECT_EQ((*fx->db->Stats(ctx()))["queued"], 1);
}

TEST_F(Endpoints, ForcedResendOfAHeldItemKeepsOneMessage) {
  auto p = Number("Shop", "919800000001");
  json req = {{"recipient", "9876543210"}, {"message", "hi"}, {"voucher_type", "sale"}, {"idempotency_key", "k"}};
  auto first = Body(Do("POST", "/api/send-message", req.dump()));
  std::string id = first["items"][0]["queue_id"];
  auto claimed = fx->db->ClaimDue(ctx(), p.ID, Now());
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_TRUE(fx->db->Block(ctx(), id, "WhatsApp is not linked for this profile", Now()));
  req["force"] = true;
  auto again = Do("POST", "/api/send-message", req.dump());
  EXPECT_EQ(again->status, 202);
  auto stats = *fx->db->Stats(ctx());
  EXPECT_EQ(stats["cancelled"], 1);
  EXPECT_EQ(stats["queued"] + stats["blocked"], 1);
}

// A forced repeat, whatever became of the first request's rows, and then the number
// linked again: every recipient gets one message. A row still waiting answers as the
// duplicate it is; a finished one is resent, and a held one replaced by its resend.
TEST_F(Endpoints, AForcedRepeatSendsEachRecipientOnce) {
  for (const std::string& earlier : storetest::EarlierStatuses()) {
    SCOPED_TRACE(earlier);
    auto p = Number("Shop " + earlier, "91980000" + std::to_string(1000 + fx->db->ListProfiles(ctx())->size()));
    json req = {{"recipients", {"9876543210", "9811111111"}},
                {"message", "hi"},
                {"voucher_type", "sale"},
                {"idempotency_key", "k-" + earlier},
                {"sender", p.WAPhone}};
    ASSERT_EQ(Do("POST", "/api/send-message", req.dump())->status, 202);
    storetest::MoveDueRowsTo(*fx->db, p.ID, earlier, Now());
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
    auto sent = storetest::SendAfterLink(*fx->db, p.ID, Now());
    EXPECT_EQ(sent, (std::map<std::string, int>{{"919811111111", 1}, {"919876543210", 1}}));
  }
}

// One step of a user's sequence against the send route, the dashboard and the
// number's worker.
enum class Step {
  Send,       // the add-on's request
  Force,      // the same request with force
  Dashboard,  // "Send again" on the first request's row of each recipient, as listed
  Work,       // the number's worker takes every row that is due
  Fail,       // every due row fails for good (the worker gave up)
  Link,       // the number links: its held rows are released and the worker runs
  Unlink,     // the number is logged out
};

// The requests of one invoice to two customers, from a number whose worker sends over
// a fake WhatsApp, in every order a user can make them: each customer gets exactly one
// message for every send the user meant, whatever the number's state and however
// often the request is forced.
class ForcedSends : public Endpoints {
 protected:
  void Work() {
    for (int i = 0; i < 100; ++i) {
      auto more = worker->ProcessOne(ctx(), number.ID);
      ASSERT_TRUE(more) << more.error().What();
      if (!*more) return;
    }
    FAIL() << "the worker never ran out of rows";
  }
  // Runs the steps from an unlinked number; the number is linked at the end. The
  // messages the fake got, per customer.
  std::map<std::string, int> Run(const std::vector<Step>& steps, const std::string& key) {
    fake = wa::NewFake();
    number = Number("Shop " + key, "9198000" + std::to_string(10000 + ++numbers));
    fake->SetUnlinked(number.ID, true);
    queue::Options qo;
    qo.Now = [this] { return Now(); };
    worker = queue::New(fx->db, fake, base::Logger(std::make_shared<base::CaptureSink>(), base::Level::Debug), qo);
    json req = {{"recipients", {"9876543210", "9811111111"}},
                {"message", "Invoice 7"},
                {"voucher_type", "sale"},
                {"idempotency_key", key},
                {"sender", number.WAPhone}};
    std::vector<std::string> first_rows;
    const std::string token = Login();
    for (Step step : steps) {
      fx->Advance(std::chrono::seconds(1));
      switch (step) {
        case Step::Send:
        case Step::Force: {
          json r = req;
          r["force"] = step == Step::Force;
          auto res = Do("POST", "/api/send-message", r.dump());
          EXPECT_TRUE(res && res->status < 300) << (res ? res->body : "no answer");
          if (!res) break;
          const json answer = Body(res);
          for (const auto& row : answer["items"]) {
            if (first_rows.size() < 2) first_rows.push_back(row["queue_id"]);
            // Every row answered is the one that stands for its key: nothing of the
            // key is newer.
            auto it = fx->db->GetItem(ctx(), row["queue_id"].get<std::string>());
            auto listed = it ? fx->db->ListItems(ctx(), "", number.ID, it->Recipient, "", 500)
                             : base::Result<std::vector<store::Item>>(std::vector<store::Item>{});
            EXPECT_TRUE(it && listed && !listed->empty());
            if (it && listed && !listed->empty()) {
              EXPECT_EQ(listed->front().ID, it->ID);
            }
          }
          break;
        }
        case Step::Dashboard:
          for (const auto& id : first_rows) {
            auto h = Session(token);
            h.emplace("X-VQ-UI", "1");
            auto res = client->Post("/api/queue/item/" + id + "/resend", h, "", "application/json");
            // Queued again, or still on its way in a later copy.
            EXPECT_TRUE(res && (res->status == 202 || res->status == 409)) << (res ? res->body : "no answer");
          }
          break;
        case Step::Work:
          Work();
          break;
        case Step::Fail: {
          for (;;) {
            auto c = fx->db->ClaimDue(ctx(), number.ID, Now());
            EXPECT_TRUE(c);
            if (!c || !*c) break;
            EXPECT_TRUE(fx->db->Fail(ctx(), (*c)->ID, "the message was refused", true, Now(), Now()));
          }
          break;
        }
        case Step::Link:
          fake->SetUnlinked(number.ID, false);
          EXPECT_TRUE(fx->db->ReleaseBlocked(ctx(), number.ID, Now()));
          Work();
          break;
        case Step::Unlink:
          fake->SetUnlinked(number.ID, true);
          break;
      }
      // Only the newest row of a key may still go out.
      auto waiting = *fx->db->StatsByProfile(ctx());
      EXPECT_LE(waiting[number.ID]["queued"] + waiting[number.ID]["scheduled"] + waiting[number.ID]["sending"] +
                    waiting[number.ID]["blocked"],
                2);
    }
    fake->SetUnlinked(number.ID, false);
    EXPECT_TRUE(fx->db->ReleaseBlocked(ctx(), number.ID, Now()));
    Work();
    std::map<std::string, int> got;
    for (const auto& m : fake->SentBy(number.ID)) got[m.Number]++;
    worker.reset();
    return got;
  }
  std::map<std::string, int> Each(int n) { return {{"919811111111", n}, {"919876543210", n}}; }

  std::shared_ptr<wa::Fake> fake;
  std::unique_ptr<queue::Service> worker;
  store::Profile number;
  int numbers = 0;
};

TEST_F(ForcedSends, EachCustomerGetsOneMessagePerSendMeant) {
  using S = Step;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int each;  // messages each customer must get
  };
  const std::vector<Case> cases = {
      // Held while the number is not linked: however often it is forced, one message.
      {"held, forced once", {S::Send, S::Work, S::Force, S::Work}, 1},
      {"held, forced twice", {S::Send, S::Work, S::Force, S::Work, S::Force, S::Work}, 1},
      {"held, forced three times", {S::Send, S::Work, S::Force, S::Work, S::Force, S::Work, S::Force, S::Work}, 1},
      {"held, forced three times at once", {S::Send, S::Work, S::Force, S::Force, S::Force}, 1},
      {"waiting, forced three times", {S::Send, S::Force, S::Force, S::Force}, 1},
      {"held, forced and sent again from the dashboard",
       {S::Send, S::Work, S::Force, S::Work, S::Dashboard, S::Work, S::Force, S::Dashboard},
       1},
      // Failed for good, its resend not gone yet.
      {"failed, forced three times", {S::Send, S::Fail, S::Force, S::Work, S::Force, S::Work, S::Force}, 1},
      {"failed, forced, sent again from the dashboard",
       {S::Send, S::Fail, S::Force, S::Dashboard, S::Work, S::Force},
       1},
      // A link in between: what went out counts, and a force after it is one more.
      {"held, forced, linked, forced twice", {S::Send, S::Work, S::Force, S::Link, S::Force, S::Force, S::Work}, 2},
      {"held, linked, forced, sent, forced", {S::Send, S::Work, S::Link, S::Force, S::Work, S::Force, S::Work}, 3},
      {"sent, forced while the copy waits", {S::Link, S::Send, S::Work, S::Force, S::Force, S::Dashboard, S::Work}, 2},
      {"sent, logged out, forced three times",
       {S::Link, S::Send, S::Work, S::Unlink, S::Force, S::Work, S::Force, S::Work, S::Force, S::Dashboard},
       2},
      {"sent, each copy sent before the next force",
       {S::Link, S::Send, S::Work, S::Force, S::Work, S::Dashboard, S::Work, S::Force, S::Work},
       4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.steps, "inv-" + std::to_string(n++)), Each(c.each));
  }
}

// The answers of the sequence in which a second force used to queue a copy beside
// the held one: the first force replaces the held row, the second replaces the first
// copy, and a plain repeat tells the newest copy's state.
TEST_F(ForcedSends, ASecondForceReplacesTheHeldCopy) {
  auto p = Number("Shop", "919800000001");
  auto fk = wa::NewFake();
  fk->SetUnlinked(p.ID, true);
  queue::Options qo;
  qo.Now = [this] { return Now(); };
  auto w = queue::New(fx->db, fk, base::Logger(std::make_shared<base::CaptureSink>(), base::Level::Debug), qo);
  auto work = [&] {
    while (*w->ProcessOne(ctx(), p.ID)) {
    }
  };
  json req = {{"recipient", "9876543210"}, {"message", "hi"}, {"voucher_type", "sale"}, {"idempotency_key", "k"}};
  auto first = Body(Do("POST", "/api/send-message", req.dump()));
  const std::string o = first["items"][0]["queue_id"];
  work();
  req["force"] = true;
  auto one = Do("POST", "/api/send-message", req.dump());
  EXPECT_EQ(one->status, 202);
  const std::string r1 = Body(one)["items"][0]["queue_id"];
  EXPECT_EQ(fx->db->GetItem(ctx(), o)->LastError, "replaced by resend " + r1);
  work();
  EXPECT_EQ(fx->db->GetItem(ctx(), r1)->Status, "blocked");
  auto two = Do("POST", "/api/send-message", req.dump());
  EXPECT_EQ(two->status, 202);
  EXPECT_EQ(Body(two)["message"], "1 queued");
  const std::string r2 = Body(two)["items"][0]["queue_id"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(fx->db->GetItem(ctx(), r1)->Status, "cancelled");
  EXPECT_EQ(fx->db->GetItem(ctx(), r1)->LastError, "replaced by resend " + r2);
  EXPECT_EQ(fx->db->GetItem(ctx(), r2)->ResendOf, r1);
  // Forced again at once: the copy still waits, and is the answer.
  auto three = Body(Do("POST", "/api/send-message", req.dump()));
  EXPECT_EQ(three["items"][0]["status"], "duplicate");
  EXPECT_EQ(three["items"][0]["queue_id"], r2);
  EXPECT_EQ(three["items"][0]["existing_status"], "queued");
  work();
  req["force"] = false;
  auto plain = Body(Do("POST", "/api/send-message", req.dump()));
  EXPECT_EQ(plain["items"][0]["queue_id"], r2);
  EXPECT_EQ(plain["items"][0]["existing_status"], "blocked");
  EXPECT_EQ(plain["message"],
            "Held earlier (WhatsApp is not linked for this profile): it will be sent when the number is linked again");
  fk->SetUnlinked(p.ID, false);
  ASSERT_TRUE(fx->db->ReleaseBlocked(ctx(), p.ID, Now()));
  work();
  ASSERT_EQ(fk->SentBy(p.ID).size(), 1u);
  EXPECT_EQ(fk->SentBy(p.ID)[0].Number, "919876543210");
  plain = Body(Do("POST", "/api/send-message", req.dump()));
  EXPECT_EQ(plain["items"][0]["queue_id"], r2);
  EXPECT_EQ(plain["message"], "Already sent earlier");
}

}  // namespace
}  // namespace velqor::send
