#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/ulid.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "testing/storetest/storetest.h"

namespace velqor::store {
namespace queue_test {

using namespace std::chrono_literals;
using storetest::MustOpen;
using storetest::TempDir;

const base::Context bg = base::Context::Background();
const base::Time T0 = base::Time(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1)) + 9h;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    auto p = db->CreateProfile(bg, "Office", T0);
    ASSERT_TRUE(p);
    profile = p->ID;
    db->OnItemEvent(
        [this](const std::string& ev, const Item& it) { events.push_back(ev + " " + it.ID + " " + it.Status); });
  }

  NewItem Msg(const std::string& key, const std::string& company = "C1", const std::string& to = "919800000001") {
    NewItem n;
    n.ProfileID = profile;
    n.CompanyGUID = company;
    n.VoucherType = "Sales";
    n.VoucherGUID = "V-" + key;
    n.Recipient = to;
    n.IdemKey = key;
    n.FilePath = "/exports/" + key + ".pdf";
    n.CaptionRaw = "Invoice " + key;
    return n;
  }

  Item Add(const std::string& key, base::Time at = T0, const std::string& company = "C1") {
    auto r = db->Enqueue(bg, at, Msg(key, company));
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    EXPECT_FALSE(r->existed);
    return r->item;
  }

  // Puts a row straight into a status, as the worker or a receipt would have.
  void Force(const std::string& id, const std::string& status, const std::string& wa_id = "") {
    ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET status = ?, wa_message_id = ? WHERE id = ?", {status, wa_id, id}));
  }

  std::string StatusOf(const std::string& id) {
    auto it = db->GetItem(bg, id);
    return it ? it->Status : "(" + it.error().What() + ")";
  }

  int64_t Count(const std::string& sql, const base::sqlite::Args& args = {}) {
    auto r = db->SQL().QueryRow(sql, args);
    EXPECT_TRUE(r);
    return (*r)->Int(0);
  }

  // The roads a forced repeat comes by: the signed API, a drop file, the dashboard's
  // send again, or the three in turn.
  enum Road { API, Drop, Dashboard, Mixed };

  // Moves a row that is due now into status as the worker (or a receipt, or the
  // operator's cancel) would; what went out is counted in sent.
  void Become(const std::string& id, const std::string& status, base::Time t, int& sent) {
    if (status == "queued") return;
    if (status == "cancelled") {
      ASSERT_TRUE(db->Cancel(bg, id, t));
      return;
    }
    auto c = db->ClaimDue(bg, profile, t);
    ASSERT_TRUE(c && *c);
    ASSERT_EQ((*c)->ID, id);
    if (status == "scheduled") {
      ASSERT_TRUE(db->Fail(bg, id, "connection lost", false, t + 1min, t));
    } else if (status == "blocked") {
      ASSERT_TRUE(db->Block(bg, id, "WhatsApp is not linked for this profile", t));
    } else if (status == "failed_final") {
      ASSERT_TRUE(db->Fail(bg, id, "number is not on WhatsApp", true, t, t));
    } else if (status != "sending") {
      ASSERT_TRUE(db->Complete(bg, id, "sent", "wa-" + id, t));
      sent++;
      if (status != "sent") {
        ASSERT_TRUE(*db->ApplyReceipt(bg, "wa-" + id, status, t));
      }
    }
  }

  // The f-th forced repeat of key by road r, over the message whose first row is
  // first: the row it queued, if any.
  std::optional<Item> ForceBy(Road r, const std::string& key, const Item& first, base::Time t, int f) {
    if (r == API) {
      auto q = db->EnqueueSigned(bg, t, {Msg(key)}, "", {}, true);
      EXPECT_TRUE(q && *q) << (q ? "" : q.error().What());
      if (!q || !*q) return std::nullopt;
      const Enqueued& e = (**q)[0];
      return e.existed ? std::nullopt : std::optional<Item>(e.item);
    }
    if (r == Drop) {
      auto e = db->Enqueue(bg, t, Msg(key));
      EXPECT_TRUE(e && e->existed);
      if (!e) return std::nullopt;
      NewItem again = Msg(key);
      again.IdemKey = key + "|resend|" + std::to_string(f);
      again.ResendOf = e->item.ID;
      auto e2 = db->EnqueueResend(bg, t, again);
      EXPECT_TRUE(e2) << (e2 ? "" : e2.error().What());
      if (!e2 || e2->existed) return std::nullopt;
      return e2->item;
    }
    auto again = db->Resend(bg, first.ID, t);
    if (again) return *again;
    EXPECT_TRUE(again.error().Is(ErrInProgress)) << again.error().What();
    return std::nullopt;
  }

  // A message under key whose first row is put in status first, then forced again
  // forces times by road, each new row put in fate, then the number linked: how many
  // messages the recipient got. After each force at most one row of the key may
  // still go out.
  int SendForcedChain(const std::string& key, const std::string& first, const std::string& fate, int forces,
                      Road road) {
    EXPECT_TRUE(db->SQL().Exec("DELETE FROM queue"));
    base::Time t = T0;
    int sent = 0;
    Item o = Add(key, t);
    Become(o.ID, first, t, sent);
    for (int f = 0; f < forces; ++f) {
      t += 1min;
      std::optional<Item> made = ForceBy(road == Mixed ? static_cast<Road>(f % 3) : road, key, o, t, f);
      EXPECT_LE(Count("SELECT COUNT(*) FROM queue WHERE status IN ('queued', 'scheduled', 'sending', 'blocked')"), 1);
      if (made) {
        EXPECT_EQ(made->Status, "queued");
        EXPECT_EQ(made->IdemKey.rfind(key + "|resend|", 0), 0u);
        Become(made->ID, fate, t, sent);
      }
    }
    // The number is linked, and whatever is still being sent ends.
    t += 1min;
    if (first == "sending") {
      EXPECT_TRUE(db->Complete(bg, o.ID, "sent", "wa-" + o.ID, t));
      sent++;
    }
    for (const auto& [to, count] : storetest::SendAfterLink(*db, profile, t)) sent += count;
    return sent;
  }

  TempDir dir;
  std::shared_ptr<DB> db;
  std::string profile;
  std::vector<std::string> events;
};

TEST_F(QueueTest, EnqueueStoresTheRowAndKeepsKeysUnique) {
  NewItem n = Msg("k1");
  n.SourceRef = "file-1.json";
  n.Auto = true;
  auto r = db->Enqueue(bg, T0 + 1500us, n);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->existed);
  const Item& it = r->item;
  EXPECT_EQ(it.ID.size(), 26u);
  EXPECT_EQ(it.ProfileID, profile);
  EXPECT_EQ(it.CompanyGUID, "C1");
  EXPECT_EQ(it.VoucherGUID, "V-k1");
  EXPECT_EQ(it.Recipient, "919800000001");
  EXPECT_EQ(it.FilePath, "/exports/k1.pdf");
  EXPECT_EQ(it.CaptionRaw, "Invoice k1");
  EXPECT_EQ(it.Status, "queued");
  EXPECT_EQ(it.Source, "bridge");  // empty source
  EXPECT_EQ(it.SourceRef, "file-1.json");
  EXPECT_TRUE(it.Auto);
  EXPECT_EQ(it.Attempts, 0);
  EXPECT_EQ(it.ResendOf, "");
  EXPECT_EQ(it.CreatedAt, T0 + 1ms);
  EXPECT_EQ(it.UpdatedAt, T0 + 1ms);
  EXPECT_TRUE(base::IsZero(it.NextAttemptAt));
  EXPECT_TRUE(base::IsZero(it.SentAt));

  n.CaptionRaw = "changed";
  auto again = db->Enqueue(bg, T0 + 1s, n);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->item.ID, it.ID);
  EXPECT_EQ(again->item.CaptionRaw, "Invoice k1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 1);
  EXPECT_TRUE(events.empty());

  NewItem bad = Msg("k2");
  bad.ProfileID = "nobody";
  EXPECT_FALSE(db->Enqueue(bg, T0, bad));  // foreign key
}

