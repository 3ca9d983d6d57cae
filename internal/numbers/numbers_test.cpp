// The numbers' routes and the status summary over real HTTP against a server on
// 127.0.0.1 with a real app.db, signed requests and a session manager whose answers
// the test sets.
#include "internal/numbers/numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/server.h"
#include "internal/queue/endpoints.h"
#include "internal/store/store.h"
#include "internal/wa/endpoints.h"
#include "testing/apitest/apitest.h"

namespace velqor::numbers {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs the routes against a fake session manager that tests steer through fail and conditions and
// question through Calls. The three route groups share one store, so a change made through one
// shows in the others.
class Endpoints : public apitest::RouteTest {
 protected:
  // The numbers' routes, with the message pages' and the pairing routes that the
  // numbers' views lead to.
  void AddRoutes(api::Server& s) override {
    // The qualification is needed: a bare AddRoutes would find this member function. The values
    // fill Options by position, so their order must follow the struct's fields.
    numbers::AddRoutes(s.Features(), {fx->db, wa, fx->cfg.Version, fx->cfg.TestMode});
    queue::AddRoutes(s.Features(), {fx->db, allowedDirs, fx->dir.string(), nullptr, fx->parts.DropFolder});
    wa::RouteOptions po;
    po.WA = wa;
    po.DB = fx->db;
    wa::AddRoutes(s.Features(), po);
  }

  // One object serves both the numbers' and the pairing routes, so a test sees the calls of
  // either.
  std::shared_ptr<apitest::FakeSessions> wa = std::make_shared<apitest::FakeSessions>();
};

// One long story: the steps build on the rows left by earlier ones, so reordering them changes the
// expected counts.
TEST_F(Endpoints, NumbersAndQueueViews) {
  auto created = Do("POST", "/api/profiles", "{\"label\":\"  Front desk \"}");
  EXPECT_EQ(created->status, 201);
  auto pv = Body(created)["profile"];
  EXPECT_EQ(pv["label"], "Front desk");
  EXPECT_EQ(pv["state"], "unlinked");
  // A blank label, a non-object, text that is not JSON and a label of the wrong type must be
  // indistinguishable to the client.
  for (std::string bad : {"{\"label\":\"   \"}", "[]", "nope", "{\"label\":3}"}) {
    auto r = Do("POST", "/api/profiles", bad);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body, Err("invalid_request", "label is required"));
  }
  std::string id = pv["id"];
  EXPECT_EQ(Body(Do("GET", "/api/profiles"))["profiles"].size(), 1u);

  std::vector<store::Item> items;
  items.reserve(3);
  // The recipients differ in their last digit only, so the search for 65432 below matches all
  // three.
  for (int i = 0; i < 3; ++i) items.push_back(Enqueue(id, "91987654321" + std::to_string(i)));
  auto page = Body(Do("GET", "/api/queue/list?limit=2&q=65432"));
  ASSERT_EQ(page["items"].size(), 2u);
  // Newest first: a limit of 2 shows items 2 and 1, and the cursor names the last row shown. The
  // next page starts after it and holds item 0 alone.
  EXPECT_EQ(page["items"][0]["id"], items[2].ID);
  EXPECT_EQ(page["next_cursor"], items[1].ID);
  auto rest = Body(Do("GET", "/api/queue/list?limit=2&cursor=" + items[1].ID));
  EXPECT_EQ(rest["items"].size(), 1u);
  // Nothing is older than item 0; the page is empty and so is its cursor, which marks the end.
  auto end = Body(Do("GET", "/api/queue/list?cursor=" + items[0].ID));
  EXPECT_EQ(end["items"].size(), 0u);
  EXPECT_EQ(end["next_cursor"], "");
  // A limit of 0 does not mean no rows: all three come back.
  EXPECT_EQ(Body(Do("GET", "/api/queue/list?limit=0"))["items"].size(), 3u);

