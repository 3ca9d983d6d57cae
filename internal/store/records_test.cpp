#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <random>
#include <tuple>

#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/testenv.h"

namespace velqor::store {
namespace records_test {

using namespace std::chrono_literals;
using storetest::MustOpen;
using storetest::TempDir;

const base::Context bg = base::Context::Background();
base::Time At(int y, unsigned m, unsigned d, std::chrono::nanoseconds tod = {}) {
  return base::Time(std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))) + tod;
}
const base::Time T0 = At(2025, 6, 1, 9h);

// The rows of a campaign of the number profile: count of them, each to a recipient of
// its own, keyed by prefix and its index.
std::vector<NewItem> CampaignRows(const std::string& profile, const std::string& prefix, size_t count,
                                  bool automatic = true) {
  std::vector<NewItem> out;
  for (size_t i = 0; i < count; ++i) {
    NewItem it;
    it.ProfileID = profile;
    it.VoucherType = "campaign";
    it.Recipient = "9190000" + std::to_string(10000 + i);
    it.IdemKey = prefix + std::to_string(i);
    it.Auto = automatic;
    out.push_back(std::move(it));
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
  }
  std::string NewProfile(const std::string& label, base::Time at = T0) {
    auto p = db->CreateProfile(bg, label, at);
    EXPECT_TRUE(p);
    return p->ID;
  }
  std::string Add(const std::string& profile, const std::string& key, const std::string& status,
                  const std::string& source = "", const std::string& ref = "", base::Time sent = {},
                  const std::string& to = "919800000001", const std::string& file = "") {
    NewItem n;
    n.ProfileID = profile;
    n.VoucherType = "Sales";
    n.Recipient = to;
    n.IdemKey = key;
    n.Source = source;
    n.SourceRef = ref;
    n.FilePath = file;
    auto r = db->Enqueue(bg, T0, n);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    EXPECT_TRUE(db->SQL().Exec("UPDATE queue SET status = ?, sent_at = ? WHERE id = ?",
                               {status, base::FormatDBTime(sent), r->item.ID}));
    return r->item.ID;
  }
  TempDir dir;
  std::shared_ptr<DB> db;
};

TEST_F(StoreTest, ProfilesLifecycle) {
  auto none = db->OnlyProfile(bg);
  EXPECT_TRUE(none.error().Is(ErrNoProfile));
  EXPECT_EQ(none.error().What(), "no WhatsApp number is set up");

  auto p = db->CreateProfile(bg, "Office", T0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Label, "Office");
  EXPECT_EQ(p->State, "unlinked");
  EXPECT_EQ(p->WAJID, "");
  EXPECT_EQ(p->WAPhone, "");
  EXPECT_TRUE(base::IsZero(p->LastConnected));
  EXPECT_EQ(p->CreatedAt, T0);
  EXPECT_EQ(db->OnlyProfile(bg)->ID, p->ID);

  ASSERT_TRUE(db->SetProfileState(bg, p->ID, "connected", "91980:3@s.whatsapp.net", "919800000000", T0 + 1h));
  ASSERT_TRUE(db->SetProfileState(bg, p->ID, "connected", "", "", T0 + 2h));
  auto got = db->GetProfile(bg, p->ID);
  EXPECT_EQ(got->WAJID, "91980:3@s.whatsapp.net");
  EXPECT_EQ(got->WAPhone, "919800000000");
  EXPECT_EQ(got->LastConnected, T0 + 2h);
  ASSERT_TRUE(db->SetProfileState(bg, p->ID, "disconnected", "", "", T0 + 3h));
  got = db->GetProfile(bg, p->ID);
  EXPECT_EQ(got->State, "disconnected");
  EXPECT_EQ(got->LastConnected, T0 + 2h);
  EXPECT_EQ(got->UpdatedAt, T0 + 3h);
  EXPECT_EQ(got->WAJID, "91980:3@s.whatsapp.net");
  EXPECT_EQ(db->FindProfileByPhone(bg, "919800000000")->ID, p->ID);

  ASSERT_TRUE(db->ClearProfileLink(bg, p->ID, T0 + 4h));
  got = db->GetProfile(bg, p->ID);
  EXPECT_EQ(got->State, "unlinked");
  EXPECT_EQ(got->WAJID, "");
  EXPECT_EQ(got->WAPhone, "");
  EXPECT_TRUE(db->FindProfileByPhone(bg, "919800000000").error().Is(ErrNotFound));
  EXPECT_TRUE(db->FindProfileByPhone(bg, "").error().Is(ErrNotFound));

  ASSERT_TRUE(db->UpdateProfile(bg, p->ID, "Front desk", T0 + 5h));
  EXPECT_EQ(db->ActiveProfile(bg, p->ID)->Label, "Front desk");

  std::string second = NewProfile("Second", T0 + 1s);
  auto several = db->OnlyProfile(bg);
  EXPECT_TRUE(several.error().Is(ErrSeveralProfiles));
  auto list = db->ListProfiles(bg);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, p->ID);

  for (const char* id : {"nobody"}) {
    EXPECT_TRUE(db->GetProfile(bg, id).error().Is(ErrNotFound));
    EXPECT_TRUE(db->SetProfileState(bg, id, "connected", "", "", T0).error().Is(ErrNotFound));
    EXPECT_TRUE(db->ClearProfileLink(bg, id, T0).error().Is(ErrNotFound));
    EXPECT_TRUE(db->ArchiveProfile(bg, id, T0).error().Is(ErrNotFound));
  }
  (void)second;
}