// Callers racing on one key all hear success, and exactly one row is stored.
TEST_F(QueueTest, ConcurrentEnqueueOfOneKey) {
  for (int round = 0; round < 20; ++round) {
    std::string key = "race-" + std::to_string(round);
    std::vector<std::jthread> threads;
    threads.reserve(6);
    std::atomic<int> fresh{0}, failed{0};
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        auto r = db->Enqueue(bg, T0, Msg(key));
        if (!r)
          failed++;
        else if (!r->existed)
          fresh++;
      });
    }
    threads.clear();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM queue WHERE idem_key = ?", {key}), 1);
  }
}

// Queueing wakes the number's worker, which may send the row at once: the caller is
// answered with the row as it was queued, never with what the worker made of it.
TEST_F(QueueTest, EnqueueAnswersTheRowAsQueued) {
  // A worker that sends everything the moment it is woken.
  db->WatchChanges([this](const std::string&) {
    ASSERT_TRUE(
        db->SQL().Exec("UPDATE queue SET status = 'sent' WHERE profile_id = ? AND status = 'queued'", {profile}));
  });
  auto one = db->Enqueue(bg, T0, Msg("k1"));
  ASSERT_TRUE(one);
  auto signed_rows = db->EnqueueSigned(bg, T0, {Msg("k2"), Msg("k3")}, "n-1", T0 + 600s);
  ASSERT_TRUE(signed_rows && *signed_rows);
  Item held = Add("k4");
  Force(held.ID, "blocked");
  auto resent_held = db->Resend(bg, held.ID, T0 + 1s);
  ASSERT_TRUE(resent_held) << resent_held.error().What();
  Item failed = Add("k5");
  Force(failed.ID, "failed_final");
  auto resent = db->Resend(bg, failed.ID, T0 + 1s);
  ASSERT_TRUE(resent) << resent.error().What();
  std::vector<Item> answered = {one->item, (**signed_rows)[0].item, (**signed_rows)[1].item, *resent_held, *resent};
  for (const auto& it : answered) {
    EXPECT_EQ(it.Status, "queued") << it.IdemKey;
    EXPECT_EQ(StatusOf(it.ID), "sent") << it.IdemKey;  // the worker did run
  }
}

// A signed request's rows and its nonce are one commit: a replay stores nothing, a
// failing row undoes the nonce and the rows before it, a known key answers its row.
TEST_F(QueueTest, EnqueueSignedKeepsTheNonceWithTheRows) {
  Add("known");
  auto first = db->EnqueueSigned(bg, T0, {Msg("s1"), Msg("known"), Msg("s1")}, "n-1", T0 + 600s);
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_TRUE(first->has_value());
  const auto& rows = **first;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].existed);
  EXPECT_EQ(rows[0].item.Status, "queued");
  EXPECT_EQ(rows[0].item.IdemKey, "s1");
  EXPECT_TRUE(rows[1].existed);
  EXPECT_TRUE(rows[2].existed);  // the same key twice in one request: one row
  EXPECT_EQ(rows[2].item.ID, rows[0].item.ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_nonces WHERE nonce = 'n-1'"), 1);

  // The nonce again, through either door, before it expires.
  auto replay = db->EnqueueSigned(bg, T0 + 1s, {Msg("s2")}, "n-1", T0 + 601s);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 2);
  EXPECT_FALSE(*db->FirstNonceUse(bg, "n-1", T0 + 2s, T0 + 602s));
  EXPECT_TRUE(*db->FirstNonceUse(bg, "n-2", T0 + 2s, T0 + 602s));
  auto used = db->EnqueueSigned(bg, T0 + 3s, {Msg("s3")}, "n-2", T0 + 603s);
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->has_value());

  NewItem bad = Msg("s5");
  bad.ProfileID = "nobody";
  EXPECT_FALSE(db->EnqueueSigned(bg, T0 + 4s, {Msg("s4"), bad}, "n-3", T0 + 604s));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue WHERE idem_key = 's4'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_nonces WHERE nonce = 'n-3'"), 0);

  // After its expiry the nonce passes again; without one only the rows are stored.
  auto later = db->EnqueueSigned(bg, T0 + 700s, {Msg("s6")}, "n-1", T0 + 1300s);
  ASSERT_TRUE(later && later->has_value());
  auto bare = db->EnqueueSigned(bg, T0 + 701s, {Msg("s7")}, "", {});
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 4);
  EXPECT_TRUE(events.empty());
}

// Every move of the status machine that an operation allows or refuses, and the
// event it fires.
TEST_F(QueueTest, StatusMachine) {
  const std::vector<std::string> all = {"queued", "scheduled",    "sending", "sent",     "delivered",
                                        "read",   "failed_final", "blocked", "cancelled"};
  struct Op {
    std::string name;
    std::function<base::Error(const std::string& id)> run;
    // The status after the operation from each starting status ("" = unchanged),
    // the error expected and the event fired.
    std::function<std::tuple<std::string, base::Error, std::string>(const std::string& from)> want;
  };
  auto none = base::Error();
  std::vector<Op> ops = {
      {"claim",
       [&](const std::string&) {
         auto r = db->ClaimDue(bg, profile, T0 + 1h);
         return r ? base::Error() : r.error();
       },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "queued" || from == "scheduled") return {"sending", none, ""};
         return {"", none, ""};
       }},
      {"cancel", [&](const std::string& id) { return base::ErrOf(db->Cancel(bg, id, T0 + 1h)); },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "queued" || from == "scheduled" || from == "blocked") return {"cancelled", none, "cancelled"};
         return {"", ErrNotWaiting, ""};
       }},
      {"release",
       [&](const std::string&) {
         auto r = db->ReleaseBlocked(bg, profile, T0 + 1h);
         return r ? base::Error() : r.error();
       },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "blocked") return {"queued", none, ""};
         return {"", none, ""};
       }},
      {"reset",
       [&](const std::string&) {
         auto r = db->ResetSending(bg, T0 + 1h);
         return r ? base::Error() : r.error();
       },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "sending") return {"scheduled", none, ""};
         return {"", none, ""};
       }},
      {"delivered",
       [&](const std::string&) {
         auto r = db->ApplyReceipt(bg, "WA1", "delivered", T0 + 1h);
         return r ? base::Error() : r.error();
       },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "sent") return {"delivered", none, "delivered"};
         return {"", none, ""};
       }},
      {"read",
       [&](const std::string&) {
         auto r = db->ApplyReceipt(bg, "WA1", "read", T0 + 1h);
         return r ? base::Error() : r.error();
       },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "sent" || from == "delivered") return {"read", none, "read"};
         return {"", none, ""};
       }},
      {"delete", [&](const std::string& id) { return base::ErrOf(db->DeleteItem(bg, id)); },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (Terminal(from)) return {"(not found)", none, ""};
         return {"", ErrInProgress, ""};
       }},
      {"resend",
       [&](const std::string& id) {
         auto r = db->Resend(bg, id, T0 + 1h);
         return r ? base::Error() : r.error();
       },
       [&](const std::string& from) -> std::tuple<std::string, base::Error, std::string> {
         if (from == "blocked") return {"cancelled", none, "cancelled,resend"};
         if (Terminal(from)) return {"", none, "resend"};
         return {"", ErrInProgress, ""};
       }},
  };
  int n = 0;
  for (const auto& op : ops) {
    for (const auto& from : all) {
      SCOPED_TRACE(op.name + " from " + from);
      ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue"));
      Item it = Add("sm-" + std::to_string(n++));
      Force(it.ID, from, "WA1");
      events.clear();
      base::Error err = op.run(it.ID);
      auto [want_status, want_err, want_events] = op.want(from);
      if (want_err) {
        EXPECT_TRUE(err.Is(want_err)) << err.What();
      } else {
        EXPECT_FALSE(err) << err.What();
      }
      EXPECT_EQ(StatusOf(it.ID), want_status.empty() ? from : want_status);
      std::string got_events;
      for (const auto& e : events) {
        std::string word = e.substr(0, e.find(' '));
        got_events += (got_events.empty() ? "" : ",") + word;
      }
      EXPECT_EQ(got_events, want_events);
    }
  }

  // The worker's outcomes from sending, with their events and attempts rows.
  struct Outcome {
    std::string name;
    std::function<base::Status(const std::string&)> run;
    std::string status, event, attempt;
  } outcomes[] = {
      {"complete", [&](const std::string& id) { return db->Complete(bg, id, "Hello", "WA9", T0 + 2h); }, "sent", "sent",
       "sent|"},
      {"retry", [&](const std::string& id) { return db->Fail(bg, id, "timeout", false, T0 + 3h, T0 + 2h); },
       "scheduled", "retry", "retry|timeout"},
      {"final", [&](const std::string& id) { return db->Fail(bg, id, "bad file", true, base::Time{}, T0 + 2h); },
       "failed_final", "failed", "failed_final|bad file"},
      {"block", [&](const std::string& id) { return db->Block(bg, id, "not linked", T0 + 2h); }, "blocked", "blocked",
       "blocked|not linked"},
  };
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.name);
    Item it = Add("out-" + o.name);
    auto c = db->ClaimDue(bg, profile, T0 + 1h);
    ASSERT_TRUE(c && *c);
    ASSERT_EQ((*c)->ID, it.ID);
    EXPECT_EQ((*c)->Status, "sending");
    EXPECT_EQ((*c)->Attempts, 1);
    events.clear();
    ASSERT_TRUE(o.run(it.ID));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], o.event + " " + it.ID + " " + o.status);
    auto a = db->SQL().Query("SELECT outcome, error, finished_at FROM attempts WHERE queue_id = ?", {it.ID});
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ((*a)[0].Text(0) + "|" + (*a)[0].Text(1), o.attempt);
    EXPECT_EQ((*a)[0].Text(2), base::FormatDBTime(T0 + 2h));
    auto got = db->GetItem(bg, it.ID);
    EXPECT_EQ(got->Attempts, 1);
    if (o.name == "complete") {
      EXPECT_EQ(got->MessageText, "Hello");
      EXPECT_EQ(got->WAMessageID, "WA9");
      EXPECT_EQ(got->SentAt, T0 + 2h);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM company_last_sent WHERE profile_id = ? AND company_guid = 'C1' AND at = ?",
                      {profile, base::FormatDBTime(T0 + 2h)}),
                1);
    }
    if (o.name == "retry") {
      EXPECT_EQ(got->NextAttemptAt, T0 + 3h);
      EXPECT_EQ(got->LastError, "timeout");
    }
    ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue"));
  }
}