  // One item: sorted keys, UTC times with the milliseconds stored.
  auto one = Do("GET", "/api/queue/item/" + items[0].ID);
  EXPECT_EQ(one->status, 200);
  // The body is compared as text, which also pins the order of the members and the form of the
  // times: a quarter second is written .25, without a trailing zero.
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
  // A message still waiting can be neither resent nor deleted; it has to be cancelled first, as
  // the next steps do.
  EXPECT_EQ(Do("DELETE", "/api/queue/item/" + items[0].ID)->status, 409);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/cancel")->status, 200);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/cancel")->body,
            Err("conflict", "This message is no longer waiting to be sent"));
  auto resent = Do("POST", "/api/queue/item/" + items[0].ID + "/resend");
  EXPECT_EQ(resent->status, 202);
  // Resending makes a new item that points back to the old one, and the old one stays cancelled.
  EXPECT_EQ(Body(resent)["item"]["resend_of"], items[0].ID);
  EXPECT_EQ(fx->db->GetItem(ctx(), items[0].ID)->Status, "cancelled");
  EXPECT_EQ(Do("DELETE", "/api/queue/item/" + items[0].ID)->status, 200);
  EXPECT_EQ(Do("POST", "/api/queue/item/" + items[0].ID + "/cancel")->status, 404);
  auto stats = Body(Do("GET", "/api/queue/stats"));
  // Items 1 and 2 plus the resent copy make three; the deleted item 0 is counted nowhere.
  EXPECT_EQ(stats["stats"], json({{"queued", 3}}));

  // A removed number with rows stays in the by-number rows.
  auto gone = Number("Gone");
  auto old = Enqueue(gone.ID, "919876543299");
  // Cancelled first so that no waiting message stands in the way of archiving; the cancelled row
  // is what keeps the number in the view.
  ASSERT_TRUE(fx->db->Cancel(ctx(), old.ID, Now()));
  ASSERT_TRUE(fx->db->ArchiveProfile(ctx(), gone.ID, Now()));
  auto by_res = Do("GET", "/api/queue/by-number");
  // Checked as text because these members are not in alphabetical order, and comparing parsed
  // objects would not notice a change of order.
  EXPECT_THAT(by_res->body,
              HasSubstr("\"all\":{\"sent_today\":0,\"sent_month\":0,\"sent_total\":0,\"failed_total\":0}"));
  auto by = Body(by_res);
  ASSERT_EQ(by["numbers"].size(), 2u);
  EXPECT_EQ(by["numbers"][1]["state"], "removed");
  EXPECT_EQ(by["numbers"][1]["profile_id"], gone.ID);
}

TEST_F(Endpoints, RenameRemoveAndTestSend) {
  auto p = Number("Shop", "919800000001");
  EXPECT_EQ(Do("PATCH", "/api/profiles/" + p.ID, "{\"label\":\"  \"}")->body,
            Err("invalid_request", "A name is required"));
  // The capital L is deliberate: the member is found whatever its case. The blanks around the name
  // are trimmed before it is stored.
  EXPECT_EQ(Do("PATCH", "/api/profiles/" + p.ID, "{\"Label\":\" Counter \"}")->status, 200);
  EXPECT_EQ(fx->db->GetProfile(ctx(), p.ID)->Label, "Counter");
  EXPECT_EQ(Do("PATCH", "/api/profiles/nope", "{\"label\":\"x\"}")->body, Err("not_found", "profile not found"));

  // Test send: normalised number, built-in sentence, source ui.
  auto sent = Do("POST", "/api/profiles/" + p.ID + "/test-send", "{\"number\":\"0 98765 43210\",\"text\":\"  \"}");
  // The blanks go, leaving 11 digits with a leading 0; that 0 gives way to 91, hence 919876543210
  // below. The blank text selects the built-in sentence.
  EXPECT_EQ(sent->status, 202);
  auto iv = Body(sent)["item"];
  EXPECT_EQ(iv["recipient"], "919876543210");
  EXPECT_EQ(iv["source"], "ui");
  EXPECT_EQ(iv["voucher_type"], "test");
  EXPECT_EQ(iv["caption"], "Velqor test message. If you can read this, WhatsApp is linked correctly.");
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0
  // proves the prefix.
  EXPECT_EQ(fx->db->GetItem(ctx(), iv["id"])->IdemKey.rfind("test|", 0), 0u);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/test-send", "{\"number\":\"12\"}")->body,
            Err("invalid_number", "Invalid contact number: 12"));
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/test-send", "x")->body,
            Err("invalid_request", "The request is not valid"));

  // A number with a held item is not removed, and its link is left alone.
  std::string held = iv["id"];
  // Claiming and then blocking the item leaves it held, a state that must still count as waiting
  // when the number is removed.
  ASSERT_TRUE(fx->db->ClaimDue(ctx(), p.ID, Now()));
  ASSERT_TRUE(fx->db->Block(ctx(), held, "WhatsApp is not linked for this profile", Now()));
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->body,
            Err("conflict", "This number still has messages waiting to be sent"));
  // No recorded call means the refusal came before the reset, so the link was not touched.
  EXPECT_TRUE(wa->Calls().empty());
  ASSERT_TRUE(fx->db->Cancel(ctx(), held, Now()));
  // Makes the reset fail after the count has passed. The number must still be listed, because
  // archiving comes after the reset.
  wa->fail = base::Error("session busy");
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->body, Err("conflict", "session busy"));
  EXPECT_EQ(fx->db->ListProfiles(ctx())->size(), 1u);
  // A default-constructed error means no failure, so the next removal goes through.
  wa->fail = base::Error();
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->status, 200);
  EXPECT_EQ(wa->Calls().back(), "reset " + p.ID);
  EXPECT_EQ(fx->db->ListProfiles(ctx())->size(), 0u);
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + p.ID)->status, 200);  // archived: cleaned up again
  // An id that never existed differs from an archived one: the lookup itself fails, giving 404.
  EXPECT_EQ(Do("DELETE", "/api/profiles/nope")->status, 404);
  // Archived numbers neither send tests nor pair nor reconnect; log-out still runs.
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/test-send", "{\"number\":\"9876543210\"}")->body,
            Err("not_found", "profile not found"));
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/pair")->status, 404);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/reconnect")->status, 404);
  EXPECT_EQ(Do("POST", "/api/profiles/" + p.ID + "/whatsapp/logout")->status, 200);

  // A failure to count waiting items refuses the removal before anything changes.
  auto q = Number("Other", "919800000002");
  // Hiding the table makes the count fail while the number's own row stays readable, so the
  // removal gets as far as PendingCount.
  ASSERT_TRUE(fx->db->SQL().Exec("ALTER TABLE queue RENAME TO queue_moved", {}));
  // Earlier removals have already recorded calls, so the test compares the count before and after
  // instead of expecting none.
  size_t calls = wa->Calls().size();
  EXPECT_EQ(Do("DELETE", "/api/profiles/" + q.ID)->status, 500);
  EXPECT_EQ(wa->Calls().size(), calls);
  ASSERT_TRUE(fx->db->SQL().Exec("ALTER TABLE queue_moved RENAME TO queue", {}));
  EXPECT_EQ(fx->db->GetProfile(ctx(), q.ID)->State, "connected");
}