TEST_F(StoreTest, ArchiveWaitsForTheQueue) {
  std::string a = NewProfile("A");
  std::string b = NewProfile("B", T0 + 1s);
  ASSERT_TRUE(db->SetProfileState(bg, a, "connected", "jid", "919811111111", T0));
  std::string held = Add(a, "k1", "blocked");
  Add(a, "k2", "sent");
  EXPECT_EQ(*db->PendingCount(bg, a), 1);
  auto busy = db->ArchiveProfile(bg, a, T0 + 1h);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().What(), "profile still has messages waiting to be sent");
  EXPECT_EQ(db->GetProfile(bg, a)->State, "connected");

  ASSERT_TRUE(db->Cancel(bg, held, T0 + 1h));
  ASSERT_TRUE(db->ArchiveProfile(bg, a, T0 + 2h));
  auto got = db->GetProfile(bg, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "unlinked");
  EXPECT_EQ(got->WAJID, "");
  EXPECT_TRUE(db->ActiveProfile(bg, a).error().Is(ErrNotFound));
  EXPECT_TRUE(db->UpdateProfile(bg, a, "x", T0).error().Is(ErrNotFound));
  EXPECT_EQ(db->OnlyProfile(bg)->ID, b);
  EXPECT_EQ(db->ListProfiles(bg)->size(), 1u);
  // Its history still counts under its id.
  EXPECT_EQ((*db->MessageCounts(bg, T0, Zone::UTC))[a].SentTotal, 1);
}

// The zone is the C library's: TZ set for the test, restored afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    testenv::SetTZ(tz);
  }
  ~LocalZone() { testenv::RestoreTZ(had_, old_); }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(StoreTest, MessageCountsFollowTheLocalCalendar) {
  LocalZone ist("IST-5:30");
  std::string p = NewProfile("P");
  std::string q = NewProfile("Q");
  NewProfile("no rows");
  // 2025-04-01 00:30 in India is still 31 March in UTC.
  Add(p, "a", "sent", "", "", At(2025, 3, 31, 19h));
  Add(p, "b", "read", "", "", At(2025, 3, 31, 18h + 29min));  // 23:59 on 31 March local
  Add(p, "c", "delivered", "", "", At(2025, 3, 1, 1h));
  Add(p, "d", "failed_final");
  Add(p, "e", "queued");
  Add(q, "f", "sent", "", "", At(2025, 4, 1, 3h));
  base::Time now = At(2025, 4, 1, 2h);  // 07:30 local on 1 April

  auto local = db->MessageCounts(bg, now, Zone::Local);
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 2u);
  const Counts& c = (*local)[p];
  EXPECT_EQ(c.SentToday, 1);
  EXPECT_EQ(c.SentMonth, 1);
  EXPECT_EQ(c.SentTotal, 3);
  EXPECT_EQ(c.FailedTotal, 1);
  EXPECT_EQ((*local)[q].SentToday, 1);  // later today counts too

  auto utc = db->MessageCounts(bg, now, Zone::UTC);
  EXPECT_EQ((*utc)[p].SentToday, 0);
  EXPECT_EQ((*utc)[p].SentMonth, 0);
  EXPECT_EQ((*utc)[q].SentToday, 1);
}