// The sent status, its attempts row and the company's last-send time go in together
// or not at all: a failure after the status update leaves the row as it was.
TEST_F(QueueTest, CompleteIsAllOrNothing) {
  Item it = Add("all-or-none");
  auto c = db->ClaimDue(bg, profile, T0 + 1h);
  ASSERT_TRUE(c && *c);
  ASSERT_TRUE(db->SQL().ExecScript(
      "CREATE TEMP TRIGGER no_history BEFORE INSERT ON attempts BEGIN SELECT RAISE(ABORT, 'history refused'); END;"));
  events.clear();
  auto st = db->Complete(bg, it.ID, "Hello", "WA9", T0 + 2h);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("history refused"), std::string::npos) << st.error().What();
  auto got = db->GetItem(bg, it.ID);
  EXPECT_EQ(got->Status, "sending");
  EXPECT_EQ(got->WAMessageID, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE queue_id = ?", {it.ID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company_last_sent WHERE at = ?", {base::FormatDBTime(T0 + 2h)}), 0);
  EXPECT_TRUE(events.empty());

  // Once the history can be written the same call records everything.
  ASSERT_TRUE(db->SQL().ExecScript("DROP TRIGGER no_history;"));
  ASSERT_TRUE(db->Complete(bg, it.ID, "Hello", "WA9", T0 + 2h));
  EXPECT_EQ(StatusOf(it.ID), "sent");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE queue_id = ? AND outcome = 'sent'", {it.ID}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM company_last_sent WHERE at = ?", {base::FormatDBTime(T0 + 2h)}), 1);
  EXPECT_EQ(events.size(), 1u);

  // An id that names no row changes nothing and is no error.
  EXPECT_TRUE(db->Complete(bg, "no-such-row", "x", "W", T0 + 3h));
}

TEST_F(QueueTest, ResendMakesANewRow) {
  Item old = Add("inv-7");
  Force(old.ID, "sent", "WA1");
  events.clear();
  auto r = db->Resend(bg, old.ID, T0 + 1h);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_NE(r->ID, old.ID);
  EXPECT_EQ(r->ResendOf, old.ID);
  EXPECT_EQ(r->Status, "queued");
  EXPECT_EQ(r->Recipient, old.Recipient);
  EXPECT_EQ(r->FilePath, old.FilePath);
  EXPECT_EQ(r->CaptionRaw, old.CaptionRaw);
  ASSERT_EQ(r->IdemKey.rfind("inv-7|resend|", 0), 0u);
  EXPECT_EQ(r->IdemKey.size(), std::string("inv-7|resend|").size() + 26);
  EXPECT_EQ(events, std::vector<std::string>{"resend " + r->ID + " queued"});
  EXPECT_EQ(StatusOf(old.ID), "sent");
  // Sent again a second time while the first copy still waits: that copy is the
  // message sent again, and nothing more is queued.
  auto twice = db->Resend(bg, old.ID, T0 + 2h);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrInProgress));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 2);
  // Once that copy is sent, the row can be sent again, as a resend of the copy.
  Force(r->ID, "sent", "WA2");
  auto third = db->Resend(bg, old.ID, T0 + 3h);
  ASSERT_TRUE(third) << third.error().What();
  EXPECT_EQ(third->ResendOf, r->ID);
  EXPECT_EQ(third->IdemKey.rfind(r->IdemKey + "|resend|", 0), 0u);

  EXPECT_TRUE(db->Resend(bg, "01NOSUCHROW00000000000000", T0).error().Is(ErrNotFound));
  EXPECT_TRUE(db->Cancel(bg, "01NOSUCHROW00000000000000", T0).error().Is(ErrNotFound));
  EXPECT_TRUE(db->DeleteItem(bg, "01NOSUCHROW00000000000000").error().Is(ErrNotFound));
}

// A held row and its resend must not both go out when the number connects.
TEST_F(QueueTest, ResendOfAHeldRowReplacesIt) {
  Item held = Add("held");
  Force(held.ID, "blocked");
  auto r = db->Resend(bg, held.ID, T0 + 1h);
  ASSERT_TRUE(r);
  auto old = db->GetItem(bg, held.ID);
  EXPECT_EQ(old->Status, "cancelled");
  EXPECT_EQ(old->LastError, "replaced by resend " + r->ID);
  EXPECT_EQ(*db->ReleaseBlocked(bg, profile, T0 + 2h), 0);
  auto c1 = db->ClaimDue(bg, profile, T0 + 2h);
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->ID, r->ID);
  auto c2 = db->ClaimDue(bg, profile, T0 + 2h);
  ASSERT_TRUE(c2);
  EXPECT_FALSE(*c2);
}

// The intakes' own resend rows (the drop folder's key): the original is looked at in
// the resend's transaction, so one released or still waiting is left to go out by
// itself, answers for the resend, and nothing is written.
TEST_F(QueueTest, EnqueueResendOnlyOfAFinishedOriginal) {
  Item held = Add("held");
  Force(held.ID, "blocked");
  NewItem again = Msg("held");
  again.IdemKey = "held|resend|own";
  again.ResendOf = held.ID;
  ASSERT_TRUE(db->ReleaseBlocked(bg, profile, T0 + 1h));  // linked before the resend came
  events.clear();
  const int64_t rows = Count("SELECT COUNT(*) FROM queue");
  for (const char* status : {"queued", "scheduled", "sending"}) {
    Force(held.ID, status);
    auto r = db->EnqueueResend(bg, T0 + 1h, again);
    ASSERT_TRUE(r) << status << ": " << r.error().What();
    EXPECT_TRUE(r->existed) << status;
    EXPECT_EQ(r->item.ID, held.ID) << status;
    EXPECT_EQ(r->item.Status, status);
  }
  again.ResendOf = "01NOSUCHROW00000000000000";
  EXPECT_TRUE(db->EnqueueResend(bg, T0 + 1h, again).error().Is(ErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), rows);
  EXPECT_TRUE(events.empty());

  // Held: replaced, with the resend's own key kept.
  Force(held.ID, "blocked");
  again.ResendOf = held.ID;
  auto r = db->EnqueueResend(bg, T0 + 2h, again);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->existed);
  EXPECT_EQ(r->item.IdemKey, "held|resend|own");
  EXPECT_EQ(r->item.Status, "queued");
  EXPECT_EQ(r->item.ResendOf, held.ID);
  EXPECT_EQ(StatusOf(held.ID), "cancelled");
  EXPECT_EQ(events,
            (std::vector<std::string>{"cancelled " + held.ID + " cancelled", "resend " + r->item.ID + " queued"}));
}