TEST_F(Endpoints, StatusShowsWhatTheAdapterKnowsBeyondTheStoredState) {
  auto ok = Number("Ok", "919800000001");
  auto lost = Number("Lost", "919800000002");
  auto replaced = Number("Other PC", "919800000003");
  // Gives this number a stored state other than connected, to show that a condition is added
  // beside the stored state and does not replace it.
  ASSERT_TRUE(fx->db->SetProfileState(ctx(), replaced.ID, "disconnected", "", "", Now()));
  {
    // The server handles requests on other threads, so the conditions are set under the lock. The
    // block releases it before the request is made.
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
  // Comparing the whole object also fails on an unexpected extra member. The stored state still
  // reads connected although the connection is lost.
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
  // The number without a condition must lack the member altogether, not carry it empty.
  EXPECT_FALSE(listed[0].contains("condition"));
  EXPECT_EQ(listed[1]["condition"], "connection_lost");
  EXPECT_EQ(listed[1]["note"], "connection lost, reconnecting");
  EXPECT_EQ(listed[1]["state"], "connected");
  EXPECT_EQ(listed[2]["condition"], "replaced");
}

TEST_F(Endpoints, StatusSummary) {
  auto empty = Do("GET", "/api/status");
  EXPECT_EQ(empty->status, 200);
  // With nothing stored, both collections are written empty and not as null, and test_mode is left
  // out.
  EXPECT_EQ(empty->body, "{\"profiles\":[],\"queue\":{},\"version\":\"2.0.0\"}\n");
  auto ctx = base::Context::Background();
  base::Time t = base::Now();
  auto old = fx->db->CreateProfile(ctx, "Old", t);
  ASSERT_TRUE(old);
  // The archived number must be missing from the summary at the end, which lists Shop alone.
  ASSERT_TRUE(fx->db->ArchiveProfile(ctx, old->ID, t));
  auto shop = fx->db->CreateProfile(ctx, "Shop", t);
  ASSERT_TRUE(shop);
  ASSERT_TRUE(fx->db->SetProfileState(ctx, shop->ID, "connected", "919800000001@s.whatsapp.net", "919800000001", t));
  for (int i = 0; i < 3; ++i) {
    store::NewItem item;
    item.ProfileID = shop->ID;
    item.Recipient = "91980000000" + std::to_string(i);
    // Distinct keys keep the three messages from being taken for repeats of one.
    item.IdemKey = "k" + std::to_string(i);
    item.CaptionRaw = "hello";
    item.Source = "bridge";
    ASSERT_TRUE(fx->db->Enqueue(ctx, t, item));
  }
  // Claims at one second after queueing, when the messages are due.
  auto claimed = fx->db->ClaimDue(ctx, shop->ID, t + std::chrono::seconds(1));
  // Two checks in one: the call succeeded, and it found a message to claim.
  ASSERT_TRUE(claimed && claimed->has_value());
  // One of the three messages is completed, so the summary must show two queued and one sent.
  ASSERT_TRUE(fx->db->Complete(ctx, (*claimed)->ID, "hello", "WAMID", t + std::chrono::seconds(1)));
  auto res = Do("GET", "/api/status");
  EXPECT_EQ(res->body, "{\"profiles\":[{\"id\":\"" + shop->ID +
                           "\",\"label\":\"Shop\",\"phone\":\"919800000001\",\"state\":\"connected\"}],"
                           "\"queue\":{\"queued\":2,\"sent\":1},\"version\":\"2.0.0\"}\n");
}

// A store that fails is a fault of the server, answered without its cause.
TEST_F(Endpoints, StoreFailuresAreServerFaults) {
  // The login is made while the store is open, so the request below carries a session that was
  // already granted.
  std::string token = Login();
  ASSERT_TRUE(fx->db->Close());
  auto status = client->Get("/api/status", Session(token));
  EXPECT_EQ(status->status, 500);
  EXPECT_EQ(status->body, "{\"code\":\"internal\",\"message\":\"internal error\",\"success\":false}\n");
}

}  // namespace
}  // namespace velqor::numbers