// The counts the store keeps per number, status and day give what counting the rows
// gives, through inserts, status and send-time changes, moves between numbers and
// deletes, for calendars whose days do and do not start at midnight UTC.
TEST_F(StoreTest, MessageCountsMatchCountingTheRows) {
  LocalZone nepal("NPT-5:45");
  std::vector<std::string> numbers = {NewProfile("P"), NewProfile("Q"), NewProfile("R")};
  const char* statuses[] = {"queued", "sending", "sent", "delivered", "read", "failed_final", "cancelled", "blocked"};
  std::mt19937 rng(67);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto someTime = [&] { return At(2025, 3, 1) + std::chrono::minutes(pick(92 * 24 * 60)); };
  std::vector<std::string> ids;
  ids.reserve(300);
  for (int i = 0; i < 300; ++i) {
    ids.push_back(Add(numbers[static_cast<size_t>(pick(3))], "m" + std::to_string(i), statuses[pick(8)], "", "",
                      pick(4) ? someTime() : base::Time{}));
  }
  auto reference = [&](base::Time now, Zone zone) {
    // The counts as the rows give them, for the calendar MessageCounts itself uses.
    auto got = db->MessageCounts(bg, now, zone);
    EXPECT_TRUE(got);
    std::map<std::string, Counts> want;
    auto rows = db->SQL().Query("SELECT profile_id FROM queue GROUP BY profile_id");
    for (const auto& r : *rows) want[r.Text(0)];
    auto ymd = [&](base::Time t) {
      if (zone == Zone::UTC) return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
      auto l = base::ToLocal(t);
      return std::chrono::year(l.year) / std::chrono::month(static_cast<unsigned>(l.month)) /
             std::chrono::day(static_cast<unsigned>(l.day));
    };
    auto all = db->SQL().Query("SELECT profile_id, status, sent_at FROM queue");
    for (const auto& r : *all) {
      Counts& c = want[r.Text(0)];
      std::string st = r.Text(1);
      bool sent = st == "sent" || st == "delivered" || st == "read";
      if (sent) c.SentTotal++;
      if (st == "failed_final") c.FailedTotal++;
      if (!sent || r.Text(2).empty()) continue;
      auto d = ymd(base::ParseDBTime(r.Text(2))), n = ymd(now);
      if (d == n) c.SentToday++;
      if (d.year() == n.year() && d.month() == n.month()) c.SentMonth++;
    }
    return std::make_pair(*got, want);
  };
  auto check = [&](const std::string& step) {
    for (base::Time now : {At(2025, 4, 1, 18h + 20min), At(2025, 4, 30, 18h + 10min), At(2025, 5, 17, 3h)}) {
      for (Zone zone : {Zone::UTC, Zone::Local}) {
        auto [got, want] = reference(now, zone);
        ASSERT_EQ(got.size(), want.size()) << step;
        for (const auto& [id, w] : want) {
          const Counts& g = got[id];
          EXPECT_EQ(std::make_tuple(g.SentToday, g.SentMonth, g.SentTotal, g.FailedTotal),
                    std::make_tuple(w.SentToday, w.SentMonth, w.SentTotal, w.FailedTotal))
              << step << " " << base::FormatDBTime(now) << (zone == Zone::UTC ? " UTC" : " local");
        }
      }
    }
  };
  check("inserted");
  for (int i = 0; i < 400; ++i) {
    const std::string& id = ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))];
    switch (pick(4)) {
      case 0:
        ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET status = ? WHERE id = ?", {statuses[pick(8)], id}));
        break;
      case 1:
        ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET sent_at = ? WHERE id = ?", {base::FormatDBTime(someTime()), id}));
        break;
      case 2:
        ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET profile_id = ?, status = ? WHERE id = ?",
                                   {numbers[static_cast<size_t>(pick(3))], statuses[pick(8)], id}));
        break;
      default:
        ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue WHERE id = ?", {id}));
    }
  }
  check("changed");
  // A rolled-back change leaves the counts as they were.
  auto tx = db->SQL().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE queue SET status = 'sent', sent_at = ?", {base::FormatDBTime(At(2025, 4, 1, 12h))}));
  ASSERT_TRUE(tx->Rollback());
  check("rolled back");
}