// A key and its resends are one message. Whatever became of its first row, a run of
// forced repeats (through the API's signed queueing, a drop file's own resend row,
// the dashboard's "send again" on the first row as it is listed, or each in turn),
// each followed by what the number's worker makes of the new row, then the number
// linked: the recipient gets one message for every send the user meant, never one
// beside another. A force after a message went out is one more; a force over a
// message still waiting is that message; a force over a held one replaces it.
TEST_F(QueueTest, ForcedRepeatsOfAKeyAreOneMessage) {
  const std::vector<std::string> firsts = {"queued",    "scheduled", "sending",      "blocked",  "sent",
                                           "delivered", "read",      "failed_final", "cancelled"};
  // What the worker makes of each new row before the next force: nothing yet, held
  // (the number is not linked), or sent.
  const std::vector<std::string> fates = {"queued", "blocked", "sent"};
  auto went_out = [](const std::string& s) { return s == "sent" || s == "delivered" || s == "read"; };
  auto on_its_way = [](const std::string& s) { return s == "queued" || s == "scheduled" || s == "sending"; };
  int n = 0;
  for (const auto& first : firsts) {
    for (const auto& fate : fates) {
      for (int forces = 1; forces <= 3; ++forces) {
        for (Road road : {API, Drop, Dashboard, Mixed}) {
          std::string trace = first;
          trace += ", new rows " + fate;
          trace += ", " + std::to_string(forces) + " forces, road " + std::to_string(road);
          SCOPED_TRACE(trace);
          const int sent = SendForcedChain("chain-" + std::to_string(n++), first, fate, forces, road);
          int want = on_its_way(first) ? 1 : (went_out(first) ? 1 : 0) + (fate == "sent" ? forces : 1);
          EXPECT_EQ(sent, want);
        }
      }
    }
  }
}

// A plain repeat answers with the row that stands for the key now, not the first
// one; so does a repeat after the first row was deleted, which queues nothing anew
// while a copy of it is still held.
TEST_F(QueueTest, ARepeatIsAnsweredWithTheNewestRowOfItsKey) {
  Item o = Add("inv-9");
  Force(o.ID, "blocked");
  auto r1 = db->Resend(bg, o.ID, T0 + 1min);
  ASSERT_TRUE(r1);
  Force(r1->ID, "blocked");
  auto again = db->Enqueue(bg, T0 + 2min, Msg("inv-9"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->item.ID, r1->ID);
  EXPECT_EQ(again->item.Status, "blocked");
  auto signed_again = db->EnqueueSigned(bg, T0 + 2min, {Msg("inv-9")}, "n-9", T0 + 10min);
  ASSERT_TRUE(signed_again && *signed_again);
  EXPECT_EQ((**signed_again)[0].item.ID, r1->ID);

  // The replaced first row removed from the list: the key still has its held copy.
  ASSERT_TRUE(db->DeleteItem(bg, o.ID));
  again = db->Enqueue(bg, T0 + 3min, Msg("inv-9"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->item.ID, r1->ID);
  // Forced, the copy is replaced; sent again from the dashboard, the new copy waits.
  auto forced = db->EnqueueSigned(bg, T0 + 4min, {Msg("inv-9")}, "", {}, true);
  ASSERT_TRUE(forced && *forced);
  const Item r2 = (**forced)[0].item;
  EXPECT_FALSE((**forced)[0].existed);
  EXPECT_EQ(r2.ResendOf, r1->ID);
  EXPECT_EQ(StatusOf(r1->ID), "cancelled");
  EXPECT_TRUE(db->Resend(bg, r1->ID, T0 + 5min).error().Is(ErrInProgress));
  EXPECT_EQ(storetest::SendAfterLink(*db, profile, T0 + 6min), (std::map<std::string, int>{{"919800000001", 1}}));
}

// Forced repeats of one key at the same moment, from several roads: each round
// queues one copy, however the calls fall.
TEST_F(QueueTest, ForcedRepeatsAtOnceQueueOneCopy) {
  for (const char* first : {"sent", "blocked", "failed_final"}) {
    SCOPED_TRACE(first);
    const std::string key = std::string("race-") + first;
    Item o = Add(key);
    Force(o.ID, first, "WA-" + key);
    for (int round = 0; round < 10; ++round) {
      std::atomic<int> made{0};
      std::vector<std::jthread> threads;
      threads.reserve(6);
      for (int w = 0; w < 6; ++w) {
        threads.emplace_back([&, w] {
          const base::Time at = T0 + std::chrono::minutes(round);
          if (w % 3 == 0) {
            auto q = db->EnqueueSigned(bg, at, {Msg(key)}, "", {}, true);
            ASSERT_TRUE(q && *q);
            if (!(**q)[0].existed) made++;
          } else if (w % 3 == 1) {
            NewItem again = Msg(key);
            again.IdemKey = key + "|resend|" + std::to_string(round) + "-" + std::to_string(w);
            again.ResendOf = o.ID;
            auto e = db->EnqueueResend(bg, at, again);
            ASSERT_TRUE(e) << e.error().What();
            if (!e->existed) made++;
          } else {
            auto r = db->Resend(bg, o.ID, at);
            if (r) {
              made++;
            } else {
              ASSERT_TRUE(r.error().Is(ErrInProgress)) << r.error().What();
            }
          }
        });
      }
      threads.clear();
      EXPECT_EQ(made.load(), 1) << "round " << round;
      // The copy goes out before the next round.
      auto sent = storetest::SendAfterLink(*db, profile, T0 + std::chrono::minutes(round));
      EXPECT_EQ(sent, (std::map<std::string, int>{{"919800000001", 1}})) << "round " << round;
    }
    ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue"));
  }
}

TEST_F(QueueTest, ClaimOrderInterleavesCompanies) {
  // C1 was served an hour ago; C2 never. C2's newer row goes first, then C3 (served
  // long ago), then C1's rows in creation order.
  ASSERT_TRUE(db->SQL().Exec("INSERT INTO company_last_sent VALUES (?, 'C1', ?), (?, 'C3', ?)",
                             {profile, base::FormatDBTime(T0 - 1h), profile, base::FormatDBTime(T0 - 48h)}));
  Item a = Add("a", T0, "C1");
  Item b = Add("b", T0 + 1s, "C1");
  Item c = Add("c", T0 + 2s, "C2");
  Item d = Add("d", T0 + 3s, "C3");
  Item later = Add("later", T0, "C2");
  ASSERT_TRUE(db->Fail(bg, later.ID, "x", false, T0 + 1h, T0));  // scheduled, not yet due
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    auto r = db->ClaimDue(bg, profile, T0 + 10s);
    ASSERT_TRUE(r);
    if (!*r) break;
    order.push_back((*r)->IdemKey);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "a", "b"}));

  // A completed send moves its company to the back.
  ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue WHERE idem_key <> 'later'"));
  Item e = Add("e", T0 + 4s, "C1");
  auto due = db->ClaimDue(bg, profile, T0 + 2h);  // 'later' (C2) is now due; C2 never sent -> first
  ASSERT_TRUE(due && *due);
  EXPECT_EQ((*due)->ID, later.ID);
  ASSERT_TRUE(db->Complete(bg, later.ID, "t", "W", T0 + 2h));
  Item f = Add("f", T0 + 5s, "C2");
  due = db->ClaimDue(bg, profile, T0 + 2h);
  ASSERT_TRUE(due && *due);
  EXPECT_EQ((*due)->ID, e.ID);  // C1 last sent T0-1h, C2 just now
  (void)f;
}