// A campaign of several batches: its rows are all due once it starts; a start that
// fails in its last batch leaves none; rows staged by a start cut short are never due
// and are gone once the next opening's clean-up has run, while a started campaign's
// rows stay.
TEST_F(StoreTest, CampaignsStartInBatchesAllOrNothing) {
  std::string p = NewProfile("P");
  const size_t n = kCampaignBatch * 2 + 7;
  auto items = [&](const std::string& prefix, size_t count) { return CampaignRows(p, prefix, count); };
  Campaign big;
  big.ID = "01CAMPAIGNBATCH00000000001";
  big.ProfileID = p;
  auto c = db->StartCampaign(bg, items("big|", n), T0, big);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Waiting, static_cast<int64_t>(n));
  auto due = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE source_ref = ? AND next_attempt_at = ''", {big.ID});
  EXPECT_EQ((*due)->Int(0), static_cast<int64_t>(n));

  // The last row's key is taken: nothing of this start stays.
  auto clash = items("bad|", n);
  clash.back().IdemKey = "big|0";
  Campaign bad = big;
  bad.ID = "01CAMPAIGNBATCH00000000002";
  ASSERT_FALSE(db->StartCampaign(bg, clash, T0, bad));
  auto left = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE source_ref = ?", {bad.ID});
  EXPECT_EQ((*left)->Int(0), 0);
  EXPECT_EQ((*db->Stats(bg))["queued"], static_cast<int64_t>(n));

  // Rows a start staged before a crash: never claimed, removed at the next opening.
  ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET status = 'sent' WHERE source_ref = ?", {big.ID}));
  for (int i = 0; i < 3; ++i) {
    NewItem it = items("cut|", 3)[static_cast<size_t>(i)];
    it.Source = SourceCampaign;
    it.SourceRef = "01CAMPAIGNCUTSHORT00000000";
    auto id = db->Enqueue(bg, T0, it);
    ASSERT_TRUE(id);
    ASSERT_TRUE(db->SQL().Exec("UPDATE queue SET next_attempt_at = ? WHERE id = ?", {kStagedAt, id->item.ID}));
  }
  auto claimed = db->ClaimDue(bg, p, T0 + 24h);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  auto wake = db->GetItem(bg, db->ListItems(bg, "queued", "", "", "", 1)->front().ID);
  EXPECT_TRUE(base::IsZero(wake->NextAttemptAt));
  ASSERT_TRUE(db->Close());
  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto removed = db->DropAbandonedStaged(bg);
  ASSERT_TRUE(removed) << removed.error().What();
  EXPECT_EQ(*removed, 3);
  auto after = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE source_ref = '01CAMPAIGNCUTSHORT00000000'");
  EXPECT_EQ((*after)->Int(0), 0);
  auto kept = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE source_ref = ?", {big.ID});
  EXPECT_EQ((*kept)->Int(0), static_cast<int64_t>(n));
}