// The next due row comes from the waiting-rows index, company by company; it must be
// the row that sorting every due row in the fairness order would pick. A few hundred
// random rows of two numbers, with ties in creation time, automatic and operator rows,
// retries not yet due and rows in every other status, checked at several times.
TEST_F(QueueTest, NextDueRowIsTheFirstInTheFullOrder) {
  auto other = db->CreateProfile(bg, "Shop", T0);
  ASSERT_TRUE(other);
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* statuses[] = {"queued", "queued", "scheduled", "sending", "sent", "blocked", "cancelled"};
  const char* companies[] = {"", "C1", "C2", "C3", "c1", "C10"};
  auto tx = db->SQL().Begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 400; ++i) {
    std::string status = statuses[pick(7)];
    std::string next = status == "scheduled" && pick(2) ? base::FormatDBTime(T0 + std::chrono::minutes(pick(60))) : "";
    ASSERT_TRUE(
        tx->Exec("INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, status, "
                 "auto, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, 'Sales', '919800000001', "
                 "?, ?, ?, ?, ?, ?)",
                 {base::NewULID(), pick(4) ? profile : other->ID, std::string(companies[pick(6)]),
                  "k" + std::to_string(i), status, static_cast<int64_t>(pick(2)), next,
                  base::FormatDBTime(T0 + std::chrono::seconds(pick(20))), base::FormatDBTime(T0)}));
  }
  ASSERT_TRUE(tx->Exec("INSERT INTO company_last_sent VALUES (?, 'C2', ?), (?, 'C3', ?), (?, '', ?), (?, 'C1', ?)",
                       {profile, base::FormatDBTime(T0 - 1h), profile, base::FormatDBTime(T0 - 2h), profile,
                        base::FormatDBTime(T0 - 3h), other->ID, base::FormatDBTime(T0 - 9h)}));
  ASSERT_TRUE(tx->Commit());

  auto full = [&](const std::string& number, base::Time now, bool operator_only) -> std::string {
    auto r = db->SQL().QueryRow(
        std::string("SELECT id FROM queue WHERE profile_id = ? AND status IN ('queued', 'scheduled') "
                    "AND (next_attempt_at = '' OR next_attempt_at <= ?) ") +
            (operator_only ? "AND auto = 0 " : "") +
            "ORDER BY COALESCE((SELECT c.at FROM company_last_sent c WHERE c.profile_id = queue.profile_id "
            "AND c.company_guid = queue.company_guid), ''), created_at, id LIMIT 1",
        {number, base::FormatDBTime(now)});
    return r && *r ? (*r)->Text(0) : std::string(r ? "(none)" : r.error().What());
  };
  auto indexed = [&](const std::string& number, base::Time now, bool operator_only) -> std::string {
    auto r = nextDueItem(db->SQL(), number, now, operator_only);
    return r && *r ? (*r)->ID : std::string(r ? "(none)" : r.error().What());
  };
  int claimed = 0;
  for (int round = 0; round < 40; ++round) {
    base::Time now = T0 + std::chrono::minutes(round * 2);
    for (const auto& number : {profile, other->ID}) {
      for (bool op : {false, true}) {
        std::string want = full(number, now, op);
        ASSERT_EQ(indexed(number, now, op), want) << "round " << round << " operator only " << op;
        // Taking the row out of the queue, as a send does, moves on to the next one.
        if (!op && want != "(none)") {
          ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET status = 'sent' WHERE id = ?", {want}));
          ++claimed;
        }
      }
    }
  }
  EXPECT_GT(claimed, 40);

  // Each step is a look-up in the waiting-rows index: no scan of the queue, no sort.
  for (const std::string& sql :
       {std::string(kFirstWaitingCompanySQL), std::string(kNextWaitingCompanySQL), kFirstDueInCompanySQL}) {
    base::sqlite::Args args = {profile};
    if (sql == kNextWaitingCompanySQL) args.emplace_back(std::string("C1"));
    if (sql == kFirstDueInCompanySQL) args = {profile, std::string("C1"), int64_t{0}, base::FormatDBTime(T0)};
    auto plan = db->SQL().Query("EXPLAIN QUERY PLAN " + sql, args);
    ASSERT_TRUE(plan) << plan.error().What();
    std::string text;
    for (const auto& row : *plan) text += row.Text(3) + "\n";
    EXPECT_NE(text.find("USING INDEX ix_queue_waiting"), std::string::npos) << sql << "\n" << text;
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << text;
  }
}