// A campaign start stopped (its context ends) or killed (the files copied as the
// disk holds them at that moment) before its first batch, between batches, before
// the campaign's own commit and after it; then the service opened again. Opening
// removes nothing (it only notes what is left), the clean-up after it removes every
// staged row, no staged row is ever claimed, and each campaign has all its rows or
// none. A start afterwards goes through whole.
TEST_F(StoreTest, CampaignStartStoppedOrKilledAtAnyMomentLeavesAllOrNothing) {
  std::string p = NewProfile("P");
  const size_t n = kCampaignBatch * 3 + 3;
  int round = 0;
  auto items = [&](const std::string& tag) { return CampaignRows(p, "campaign|" + tag + "|", n); };
  auto campaign = [&] {
    Campaign c;
    c.ID = base::NewULID();
    c.ProfileID = p;
    c.Text = "Round " + std::to_string(round++);
    return c;
  };
  auto count = [](DB& d, const std::string& where, const base::sqlite::Args& args = {}) {
    auto r = d.SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE " + where, args);
    EXPECT_TRUE(r);
    return r && *r ? (*r)->Int(0) : -1;
  };
  // Every campaign has all its rows, due; there is no row of a campaign that is not
  // recorded, and none staged.
  auto whole = [&](DB& d, const std::string& label) {
    auto listed = d.ListCampaigns(bg, 500);
    ASSERT_TRUE(listed);
    for (const auto& c : *listed) {
      EXPECT_EQ(count(d, "source_ref = ? AND next_attempt_at = ''", {c.ID}), c.Total) << label << " " << c.ID;
    }
    EXPECT_EQ(count(d, "source = 'campaign' AND source_ref NOT IN (SELECT id FROM campaigns)"), 0) << label;
    EXPECT_EQ(count(d, "next_attempt_at = ?", {kStagedAt}), 0) << label;
  };
  // Opening leaves the staged rows (counted); none of them can be claimed; the clean-up
  // takes them all.
  auto reopen_and_clean = [&](std::shared_ptr<DB>& d, const std::string& path, const std::string& label) {
    d = MustOpen(path);
    ASSERT_TRUE(d) << label;
    int64_t staged = count(*d, "next_attempt_at = ?", {kStagedAt});
    // With every other row sent, the staged rows are all that waits: none is due.
    ASSERT_TRUE(d->SQL().Exec("UPDATE queue SET status = 'sent' WHERE next_attempt_at <> ?", {kStagedAt}));
    auto claimed = d->ClaimDue(bg, p, T0 + 24h * 365);
    ASSERT_TRUE(claimed) << label;
    EXPECT_FALSE(*claimed) << label << ": " << (*claimed ? (*claimed)->SourceRef : "");
    EXPECT_EQ(count(*d, "next_attempt_at = ?", {kStagedAt}), staged) << label;
    auto removed = d->DropAbandonedStaged(bg);
    ASSERT_TRUE(removed) << label;
    EXPECT_EQ(*removed, staged) << label;
    whole(*d, label);
  };

  struct Moment {
    std::string name;
    size_t staged_rows;  // the moment comes as the staged insert after this many starts ...
    std::string at;      // ... or as a statement starting with this text starts
    bool stored_stop;    // the campaign exists after a stop there
    bool stored_kill;    // ... after a kill there
  };
  // A stop lets the batch under way commit and then ends the start, unless the last
  // batch was under way: the campaign's own short commit then follows.
  const std::vector<Moment> moments = {
      {"before the first batch", 0, "", false, false},
      {"after one batch", kCampaignBatch, "", false, false},
      {"after two batches", kCampaignBatch * 2, "", false, false},
      {"in the last batch", n - 1, "", true, false},
      {"in the campaign's commit", 0, "INSERT INTO campaigns", true, false},
      {"after the campaign's commit", 0, "SELECT c.id", true, true},
  };
  for (const auto& m : moments) {
    for (bool kill : {false, true}) {
      const std::string label = m.name + (kill ? " (kill)" : " (stop)");
      const bool stored = kill ? m.stored_kill : m.stored_stop;
      TempDir copy;
      auto [ctx, cancel] = base::WithCancel(bg);
      size_t inserts = 0;
      bool fired = false;
      auto moment = [&] {
        if (fired) return;
        fired = true;
        if (!kill) return cancel();
        // What the disk holds now is what a kill leaves.
        for (const char* f : {"app.db", "app.db-wal"}) {
          std::error_code ec;
          std::filesystem::copy_file(dir.File(f), copy.File(f), ec);
          EXPECT_TRUE(!ec || std::string(f) == "app.db-wal") << label << ": " << ec.message();
        }
      };
      if (m.at.empty() && m.staged_rows == 0) moment();
      db->SQL().Trace([&](const std::string& sql) {
        if (sql.rfind("INSERT INTO queue", 0) == 0 && m.at.empty() && inserts++ == m.staged_rows) moment();
        if (!m.at.empty() && sql.rfind(m.at, 0) == 0) moment();
      });
      Campaign c = campaign();
      auto started = db->StartCampaign(ctx, items(c.ID), T0, c);
      db->SQL().Trace({});
      ASSERT_TRUE(fired) << label;
      if (kill) {
        // The service carried on here; the copy is the one that died.
        ASSERT_TRUE(started) << label;
        std::shared_ptr<DB> dead;
        reopen_and_clean(dead, copy.File("app.db"), label);
        EXPECT_EQ(dead->GetCampaign(bg, c.ID).has_value(), stored) << label;
        // Started again there, the campaign goes through whole.
        Campaign again = campaign();
        ASSERT_TRUE(dead->StartCampaign(bg, items(again.ID), T0, again)) << label;
        whole(*dead, label + ", started again");
        ASSERT_TRUE(dead->Close());
        continue;
      }
      // A stop before the campaign's commit answers an error and leaves the staged
      // rows to the clean-up instead of removing them on the way out.
      EXPECT_EQ(started.has_value(), stored) << label;
      EXPECT_EQ(db->GetCampaign(bg, c.ID).has_value(), stored) << label;
      if (!stored) {
        EXPECT_EQ(count(*db, "source_ref = ? AND next_attempt_at = ?", {c.ID, kStagedAt}),
                  m.staged_rows == 0 ? 0 : static_cast<int64_t>(m.staged_rows + kCampaignBatch))
            << label;
        EXPECT_EQ(count(*db, "source_ref = ? AND next_attempt_at <> ?", {c.ID, kStagedAt}), 0) << label;
      }
      ASSERT_TRUE(db->Close());
      reopen_and_clean(db, dir.File("app.db"), label);
      Campaign again = campaign();
      ASSERT_TRUE(db->StartCampaign(bg, items(again.ID), T0, again)) << label;
      whole(*db, label + ", started again");
    }
  }
}

// A start that fails on its own (not stopped) removes what it staged before it
// answers, and a clean-up stopped half way goes on at its next call.
TEST_F(StoreTest, FailedStartUndoesItsRowsAndAStoppedCleanUpGoesOnLater) {
  std::string p = NewProfile("P");
  const size_t n = kCampaignBatch * 3;
  auto items = [&](const std::string& prefix) { return CampaignRows(p, prefix, n, false); };
  auto clash = items("a|");
  clash.back().IdemKey = "taken";
  Add(p, "taken", "sent");
  Campaign c;
  c.ID = "01CAMPAIGNCLASH00000000001";
  c.ProfileID = p;
  ASSERT_FALSE(db->StartCampaign(bg, clash, T0, c));
  auto left = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE source_ref = ?", {c.ID});
  EXPECT_EQ((*left)->Int(0), 0);

  // Two starts stopped in their second batch, then a clean-up stopped after its first
  // batch.
  for (const char* id : {"01CAMPAIGNSTOPPED000000001", "01CAMPAIGNSTOPPED000000002"}) {
    auto [ctx, cancel] = base::WithCancel(bg);
    size_t inserts = 0;
    db->SQL().Trace([&, cancel = cancel](const std::string& sql) {
      if (sql.rfind("INSERT INTO queue", 0) == 0 && inserts++ == kCampaignBatch) cancel();
    });
    Campaign s;
    s.ID = id;
    s.ProfileID = p;
    (void)db->StartCampaign(ctx, items(std::string(id) + "|"), T0, s);
    db->SQL().Trace({});
  }
  auto staged = [&] {
    auto r = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE next_attempt_at = ?", {kStagedAt});
    return (*r)->Int(0);
  };
  ASSERT_EQ(staged(), static_cast<int64_t>(4 * kCampaignBatch));
  auto [cctx, ccancel] = base::WithCancel(bg);
  int deletes = 0;
  db->SQL().Trace([&, ccancel = ccancel](const std::string& sql) {
    if (sql.rfind("DELETE FROM queue", 0) == 0 && ++deletes == 1) ccancel();
  });
  auto first = db->DropAbandonedStaged(cctx);
  db->SQL().Trace({});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, static_cast<int64_t>(kCampaignBatch));
  auto rest = db->DropAbandonedStaged(bg);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, static_cast<int64_t>(3 * kCampaignBatch));
  EXPECT_EQ(staged(), 0);
  auto none = db->DropAbandonedStaged(bg);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(StoreTest, CampaignLifecycle) {
  std::string p = NewProfile("P");
  auto mk = [&](const std::string& key, const std::string& to) {
    NewItem n;
    n.ProfileID = p;
    n.VoucherType = "campaign";
    n.Recipient = to;
    n.IdemKey = key;
    n.CaptionRaw = "Sale today";
    n.Auto = true;
    return n;
  };
  Campaign want;
  want.ID = "01CAMPAIGN0000000000000001";
  want.ProfileID = p;
  want.Text = "Sale today";
  auto c = db->StartCampaign(bg, {mk("c1", "911"), mk("c2", "912"), mk("c3", "913")}, T0, want);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Status, "running");
  EXPECT_EQ(c->Total, 3);
  EXPECT_EQ(c->Waiting, 3);
  EXPECT_EQ(c->CreatedAt, T0);
  auto rows = db->ListItems(bg, "", "", "", "", 10);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Source, "campaign");
    EXPECT_EQ(r.SourceRef, want.ID);
    EXPECT_TRUE(r.Auto);
  }
  db->SQL().Exec("UPDATE queue SET status = 'sent' WHERE idem_key = 'c1'").value();
  db->SQL().Exec("UPDATE queue SET status = 'failed_final' WHERE idem_key = 'c2'").value();
  db->SQL().Exec("UPDATE queue SET status = 'cancelled' WHERE idem_key = 'c3'").value();
  auto got = db->GetCampaign(bg, want.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sent, 1);
  EXPECT_EQ(got->Failed, 1);
  EXPECT_EQ(got->Cancelled, 1);
  EXPECT_EQ(got->Waiting, 0);
  EXPECT_EQ(got->Status, "finished");
  auto stored = db->SQL().QueryRow("SELECT status FROM campaigns WHERE id = ?", {want.ID});
  EXPECT_EQ((*stored)->Text(0), "finished");
  auto fin = db->StopCampaign(bg, want.ID, T0);
  EXPECT_TRUE(fin.error().Is(ErrCampaignFinished));
  EXPECT_EQ(fin.error().What(), "the campaign has finished");
  EXPECT_TRUE(db->StopCampaign(bg, "nope", T0).error().Is(ErrNotFound));
  EXPECT_TRUE(db->GetCampaign(bg, "nope").error().Is(ErrNotFound));

  // A stop cancels waiting rows but leaves a row being sent to the worker.
  Campaign two = want;
  two.ID = "01CAMPAIGN0000000000000002";
  ASSERT_TRUE(db->StartCampaign(bg, {mk("d1", "921"), mk("d2", "922"), mk("d3", "923")}, T0 + 1s, two));
  db->SQL().Exec("UPDATE queue SET status = 'blocked' WHERE idem_key = 'd2'").value();
  db->SQL().Exec("UPDATE queue SET status = 'sending' WHERE idem_key = 'd3'").value();
  auto stopped = db->StopCampaign(bg, two.ID, T0 + 1h);
  ASSERT_TRUE(stopped) << stopped.error().What();
  EXPECT_EQ(stopped->Status, "stopped");
  EXPECT_EQ(stopped->StoppedAt, T0 + 1h);
  EXPECT_EQ(stopped->Cancelled, 2);
  EXPECT_EQ(stopped->Waiting, 1);
  auto q = db->SQL().Query("SELECT idem_key, status FROM queue WHERE source_ref = ? ORDER BY idem_key", {two.ID});
  EXPECT_EQ((*q)[0].Text(1), "cancelled");
  EXPECT_EQ((*q)[1].Text(1), "cancelled");
  EXPECT_EQ((*q)[2].Text(1), "sending");
  auto again = db->StopCampaign(bg, two.ID, T0 + 2h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->StoppedAt, T0 + 1h);

  // All rows or none: a taken key in the second row stores nothing.
  Campaign three = want;
  three.ID = "01CAMPAIGN0000000000000003";
  auto bad = db->StartCampaign(bg, {mk("e1", "931"), mk("c1", "932")}, T0, three);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(db->GetCampaign(bg, three.ID).error().Is(ErrNotFound));
  EXPECT_EQ(db->ListItems(bg, "", "", "931", "", 10)->size(), 0u);

  // A start key is kept with its campaign; a key that is taken stores nothing.
  Campaign keyed = want;
  keyed.ID = "01CAMPAIGN0000000000000005";
  ASSERT_TRUE(db->StartCampaign(bg, {mk("k1", "941")}, T0, keyed, "key-1"));
  auto found = db->StartedCampaign(bg, "key-1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, keyed.ID);
  EXPECT_FALSE(*db->StartedCampaign(bg, "key-2"));
  Campaign reused = want;
  reused.ID = "01CAMPAIGN0000000000000006";
  ASSERT_FALSE(db->StartCampaign(bg, {mk("k2", "942")}, T0, reused, "key-1"));
  EXPECT_TRUE(db->GetCampaign(bg, reused.ID).error().Is(ErrNotFound));
  EXPECT_EQ(db->ListItems(bg, "", "", "942", "", 10)->size(), 0u);
  ASSERT_TRUE(db->SQL().Exec("DELETE FROM campaigns WHERE id = ?", {keyed.ID}));
  ASSERT_TRUE(db->SQL().Exec("DELETE FROM queue WHERE idem_key = 'k1'"));
  EXPECT_FALSE(*db->StartedCampaign(bg, "key-1")) << "a key whose campaign is gone names none";

  // Newest first, ties in one millisecond by id; the limit falls back to 100.
  Campaign four = want;
  four.ID = "01CAMPAIGN0000000000000004";
  ASSERT_TRUE(db->StartCampaign(bg, {}, T0 + 1s, four));
  auto list = db->ListCampaigns(bg, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, four.ID);
  EXPECT_EQ((*list)[0].Status, "finished");  // nothing to wait for
  EXPECT_EQ((*list)[1].ID, two.ID);
  EXPECT_EQ((*list)[2].ID, want.ID);
  EXPECT_EQ(db->ListCampaigns(bg, 1)->size(), 1u);
  EXPECT_EQ(db->ListCampaigns(bg, 1000)->size(), 3u);
}