// Every statement on the paths that run per message, receipt, request or poll, as the
// store runs them, and its query plan: a plain scan of the queue, or a scan of one of
// its indexes, would cost more with every row the history holds. The one scan let
// through walks the ids newest first and stops at the statement's LIMIT (the list
// without filters, and the bounded part of a search).
TEST_F(QueueTest, HotPathsReadTheQueueThroughItsIndexes) {
  auto other = db->CreateProfile(bg, "Shop", T0);
  ASSERT_TRUE(other);
  for (int i = 0; i < 20; ++i) Add("h" + std::to_string(i), T0 + std::chrono::seconds(i), i % 2 ? "C1" : "C2");
  base::Mutex mu;
  std::set<std::string> seen;
  db->SQL().Trace([&](const std::string& sql) {
    base::MutexLock g(mu);
    seen.insert(sql);
  });

  // Per message: queued (plain and signed), claimed, given its id, sent or failed.
  NewItem signed_row = Msg("signed-1");
  auto s = db->EnqueueSigned(bg, T0, {signed_row}, "nonce-1", T0 + 10min);
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(db->FirstNonceUse(bg, "nonce-2", T0, T0 + 10min));
  for (int i = 0; i < 3; ++i) {
    auto c = db->ClaimDue(bg, profile, T0 + 1h, [i] { return "WA-" + std::to_string(i); });
    ASSERT_TRUE(c && *c);
    if (i == 2) {
      ASSERT_TRUE(db->Fail(bg, (*c)->ID, "no route", false, T0 + 2h, T0 + 1h));
      continue;
    }
    ASSERT_TRUE(db->Complete(bg, (*c)->ID, "text", (*c)->WAMessageID, T0 + 1h));
  }
  // Per receipt.
  ASSERT_TRUE(db->ApplyReceipt(bg, "WA-0", EventDelivered, T0 + 2h));
  ASSERT_TRUE(db->ApplyReceipt(bg, "WA-0", EventRead, T0 + 2h));
  ASSERT_TRUE(db->ApplyReceipt(bg, "WA-unknown", EventDelivered, T0 + 2h));
  // Per poll: the list with each filter, a search, the counts.
  std::string searched_to;
  for (const std::string& status : {std::string(), std::string(StatusSent), std::string(StatusQueued)}) {
    for (const std::string& number : {std::string(), profile}) {
      for (const std::string& q : {std::string(), std::string("9800")}) {
        for (const std::string& before : {std::string(), std::string("ZZZZ")}) {
          ASSERT_TRUE(db->ListItems(bg, status, number, q, before, 50, &searched_to));
        }
      }
    }
  }
  ASSERT_TRUE(db->MessageCounts(bg, T0 + 3h, Zone::UTC));
  ASSERT_TRUE(db->MessageCounts(bg, T0 + 3h, Zone::Local));
  ASSERT_TRUE(db->Stats(bg));
  ASSERT_TRUE(db->StatsByProfile(bg));
  ASSERT_TRUE(db->PendingCount(bg, profile));
  ASSERT_TRUE(db->ListProfiles(bg));
  // Per repeated or forced request: a key's rows, through each road.
  Item first = Add("chain-1", T0 + 1h);
  Force(first.ID, "sent", "WA-c1");
  auto forced = db->EnqueueSigned(bg, T0 + 2h, {Msg("chain-1")}, "nonce-3", T0 + 10min, true);
  ASSERT_TRUE(forced && *forced && !(**forced)[0].existed);
  Force((**forced)[0].item.ID, "blocked");
  ASSERT_TRUE(db->Resend(bg, first.ID, T0 + 2h));
  NewItem again = Msg("chain-1");
  again.IdemKey = "chain-1|resend|own";
  again.ResendOf = first.ID;
  ASSERT_TRUE(db->EnqueueResend(bg, T0 + 2h, again));
  ASSERT_TRUE(db->Enqueue(bg, T0 + 2h, Msg("chain-1")));
  db->SQL().Trace({});

  int checked = 0;
  for (const auto& sql : seen) {
    if (sql.find("queue") == std::string::npos || sql.rfind("PRAGMA", 0) == 0) continue;
    auto plan = db->SQL().Query("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(plan) << sql << ": " << plan.error().What();
    ++checked;
    std::string text;
    for (const auto& row : *plan) text += row.Text(3) + "\n";
    // A receipt's row is found by its message id, the month's sends by their time
    // (a search by status alone would still read every sent row).
    if (sql.find("WHERE wa_message_id =") != std::string::npos) {
      EXPECT_NE(text.find("ix_queue_wa_message_id"), std::string::npos) << sql << "\n" << text;
    }
    if (sql.find("sent_at >=") != std::string::npos) {
      EXPECT_NE(text.find("ix_queue_sent_at"), std::string::npos) << sql << "\n" << text;
    }
    if (sql.find("resend_of IS NOT NULL AND idem_key >=") != std::string::npos) {
      EXPECT_NE(text.find("ix_queue_resend_key"), std::string::npos) << sql << "\n" << text;
    }
    for (const auto& row : *plan) {
      std::string step = row.Text(3);
      if (step != "SCAN queue" && step.rfind("SCAN queue ", 0) != 0) continue;
      bool by_id = step.find("INDEX sqlite_autoindex_queue_1") != std::string::npos &&
                   sql.find("ORDER BY id DESC LIMIT") != std::string::npos;
      EXPECT_TRUE(by_id) << sql << "\n" << step;
    }
  }
  EXPECT_GT(checked, 20);
}

// SQLite follows each foreign key on its own for every row written or deleted: a
// delete of a queue row looks for the attempts that point to it, an insert of an
// attempt for its queue row. Each such look-up, for every foreign key of the schema,
// is a search through an index, not a scan of the table, and so are the statements
// that stage, undo and clean up a campaign's rows (they delete many rows at once).
TEST_F(QueueTest, ForeignKeysAndStagedRowsAreFollowedThroughIndexes) {
  auto plan_of = [&](const std::string& sql, const base::sqlite::Args& args = {}) {
    auto plan = db->SQL().Query("EXPLAIN QUERY PLAN " + sql, args);
    EXPECT_TRUE(plan) << sql << ": " << (plan ? "" : plan.error().What());
    std::string text;
    for (const auto& row : plan ? *plan : std::vector<base::sqlite::Row>{}) text += row.Text(3) + "\n";
    return text;
  };
  auto searched = [](const std::string& text, const std::string& table) {
    return text.rfind("SEARCH " + table + " USING ", 0) == 0 && text.find("SCAN") == std::string::npos;
  };
  auto tables = db->SQL().Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(tables);
  auto lookup = [](const std::string& table, const std::string& column) {
    std::string q = "SELECT 1 FROM \"";
    q.append(table).append("\" WHERE \"").append(column).append("\" = ?");
    return q;
  };
  std::set<std::string> keys;
  for (const auto& t : *tables) {
    auto fks = db->SQL().Query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)", {t.Text(0)});
    ASSERT_TRUE(fks);
    for (const auto& fk : *fks) {
      const std::string child = t.Text(0), from = fk.Text(1), parent = fk.Text(0);
      const std::string to = fk.IsNull(2) ? "rowid" : fk.Text(2);
      keys.insert(std::string(child).append(".").append(from));
      // A delete or change of the parent row looks for its children ...
      std::string down = plan_of(lookup(child, from), {std::string("x")});
      EXPECT_TRUE(searched(down, child)) << child << "." << from << " -> " << parent << "\n" << down;
      // ... and a new or changed child row for its parent.
      std::string up = plan_of(lookup(parent, to), {std::string("x")});
      EXPECT_TRUE(searched(up, parent)) << child << "." << from << " -> " << parent << "\n" << up;
    }
  }
  EXPECT_TRUE(keys.count("attempts.queue_id"));
  EXPECT_TRUE(keys.count("queue.profile_id"));
  EXPECT_GE(keys.size(), 4u);

  // A campaign start that stages its rows and commits, one whose last batch fails and
  // undoes them, one stopped after its first batch, and the clean-up after a reopening.
  auto items = [&](const std::string& prefix, size_t n) {
    std::vector<NewItem> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(Msg(prefix + std::to_string(i), "C1", "91980000" + std::to_string(1000 + i)));
    }
    return out;
  };
  for (int i = 0; i < 20; ++i) Add("h" + std::to_string(i));
  base::Mutex mu;
  std::set<std::string> seen;
  db->SQL().Trace([&](const std::string& sql) {
    base::MutexLock g(mu);
    seen.insert(sql);
  });
  Campaign c;
  c.ID = "01CAMPAIGNPLAN000000000001";
  c.ProfileID = profile;
  ASSERT_TRUE(db->StartCampaign(bg, items("a|", kCampaignBatch + 5), T0, c));
  auto clash = items("b|", kCampaignBatch + 5);
  clash.back().IdemKey = "a|0";
  c.ID = "01CAMPAIGNPLAN000000000002";
  ASSERT_FALSE(db->StartCampaign(bg, clash, T0, c));
  {
    auto [ctx, cancel] = base::WithCancel(bg);
    std::atomic<int> inserts = 0;
    db->SQL().Trace([&, cancel = cancel](const std::string& sql) {
      if (sql.rfind("INSERT INTO queue", 0) == 0 && inserts++ == 0) cancel();
      base::MutexLock g(mu);
      seen.insert(sql);
    });
    c.ID = "01CAMPAIGNPLAN000000000003";
    ASSERT_FALSE(db->StartCampaign(ctx, items("c|", kCampaignBatch + 5), T0, c));
  }
  db->SQL().Trace({});
  ASSERT_TRUE(db->Close());
  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  db->SQL().Trace([&](const std::string& sql) {
    base::MutexLock g(mu);
    seen.insert(sql);
  });
  auto removed = db->DropAbandonedStaged(bg);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, static_cast<int64_t>(kCampaignBatch));
  db->SQL().Trace({});
  // The opening's look for what starts cut short left, with its parameters.
  std::string opening = plan_of(kAbandonedStagedSQL, {profile, std::string(kStagedAt)});
  EXPECT_TRUE(searched(opening, "queue")) << opening;
  int checked = 0;
  for (const auto& sql : seen) {
    if (sql.find("queue") == std::string::npos || sql.rfind("PRAGMA", 0) == 0) continue;
    if (sql.rfind("INSERT", 0) == 0 || sql.rfind("BEGIN", 0) == 0 || sql.rfind("COMMIT", 0) == 0) continue;
    std::string text = plan_of(sql);
    ++checked;
    EXPECT_EQ(text.find("SCAN queue"), std::string::npos) << sql << "\n" << text;
    EXPECT_EQ(text.find("SCAN attempts"), std::string::npos) << sql << "\n" << text;
  }
  EXPECT_GE(checked, 4);
}

TEST_F(QueueTest, ASearchLooksAtABoundedNumberOfRowsAndGoesOnFromThere) {
  // The oldest five rows are the only ones to the searched number, behind a history
  // longer than one search looks at.
  const int64_t rows = DB::kSearchScan + 20;
  ASSERT_TRUE(db->SQL().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO queue (id, profile_id, voucher_type, recipient, idem_key, status, created_at, updated_at) "
      "SELECT printf('Q%08d', i), ?, 'Sales', CASE WHEN i <= 5 THEN '917700000000' ELSE '919800000001' END, "
      "printf('bulk%d', i), 'sent', 't', 't' FROM n",
      {rows, profile}));
  std::string searched_to = "stale";
  auto first = db->ListItems(bg, "", "", "7700", "", 50, &searched_to);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  std::string edge = std::to_string(rows - DB::kSearchScan + 1);
  edge = "Q" + std::string(8 - std::min<size_t>(8, edge.size()), '0') + edge;
  EXPECT_EQ(searched_to, edge);
  auto next = db->ListItems(bg, "", "", "7700", searched_to, 50, &searched_to);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 5u);
  EXPECT_EQ(next->front().ID, "Q00000005");
  EXPECT_EQ(searched_to, "");  // nothing older was left unread
  // A full page is no cut, and filters other than the search read no more than a page.
  auto page = db->ListItems(bg, StatusSent, profile, "9800", "", 50, &searched_to);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 50u);
  EXPECT_EQ(searched_to, "");
}

TEST_F(QueueTest, ResetSendingKeepsAttempts) {
  Item it = Add("r1");
  ASSERT_TRUE(db->Fail(bg, it.ID, "x", false, T0 + 1h, T0));
  auto c = db->ClaimDue(bg, profile, T0 + 2h);
  ASSERT_TRUE(c && *c);
  auto n = db->ResetSending(bg, T0 + 3h);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto got = db->GetItem(bg, it.ID);
  EXPECT_EQ(got->Status, "scheduled");
  EXPECT_TRUE(base::IsZero(got->NextAttemptAt));
  EXPECT_EQ(got->Attempts, 1);
  auto again = db->ClaimDue(bg, profile, T0 + 3h);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Attempts, 2);
}

TEST_F(QueueTest, Receipts) {
  Item it = Add("rc");
  Force(it.ID, "sent", "WA-R");
  auto bad = db->ApplyReceipt(bg, "WA-R", "played", T0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "receipt status must be delivered or read");

  events.clear();
  auto r = db->ApplyReceipt(bg, "WA-R", "read", T0 + 1h);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto got = db->GetItem(bg, it.ID);
  EXPECT_EQ(got->Status, "read");
  EXPECT_EQ(got->ReadAt, T0 + 1h);
  EXPECT_TRUE(base::IsZero(got->DeliveredAt));
  r = db->ApplyReceipt(bg, "WA-R", "delivered", T0 + 2h);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(events, std::vector<std::string>{"read " + it.ID + " read"});
  EXPECT_FALSE(*db->ApplyReceipt(bg, "unknown", "delivered", T0));
}

TEST_F(QueueTest, SetMessageIDKeepsTheFirstId) {
  Item it = Add("mid");
  auto st = db->SetMessageID(bg, it.ID, "WA-1", T0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotSending));  // queued: not claimed yet
  ASSERT_TRUE(*db->ClaimDue(bg, profile, T0));
  ASSERT_TRUE(db->SetMessageID(bg, it.ID, "WA-1", T0 + 1s));
  ASSERT_TRUE(db->SetMessageID(bg, it.ID, "WA-1", T0 + 2s));  // the same id again is harmless
  st = db->SetMessageID(bg, it.ID, "WA-2", T0 + 3s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrHasMessageID));
  EXPECT_EQ(db->GetItem(bg, it.ID)->WAMessageID, "WA-1");
  EXPECT_EQ(db->GetItem(bg, it.ID)->Status, "sending");
  st = db->SetMessageID(bg, "01NOSUCHROW", "WA-3", T0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));
  // A retry after a failed attempt is claimed with its id.
  ASSERT_TRUE(db->Fail(bg, it.ID, "timeout", false, T0, T0 + 4s));
  auto again = db->ClaimDue(bg, profile, T0 + 5s);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->WAMessageID, "WA-1");
}

// The id goes in with the claim, one write for both; a row that has one keeps it, and
// an attempt that ends before sending takes off only the id it gave.
TEST_F(QueueTest, TheClaimGivesTheMessageIdAndAnUnsentOneIsTakenOff) {
  Item it = Add("cid");
  int asked = 0;
  auto gen = [&] { return "WA-" + std::to_string(++asked); };
  auto c = db->ClaimDue(bg, profile, T0, gen);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->WAMessageID, "WA-1");
  EXPECT_EQ(db->GetItem(bg, it.ID)->WAMessageID, "WA-1");
  struct Case {
    const char* name;
    std::function<base::Status(const std::string& unsent)> end;
    std::string unsent;  // what the attempt says it gave
    std::string want;    // the id left on the row
  };
  const Case cases[] = {
      {"retry, nothing sent", [&](const std::string& u) { return db->Fail(bg, it.ID, "x", false, T0, T0, u); }, "WA-1",
       ""},
      {"retry after a send", [&](const std::string& u) { return db->Fail(bg, it.ID, "x", false, T0, T0, u); }, "",
       "WA-1"},
      {"held, nothing sent", [&](const std::string& u) { return db->Block(bg, it.ID, "x", T0, u); }, "WA-1", ""},
      {"an id of an earlier attempt", [&](const std::string& u) { return db->Fail(bg, it.ID, "x", true, {}, T0, u); },
       "WA-9", "WA-1"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Force(it.ID, "sending", "WA-1");
    ASSERT_TRUE(cs.end(cs.unsent));
    EXPECT_EQ(db->GetItem(bg, it.ID)->WAMessageID, cs.want);
    EXPECT_GT(Count("SELECT COUNT(*) FROM attempts WHERE queue_id = ?", {it.ID}), 0);
  }
  // A row with an id keeps it through the next claim; the generator is not asked.
  Force(it.ID, "scheduled", "WA-1");
  asked = 0;
  ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET next_attempt_at = '' WHERE id = ?", {it.ID}));
  auto again = db->ClaimDue(bg, profile, T0 + 1s, gen);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->WAMessageID, "WA-1");
  EXPECT_EQ(asked, 0);
}

// A row cancelled after the claim chose it (here while its message id is made) stays
// cancelled and is not sent; the claim takes the next waiting row instead.
TEST_F(QueueTest, ARowCancelledWhileBeingClaimedIsNotClaimed) {
  Item first = Add("cancel-first");
  Item second = Add("cancel-second", T0 + 1s);
  int asked = 0;
  auto cancelFirst = [&] {
    if (++asked == 1) {
      EXPECT_TRUE(db->Cancel(bg, first.ID, T0 + 2s));
    }
    return "WA-" + std::to_string(asked);
  };
  auto c = db->ClaimDue(bg, profile, T0 + 2s, cancelFirst);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->ID, second.ID);
  EXPECT_EQ(db->GetItem(bg, first.ID)->Status, StatusCancelled);
  EXPECT_EQ(db->GetItem(bg, second.ID)->Status, StatusSending);
  // With nothing left to take, the claim finds nothing.
  asked = 0;
  Item last = Add("cancel-last", T0 + 3s);
  auto none = db->ClaimDue(bg, profile, T0 + 4s, [&] {
    EXPECT_TRUE(db->Cancel(bg, last.ID, T0 + 4s));
    return std::string("WA-x");
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(db->GetItem(bg, last.ID)->Status, StatusCancelled);
}

// What Complete writes besides the row shares its commit; when that part fails it is
// undone alone, the row is still sent, and the caller learns why.
TEST_F(QueueTest, CompleteTakesMoreWritesIntoItsCommit) {
  ASSERT_TRUE(db->SQL().ExecScript("CREATE TABLE extra (n INTEGER);"));
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Item it = Add(fail ? "more-fails" : "more");
    ASSERT_TRUE(*db->ClaimDue(bg, profile, T0));
    base::Status more_st;
    auto st = db->Complete(
        bg, it.ID, "Hi", "WA-M", T0 + 1s,
        [&]() -> base::Status {
          if (auto r = db->SQL().Exec("INSERT INTO extra (n) VALUES (1)"); !r) return base::Fail(r.error());
          if (fail) return base::Fail(base::Error("limits refused"));
          return base::Ok();
        },
        &more_st);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(StatusOf(it.ID), "sent");
    EXPECT_EQ(bool(more_st), !fail);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM extra"), 1);  // the failing run's insert is undone
  }
}