TEST_F(StoreTest, DropFilesAndStatuses) {
  std::string p = NewProfile("P");
  DropFile f;
  f.Name = "inv-1.json";
  f.Status = "queued";
  f.Sender = "919800000000";
  f.Items = 2;
  f.ID = 99;  // ignored
  ASSERT_TRUE(db->AddDropFile(bg, T0, f));
  f.Name = "inv-2.json";
  ASSERT_TRUE(db->AddDropFile(bg, T0 + 1h, f));
  auto list = db->ListDropFiles(bg, 10);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "inv-2.json");
  EXPECT_EQ((*list)[1].ReceivedAt, T0);
  EXPECT_EQ((*list)[1].Items, 2);
  EXPECT_EQ((*list)[1].Sender, "919800000000");
  ASSERT_TRUE(db->PruneDropFiles(bg, T0 + 1s));
  EXPECT_EQ(db->ListDropFiles(bg, 10)->size(), 1u);

  std::string first = Add(p, "d1", "failed_final", "drop", "inv-1.json", {}, "911", "/x/a.pdf");
  NewItem resend;
  resend.ProfileID = p;
  resend.VoucherType = "Sales";
  resend.Recipient = "911";
  resend.FilePath = "/x/a.pdf";
  resend.Source = "drop";
  resend.SourceRef = "inv-1.json";
  resend.IdemKey = "d1|resend|x";
  resend.ResendOf = first;
  auto r = db->Enqueue(bg, T0 + 1s, resend);
  ASSERT_TRUE(r);
  db->SQL().Exec("UPDATE queue SET status = 'sent' WHERE id = ?", {r->item.ID}).value();
  Add(p, "d2", "queued", "drop", "inv-1.json", {}, "912", "/x/a.pdf");
  Add(p, "d3", "blocked", "drop", "inv-3.json", {}, "911", "/x/b.pdf");
  Add(p, "d4", "queued", "bridge", "inv-1.json", {}, "913", "/x/c.pdf");

  auto st = db->DropMessageStatuses(bg, {"inv-1.json", "inv-3.json", "inv-9.json"});
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (std::map<std::string, std::map<std::string, int64_t>>{{"inv-1.json", {{"sent", 1}, {"queued", 1}}},
                                                                        {"inv-3.json", {{"blocked", 1}}}}));
  EXPECT_TRUE(db->DropMessageStatuses(bg, {})->empty());

  auto files = db->ReferencedFiles(bg);
  EXPECT_EQ(*files, (std::set<std::string>{"/x/a.pdf", "/x/b.pdf", "/x/c.pdf"}));
}

TEST_F(StoreTest, Reminders) {
  std::string p = NewProfile("P");
  std::string q1 = Add(p, "r1", "queued", "reminder");
  std::string q2 = Add(p, "r2", "sending", "reminder");
  std::string q3 = Add(p, "r3", "blocked", "reminder");
  std::string q4 = Add(p, "r4", "queued", "bridge");
  Reminder m;
  m.Company = "Acme";
  m.Party = "RAVI TRADERS";
  m.Mobile = "919800000001";
  m.Amount = "12,500.00";
  m.Bills = 3;
  m.QueueID = q1;
  ASSERT_TRUE(db->AddReminder(bg, T0, m));
  m.QueueID = "gone";
  ASSERT_TRUE(db->AddReminder(bg, T0 + 1h, m));

  EXPECT_EQ(*db->LastReminder(bg, "Acme", "ravi traders"), T0 + 1h);
  EXPECT_TRUE(base::IsZero(*db->LastReminder(bg, "acme", "ravi traders")));
  EXPECT_TRUE(base::IsZero(*db->LastReminder(bg, "Acme", "Someone")));

  auto list = db->ListReminders(bg, 10);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Status, "");
  EXPECT_EQ((*list)[1].Status, "queued");
  EXPECT_EQ((*list)[1].Amount, "12,500.00");
  EXPECT_EQ((*list)[1].Bills, 3);
  EXPECT_EQ((*list)[1].At, T0);

  auto n = db->CancelQueuedReminders(bg, T0 + 2h);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(db->GetItem(bg, q1)->Status, "cancelled");
  EXPECT_EQ(db->GetItem(bg, q2)->Status, "sending");
  EXPECT_EQ(db->GetItem(bg, q3)->Status, "cancelled");
  EXPECT_EQ(db->GetItem(bg, q4)->Status, "queued");

  ASSERT_TRUE(db->PruneReminders(bg, T0 + 1s));
  EXPECT_EQ(db->ListReminders(bg, 10)->size(), 1u);
}

}  // namespace records_test
}  // namespace velqor::store