// Receipts that come back while the row is still being sent, or waits for a retry
// after an attempt that did reach the phone, are applied once the row is sent.
TEST_F(QueueTest, ReceiptsBeforeTheSendReturns) {
  struct Case {
    std::string name;
    std::vector<std::string> receipts;
    bool retry;               // the receipts come while the row waits for its next attempt
    std::string complete_id;  // the id Complete is given
    std::string status, events;
  } cases[] = {
      {"none", {}, false, "WA-P", "sent", "sent"},
      {"delivered", {"delivered"}, false, "WA-P", "delivered", "sent,delivered"},
      {"read", {"read"}, false, "WA-P", "read", "sent,read"},
      {"delivered then read", {"delivered", "read"}, false, "WA-P", "read", "sent,read"},
      {"read then delivered", {"read", "delivered"}, false, "WA-P", "read", "sent,read"},
      {"during the retry wait", {"delivered"}, true, "WA-P", "delivered", "retry,sent,delivered"},
      {"sent under another id", {"read"}, false, "WA-OTHER", "sent", "sent"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item it = Add("pre-" + std::to_string(n++));
    ASSERT_TRUE(*db->ClaimDue(bg, profile, T0));
    ASSERT_TRUE(db->SetMessageID(bg, it.ID, "WA-P", T0));
    events.clear();
    if (c.retry) {
      ASSERT_TRUE(db->Fail(bg, it.ID, "ack timed out", false, T0, T0));
    }
    base::Time at = T0 + 1min;
    for (const auto& r : c.receipts) {
      auto got = db->ApplyReceipt(bg, "WA-P", r, at);
      ASSERT_TRUE(got);
      at += 1min;
    }
    EXPECT_EQ(StatusOf(it.ID), c.retry ? "scheduled" : "sending");
    if (c.retry) {
      ASSERT_TRUE(*db->ClaimDue(bg, profile, T0 + 1h));
    }
    ASSERT_TRUE(db->Complete(bg, it.ID, "Hello", c.complete_id, T0 + 2h));
    EXPECT_EQ(StatusOf(it.ID), c.status);
    std::string words;
    for (const auto& e : events) words += (words.empty() ? "" : ",") + e.substr(0, e.find(' '));
    EXPECT_EQ(words, c.events);
    auto row = db->GetItem(bg, it.ID);
    if (c.status == "delivered") {
      EXPECT_EQ(row->DeliveredAt, T0 + 1min);
    } else if (c.status == "read") {
      EXPECT_FALSE(base::IsZero(row->ReadAt));
    } else {
      EXPECT_TRUE(base::IsZero(row->ReadAt) && base::IsZero(row->DeliveredAt));
    }
    ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue"));
  }

  // A receipt without an id belongs to no row, not to every row still without one.
  Item waiting = Add("no-id");
  auto r = db->ApplyReceipt(bg, "", "read", T0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(base::IsZero(db->GetItem(bg, waiting.ID)->ReadAt));
}

TEST_F(QueueTest, ListItemsAndStats) {
  for (int i = 0; i < 60; ++i) {
    NewItem n =
        Msg("l" + std::to_string(i), "C1", i % 2 ? "91981200" + std::to_string(i) : "447700900" + std::to_string(i));
    ASSERT_TRUE(db->Enqueue(bg, T0 + std::chrono::milliseconds(i), n));
  }
  for (int limit : {0, -1, 501}) EXPECT_EQ(db->ListItems(bg, "", "", "", "", limit)->size(), 50u) << limit;
  auto all = db->ListItems(bg, "", "", "", "", 500);
  ASSERT_EQ(all->size(), 60u);
  EXPECT_EQ(all->front().IdemKey, "l59");
  auto page = db->ListItems(bg, "", profile, "", (*all)[9].ID, 5);
  ASSERT_EQ(page->size(), 5u);
  EXPECT_EQ((*page)[0].ID, (*all)[10].ID);
  auto found = db->ListItems(bg, "", "", "812", "", 100);
  EXPECT_EQ(found->size(), 30u);
  for (const auto& it : *found) EXPECT_NE(it.Recipient.find("812"), std::string::npos);
  EXPECT_EQ(db->ListItems(bg, "", "", "9_1", "", 100)->size(), 0u);  // no wildcards
  Force((*all)[0].ID, "sent");
  Force((*all)[1].ID, "sent");
  EXPECT_EQ(db->ListItems(bg, "sent", "", "", "", 100)->size(), 2u);
  auto st = db->Stats(bg);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (std::map<std::string, int64_t>{{"queued", 58}, {"sent", 2}}));
}

// The counts the store keeps answer as counting the rows would, after every kind of
// change of a row's status, a rolled-back write and another connection's write.
TEST_F(QueueTest, KeptCountsFollowEveryStatusChange) {
  auto second = db->CreateProfile(bg, "Shop", T0);
  ASSERT_TRUE(second);
  int step = 0;
  auto check = [&](const char* what) {
    SCOPED_TRACE(std::to_string(++step) + ": " + what);
    std::map<std::string, int64_t> want;
    std::map<std::string, std::map<std::string, int64_t>> want_by;
    auto rows = db->SQL().Query("SELECT profile_id, status, COUNT(*) FROM queue GROUP BY profile_id, status");
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      want[r.Text(1)] += r.Int(2);
      want_by[r.Text(0)][r.Text(1)] = r.Int(2);
    }
    auto st = db->Stats(bg);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(*st, want);
    auto by = db->StatsByProfile(bg);
    ASSERT_TRUE(by) << by.error().What();
    EXPECT_EQ(*by, want_by);
  };
  check("empty");
  for (int i = 0; i < 8; ++i) Add("k" + std::to_string(i), T0 + std::chrono::seconds(i));
  NewItem other = Msg("s1");
  other.ProfileID = second->ID;
  ASSERT_TRUE(db->Enqueue(bg, T0, other));
  ASSERT_TRUE(db->Enqueue(bg, T0, Msg("k0")));  // the same key: no new row
  check("enqueued");

  auto claim = [&] {
    auto c = db->ClaimDue(bg, profile, T0 + 1h, [] { return "WA" + base::NewULID(); });
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : Item{};
  };
  Item sent = claim();
  check("claimed");
  ASSERT_TRUE(db->Complete(bg, sent.ID, "text", sent.WAMessageID, T0 + 1h));
  check("sent");
  ASSERT_TRUE(db->ApplyReceipt(bg, sent.WAMessageID, "delivered", T0 + 1h));
  check("delivered");
  ASSERT_TRUE(db->ApplyReceipt(bg, sent.WAMessageID, "read", T0 + 1h));
  check("read");
  Item retry = claim();
  ASSERT_TRUE(db->Fail(bg, retry.ID, "no answer", false, T0 + 2h, T0 + 1h, retry.WAMessageID));
  check("retry");
  Item failed = claim();
  ASSERT_TRUE(db->Fail(bg, failed.ID, "not on WhatsApp", true, {}, T0 + 1h, failed.WAMessageID));
  check("failed");
  Item blocked = claim();
  ASSERT_TRUE(db->Block(bg, blocked.ID, "not connected", T0 + 1h, blocked.WAMessageID));
  check("blocked");
  ASSERT_EQ(*db->ReleaseBlocked(bg, profile, T0 + 1h), 1);
  check("released");
  Item held = claim();
  ASSERT_TRUE(db->Block(bg, held.ID, "not connected", T0 + 1h));
  ASSERT_TRUE(db->Resend(bg, held.ID, T0 + 1h));  // a held row is cancelled by its resend
  check("blocked row resent");
  ASSERT_TRUE(db->Resend(bg, sent.ID, T0 + 1h));
  check("resent");
  auto waiting = db->ListItems(bg, "queued", profile, "", "", 1);
  ASSERT_EQ(waiting->size(), 1u);
  ASSERT_TRUE(db->Cancel(bg, waiting->front().ID, T0 + 1h));
  check("cancelled");
  ASSERT_TRUE(db->DeleteItem(bg, failed.ID));
  ASSERT_TRUE(db->DeleteItem(bg, waiting->front().ID));
  check("deleted");
  claim();
  claim();
  ASSERT_EQ(*db->ResetSending(bg, T0 + 1h), 2);  // the start after a crash
  check("reset after a crash");

  // A write undone leaves the counts as they were.
  auto undone = db->SQL().Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    if (auto r = tx.Exec("UPDATE queue SET status = 'sent'"); !r) return base::Fail(r.error());
    if (auto r = tx.Exec("DELETE FROM queue WHERE status = 'sent'"); !r) return base::Fail(r.error());
    return base::Fail(base::Error("undo"));
  });
  ASSERT_FALSE(undone);
  check("rolled back");

  // Another connection's writes: the counts are taken again from the rows.
  {
    auto other_db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(other_db);
    ASSERT_TRUE(other_db->SQL().Exec("UPDATE queue SET status = 'cancelled' WHERE status = 'scheduled'"));
    ASSERT_TRUE(other_db->SQL().Exec("DELETE FROM queue WHERE status = 'read'"));
    ASSERT_TRUE(other_db->Close());
  }
  check("another connection wrote");
  Add("after");
  check("enqueued after");

  // A handle opened on the rows counts them from the start.
  ASSERT_TRUE(db->Close());
  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  check("reopened");
}

TEST_F(QueueTest, NoHookNoEventsAndEndedContext) {
  db->OnItemEvent(nullptr);
  Item it = Add("nh");
  EXPECT_TRUE(db->Cancel(bg, it.ID, T0));
  EXPECT_TRUE(events.empty());
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_TRUE(db->Enqueue(ctx, T0, Msg("x")).error().Is(base::ErrCanceled));
  EXPECT_TRUE(db->ClaimDue(ctx, profile, T0).error().Is(base::ErrCanceled));
  EXPECT_TRUE(db->Complete(ctx, it.ID, "", "", T0).error().Is(base::ErrCanceled));
}

}  // namespace queue_test
}  // namespace velqor::store
