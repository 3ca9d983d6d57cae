/*
 * Checks the pacing rules in two layers: the settings as plain values, and the service against a
 * real app.db in a temporary directory. The service tests replace its clock and its random source,
 * so every gap, limit and expiry comes out as an exact number. Most of them queue items or log
 * sends, call Next, and compare the item or the holding reason it gives; others read the stored
 * state after Sent, Failed or Resume. Rows are sometimes written straight through the store, or
 * over a second connection, to reach states the service itself would not write.
 */
#include "internal/safety/safety.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sqlite.h"
#include "testing/testenv/testenv.h"

namespace velqor::safety {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// A text that does not parse fails the test but does not stop it; the time is then whatever the
// parser left in t.
base::Time At(const char* rfc) {
  base::Time t;
  EXPECT_TRUE(base::ParseRFC3339(rfc, t)) << rfc;
  return t;
}

TEST(Settings, DefaultsAndValidation) {
  Settings empty;
  // Zero numbers, empty texts and an absent quiet_on all count as not set and take their default.
  auto d = empty.withDefaults();
  EXPECT_EQ(base::MarshalJSON(d.ToJSON()),
            "{\"level\":\"standard\",\"daily_cap\":200,\"per_minute\":6,\"delay_min_s\":4,\"delay_max_s\":12,"
            "\"long_every_min\":15,\"long_every_max\":30,\"long_pause_min_s\":30,\"long_pause_max_s\":90,"
            "\"same_recipient_s\":20,\"quiet_on\":true,\"quiet_start\":\"21:00\",\"quiet_end\":\"08:00\","
            "\"warmup_days\":0,\"breaker_failures\":5,\"invalid_days\":30}");
  // Each object is applied to empty settings and then validated, so members it leaves out must not
  // cause an error. The level is compared with regard to case, a bad clock text is refused even
  // with quiet hours off, and equal minimum and maximum pass. A daily cap of -5 is accepted, while
  // -1 warm-up days are not.
  struct Case {
    const char* json;
    const char* err;  // "" = valid
  } cases[] = {
      {R"({"daily_cap":100001})", "the daily limit must be between 1 and 100000"},
      {R"({"daily_cap":100000})", ""},
      {R"({"daily_cap":-5})", ""},
      {R"({"warmup_days":-1})", "the warm-up days must be between 0 and 365"},
      {R"({"level":"Fast"})", "the safety level must be fast, standard or careful"},
      {R"({"delay_min_s":20,"delay_max_s":10})", "a minimum must not be larger than its maximum"},
      {R"({"delay_min_s":10,"delay_max_s":10})", ""},
      {R"({"quiet_start":"25:00","quiet_on":false})", "quiet hours start must look like 21:00"},
      {R"({"quiet_end":"   "})", "quiet hours end must look like 08:00"},
      {R"({"quiet_start":"09:00","quiet_end":"09:00"})", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    // The types must be right first; only the values are in question here.
    ASSERT_TRUE(s.ApplyJSON(json::parse(c.json)));
    auto v = s.Validate();
    if (*c.err == 0) {
      EXPECT_TRUE(v) << c.json << ": " << v.error().What();
    } else {
      ASSERT_FALSE(v) << c.json;
      EXPECT_EQ(v.error().What(), c.err);
    }
  }
  int m = 0;
  EXPECT_TRUE(clock(" 8:5 ", m));
  // 8 * 60 + 5 = 485; single digits and outer spaces are accepted.
  EXPECT_EQ(m, 485);
  // A text without a colon, hour 24 and minute 60 are each just outside what counts as a clock
  // time.
  EXPECT_FALSE(clock("8", m));
  EXPECT_FALSE(clock("24:00", m));
  EXPECT_FALSE(clock("08:60", m));
}

TEST(Settings, JSONRoundTripAndWrongTypes) {
  // Every field goes out and comes back under its own key.
  Settings a = Defaults();
  // The changed values differ from the defaults and b starts out empty, so a member lost or
  // written under another key would show in the comparison.
  a.Level = "careful";
  a.DailyCap = 7;
  a.LongPauseMaxS = 99;
  a.QuietOn = false;
  a.QuietEnd = "07:30";
  a.InvalidDays = 11;
  Settings b;
  ASSERT_TRUE(b.ApplyJSON(json::parse(base::MarshalJSON(a.ToJSON()))));
  EXPECT_EQ(base::MarshalJSON(b.ToJSON()), base::MarshalJSON(a.ToJSON()));

  // Keys without regard to case; null keeps a number or a text and clears quiet_on; a
  // wrong type is reported while the other members still apply.
  Settings c = Defaults();
  EXPECT_FALSE(c.ApplyJSON(
      json::parse(R"({"DAILY_CAP":9,"per_minute":"x","quiet_on":null,"Level":null,"quiet_start":5,"warmup_days":3})")));
  EXPECT_EQ(c.DailyCap, 9);
  // These are the values c started with: the wrong types next to them changed nothing.
  EXPECT_EQ(c.PerMinute, 6);
  EXPECT_FALSE(c.QuietOn.has_value());
  EXPECT_EQ(c.Level, "standard");
  EXPECT_EQ(c.QuietStart, "21:00");
  EXPECT_EQ(c.WarmupDays, 3);
  EXPECT_FALSE(c.ApplyJSON(json::parse(R"({"quiet_on":"yes"})")));
  EXPECT_FALSE(c.ApplyJSON(json::parse(R"([1])")));
  // A key that is not known is passed over and is not an error.
  EXPECT_TRUE(c.ApplyJSON(json::parse(R"({"unknown":1})")));
}

TEST(Settings, ScalingQuietHoursAndWarmup) {
  Settings s = Defaults();
  struct Case {
    int64_t per_minute;
    const char* level;
    int64_t want;
  } pm[] = {{1, "careful", 1}, {5, "careful", 3}, {6, "fast", 9}, {6, "standard", 6}};
  // 6 a minute becomes 9 under fast; under careful 5 becomes 3, and 1 stays 1, so the slower level
  // does not bring a low rate down to zero.
  for (const auto& c : pm) {
    s.PerMinute = c.per_minute;
    s.Level = c.level;
    EXPECT_EQ(s.perMinute(), c.want) << c.level;
  }
  s = Defaults();
  s.Level = "careful";
  auto e = s.effective();
  // Under careful the waits grow while the rate falls: the 4 second minimum becomes 8, the 90
  // second long pause 180, and 6 a minute becomes 3.
  EXPECT_EQ(e.DelayMinS, 8);
  EXPECT_EQ(e.LongPauseMaxS, 180);
  EXPECT_EQ(e.PerMinute, 3);

  // POSIX zone texts count westward, so the minus sign puts this zone five and a half hours east
  // of UTC. Quiet hours follow the local zone, so without it the results would depend on the
  // machine.
  testenv::SetTZ("IST-5:30");
  s = Defaults();
  // The start belongs to the quiet time. The window 21:00 to 08:00 crosses midnight, so in the
  // evening its end falls on the next day and in the early morning on the same day.
  auto [q1, end1] = s.QuietNow(At("2026-12-15T21:00:00+05:30"));
  EXPECT_TRUE(q1);
  EXPECT_EQ(end1, At("2026-12-16T08:00:00+05:30"));
  auto [q2, end2] = s.QuietNow(At("2026-12-15T07:59:30+05:30"));
  EXPECT_TRUE(q2);
  EXPECT_EQ(end2, At("2026-12-15T08:00:00+05:30"));
  // The end itself is no longer quiet.
  EXPECT_FALSE(s.QuietNow(At("2026-12-15T08:00:00+05:30")).first);
  // A window inside one day ends on that day.
  s.QuietStart = "09:00";
  s.QuietEnd = "17:00";
  EXPECT_EQ(s.QuietNow(At("2026-12-15T12:00:00+05:30")).second, At("2026-12-15T17:00:00+05:30"));
  EXPECT_FALSE(s.QuietNow(At("2026-12-15T17:00:00+05:30")).first);
  s.QuietOn = false;
  EXPECT_FALSE(s.QuietNow(At("2026-12-15T12:00:00+05:30")).first);

  s = Defaults();
  s.WarmupDays = 3;
  base::Time now = At("2026-12-15T12:00:00Z");
  store::Profile p;
  p.CreatedAt = now - 30h;
  // 30 hours is still within the three warm-up days, so only 60 of the 200 are allowed; 80 hours
  // is past the 72, and the full cap applies.
  EXPECT_EQ(s.DailyCapFor(p, now), 60);
  p.CreatedAt = now - 80h;
  EXPECT_EQ(s.DailyCapFor(p, now), 200);
  // With no creation time there is no age to reckon with, so warm-up does not lower the cap.
  p.CreatedAt = base::Time{};
  EXPECT_EQ(s.DailyCapFor(p, now), 200);
}

// Each test gets its own app.db with one number, a clock that stands still at now_ and a generator
// that always gives 0.5. Tests move time by assigning now_.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::SetTZ("IST-5:30");
    // The process id and the test name keep runs that overlap out of each other's files.
    dir_ = fs::temp_directory_path() / ("velqor-safety-" + std::to_string(testenv::Pid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = store::Open(ctx_, (dir_ / "app.db").string());
    ASSERT_TRUE(db) << db.error().What();
    db_ = *db;
    svc_ = std::make_unique<Service>(db_);
    now_ = At("2026-12-15T12:00:00+05:30");
    // The function reads now_ at each call, so a later assignment moves the service's clock too.
    svc_->Now = [this] { return now_; };
    // With both draws at 0.5 a gap lands in the middle of its range: 4 to 12 seconds gives 8.
    svc_->Rand = [] { return 0.5; };
    auto p = db_->CreateProfile(ctx_, "Main", now_ - 24h * 100);
    ASSERT_TRUE(p) << p.error().What();
    number_ = *p;
  }
  void TearDown() override {
    // The service and the fixture let go of the database before its files are deleted.
    svc_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  // Queues one item for the number. automatic decides whether quiet hours, gaps and same-recipient
  // spacing can hold it; each item in a test gets a key of its own.
  store::Item Add(const std::string& recipient, bool automatic, const std::string& key) {
    store::NewItem n;
    n.ProfileID = number_.ID;
    n.VoucherType = "Sales";
    n.Recipient = recipient;
    n.IdemKey = key;
    n.Auto = automatic;
    auto r = db_->Enqueue(ctx_, now_, n);
    EXPECT_TRUE(r) << r.error().What();
    return r->item;
  }
  // Logs n sends at one moment, to recipients ending in the index. Index 1 gives 919999900001, the
  // number the tests queue for; they do so here with operator items, which same-recipient spacing
  // does not hold.
  void LogSends(int n, base::Duration ago) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(store::LogSend(*db_, ctx_, number_.ID, "91999990000" + std::to_string(i), now_ - ago));
  }
  base::Context ctx_;
  fs::path dir_;
  std::shared_ptr<store::DB> db_;
  std::unique_ptr<Service> svc_;
  base::Time now_;
  store::Profile number_;
};

TEST_F(ServiceTest, PausedNumbersAndTheHoldingReason) {
  ASSERT_TRUE(svc_->Pause(ctx_, number_.ID, kOperatorPause));
  auto d = svc_->Next(ctx_, number_);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->item);
  EXPECT_EQ(d->reason, "");  // nothing due: nothing held
  Add("919999900001", false, "k1");
  d = svc_->Next(ctx_, number_);
  EXPECT_EQ(d->reason, "Paused: Paused by an operator.");
  // The view repeats the reason the last Next stored; it does not decide anew.
  EXPECT_EQ(svc_->ViewOf(ctx_, number_)->Holding, "Paused: Paused by an operator.");
  ASSERT_TRUE(svc_->Resume(ctx_, number_.ID));
  d = svc_->Next(ctx_, number_);
  ASSERT_TRUE(d->item);
  EXPECT_EQ(svc_->ViewOf(ctx_, number_)->Holding, "");
  // Only the copy in the test is changed: the decision takes the state from the profile it is
  // given.
  number_.State = store::StateBannedSuspected;
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason,
            "Paused: WhatsApp may have restricted this number. Check it on the WhatsApp page.");
}

TEST_F(ServiceTest, CapsHoldEveryItem) {
  Add("919999900001", false, "k1");
  // Two hours before noon is still today but outside the last minute, so only the daily limit can
  // hold the item. 200 sends already reach the cap of 200.
  LogSends(200, 2h);
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Daily limit of 200 messages reached; sending continues tomorrow.");
  // Everything logged so far lies before now_, so this empties the log for the next step.
  ASSERT_TRUE(store::PruneSendLog(*db_, ctx_, now_));
  // Today's sends and the last minute's are counted apart: five just over a minute
  // ago and five within it leave room for one more.
  LogSends(5, 61s);
  LogSends(5, 10s);
  auto room = svc_->Next(ctx_, number_);
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->item.has_value()) << room->reason;
  // The sixth send within the minute reaches the limit of 6.
  LogSends(1, 1s);
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting: at most 6 messages a minute.");
  ASSERT_TRUE(store::PruneSendLog(*db_, ctx_, now_));
  LogSends(6, 10s);
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting: at most 6 messages a minute.");
  Settings s = Defaults();
  s.Level = "careful";
  ASSERT_TRUE(svc_->Save(ctx_, s));
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting: at most 3 messages a minute.");
}

TEST_F(ServiceTest, QuietHoursAndGapsHoldOnlyAutomaticItems) {
  now_ = At("2026-12-15T22:30:00+05:30");
  auto a = Add("919999900001", true, "auto");
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Quiet hours: automatic messages wait until 08:00.");
  auto op = Add("919999900002", false, "op");
  auto d = svc_->Next(ctx_, number_);
  ASSERT_TRUE(d->item);
  // The operator's item overtakes the automatic one queued before it.
  EXPECT_EQ(d->item->ID, op.ID);

  // Right after a send the gap holds automatic items only.
  now_ = At("2026-12-15T12:00:00+05:30");
  // Claimed first, as it would otherwise still be due and, being an operator's, would pass the gap
  // that is checked below.
  ASSERT_TRUE(svc_->ClaimItem(ctx_, op.ID));
  ASSERT_TRUE(svc_->Sent(ctx_, number_, op));
  auto st = store::GetSafety(*db_, ctx_, number_.ID);
  // No long pause yet: a draw of 0.5 over 15 to 30 sets it after 15 + 8 = 23 sends, and this is
  // the first.
  EXPECT_EQ(st->NextSendAt, now_ + 8s);  // 4..12 with draws of 0.5
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting a short random time between messages.");
  auto op2 = Add("919999900003", false, "op2");
  EXPECT_EQ(svc_->Next(ctx_, number_)->item->ID, op2.ID);
  (void)a;
}

TEST_F(ServiceTest, SameRecipientSpacingDefersAutomaticItems) {
  auto a = Add("919999900001", true, "auto");
  // 15 seconds ago is inside the default spacing of 20, so the item is put off until 5 seconds
  // from now.
  ASSERT_TRUE(store::LogSend(*db_, ctx_, number_.ID, "919999900001", now_ - 15s));
  auto d = svc_->Next(ctx_, number_);
  ASSERT_TRUE(d);
  // No item and no reason, only the request to ask again, because the queue has just changed.
  EXPECT_TRUE(d->again);
  EXPECT_FALSE(d->item);
  auto row = db_->GetItem(ctx_, a.ID);
  EXPECT_EQ(row->Status, store::StatusScheduled);
  EXPECT_EQ(row->NextAttemptAt, now_ + 5s);
  EXPECT_FALSE(svc_->Next(ctx_, number_)->item);  // no longer due
  auto op = Add("919999900001", false, "op");
  EXPECT_EQ(svc_->Next(ctx_, number_)->item->ID, op.ID);
}

TEST_F(ServiceTest, LongPausesAndTheBreaker) {
  Settings s = Defaults();
  // Equal minimum and maximum take chance out: a long pause comes after exactly 2 sends and lasts
  // 60 seconds.
  s.LongEveryMin = 2;
  s.LongEveryMax = 2;
  s.DelayMinS = 10;
  s.DelayMaxS = 10;
  s.LongPauseMinS = 60;
  s.LongPauseMaxS = 60;
  s.BreakerFailures = 3;
  ASSERT_TRUE(svc_->Save(ctx_, s));
  // This item was never queued; Sent needs only its recipient, for the send log.
  store::Item it;
  it.Recipient = "919999900001";
  ASSERT_TRUE(svc_->Sent(ctx_, number_, it));
  EXPECT_EQ(store::GetSafety(*db_, ctx_, number_.ID)->NextSendAt, now_ + 10s);
  ASSERT_TRUE(svc_->Sent(ctx_, number_, it));
  auto st = store::GetSafety(*db_, ctx_, number_.ID);
  // The second send reaches the count of 2: the long pause replaces the 10 second gap, it is not
  // added to it, and counting starts again.
  EXPECT_EQ(st->NextSendAt, now_ + 60s);
  EXPECT_EQ(st->SinceLong, 0);

  EXPECT_FALSE(*svc_->Failed(ctx_, number_, "e1"));
  EXPECT_FALSE(*svc_->Failed(ctx_, number_, "e2"));
  ASSERT_TRUE(svc_->Sent(ctx_, number_, it));  // a success restarts the count
  EXPECT_FALSE(*svc_->Failed(ctx_, number_, "e1"));
  EXPECT_FALSE(*svc_->Failed(ctx_, number_, "e2"));
  // True only from the call that pauses the number, with the count and the last error at that
  // moment put into the reason.
  EXPECT_TRUE(*svc_->Failed(ctx_, number_, "timeout"));
  st = store::GetSafety(*db_, ctx_, number_.ID);
  EXPECT_EQ(st->PauseReason,
            "3 messages in a row failed to send (last error: timeout). Check the connection and WhatsApp, then press "
            "Resume.");
  EXPECT_FALSE(*svc_->Failed(ctx_, number_, "again"));  // already paused: first reason stays
  // Failures are still counted while the number is paused.
  EXPECT_EQ(store::GetSafety(*db_, ctx_, number_.ID)->Failures, 4);
  ASSERT_TRUE(svc_->Resume(ctx_, number_.ID));
  st = store::GetSafety(*db_, ctx_, number_.ID);
  EXPECT_FALSE(st->Paused);
  EXPECT_EQ(st->Failures, 0);
}

TEST_F(ServiceTest, PerNumberSettingsAndInvalidNumbers) {
  ASSERT_TRUE(store::SetNumberSafety(*db_, ctx_, number_.ID, R"({"daily_cap":500})", now_));
  Settings g = Defaults();
  g.PerMinute = 2;
  ASSERT_TRUE(svc_->Save(ctx_, g));
  auto f = svc_->For(ctx_, number_.ID);
  EXPECT_TRUE(f->second);
  EXPECT_EQ(f->first.DailyCap, 500);
  EXPECT_EQ(f->first.PerMinute, 2);  // follows the global value
  // A zero in the number's own row takes the built-in default of 200, not the common 50: only a
  // member left out follows the common settings.
  ASSERT_TRUE(store::SetNumberSafety(*db_, ctx_, number_.ID, R"({"daily_cap":0})", now_));
  g.DailyCap = 50;
  ASSERT_TRUE(svc_->Save(ctx_, g));
  EXPECT_EQ(svc_->For(ctx_, number_.ID)->first.DailyCap, 200);
  ASSERT_TRUE(store::SetNumberSafety(*db_, ctx_, number_.ID, "not json", now_));
  // A row that cannot be parsed counts as no row at all.
  EXPECT_FALSE(svc_->For(ctx_, number_.ID)->second);

  Settings own = Defaults();
  own.DailyCap = 77;
  own.BreakerFailures = 999;  // always global
  ASSERT_TRUE(svc_->SaveFor(ctx_, number_.ID, own));
  auto row = store::GetNumberSafety(*db_, ctx_, number_.ID);
  // The keys are sorted, and the two settings that are always global are left out of the row.
  EXPECT_EQ(**row,
            "{\"daily_cap\":77,\"delay_max_s\":12,\"delay_min_s\":4,\"level\":\"standard\",\"long_every_max\":30,"
            "\"long_every_min\":15,\"long_pause_max_s\":90,\"long_pause_min_s\":30,\"per_minute\":6,\"quiet_end\":"
            "\"08:00\",\"quiet_on\":true,\"quiet_start\":\"21:00\",\"same_recipient_s\":20,\"warmup_days\":0}");

  // 31 days is past the 30 for which a mark counts. The entry is still listed but no longer blocks
  // the recipient; marking it again renews it.
  ASSERT_TRUE(store::MarkInvalid(*db_, ctx_, "919999900009", kInvalidReason, now_ - 24h * 31));
  EXPECT_FALSE(*svc_->KnownInvalid(ctx_, "919999900009"));
  EXPECT_EQ(store::ListInvalid(*db_, ctx_)->size(), 1u);
  ASSERT_TRUE(svc_->RememberInvalid(ctx_, "919999900009"));
  EXPECT_TRUE(*svc_->KnownInvalid(ctx_, "919999900009"));
  ASSERT_TRUE(store::ClearInvalid(*db_, ctx_, ""));
  EXPECT_TRUE(store::ListInvalid(*db_, ctx_)->empty());
}

// The settings are kept between decisions; a write through the service, through
// the store, or by another connection to app.db is seen at the next one.
TEST_F(ServiceTest, KeptSettingsFollowEveryWrite) {
  Add("919999900001", false, "k1");
  // Three sends in the last minute stay fixed while the limit changes, so each decision shows
  // which settings were used: 6 sends, 3 holds, 4 sends, 3 holds, 2 holds and 5 sends.
  LogSends(3, 10s);
  EXPECT_TRUE(svc_->Next(ctx_, number_)->item.has_value());
  Settings g = Defaults();
  g.PerMinute = 3;
  ASSERT_TRUE(svc_->Save(ctx_, g));
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting: at most 3 messages a minute.");
  ASSERT_TRUE(store::SetNumberSafety(*db_, ctx_, number_.ID, R"({"per_minute":4})", now_));
  EXPECT_TRUE(svc_->Next(ctx_, number_)->item.has_value());
  EXPECT_EQ(svc_->For(ctx_, number_.ID)->first.PerMinute, 4);
  ASSERT_TRUE(store::DeleteNumberSafety(*db_, ctx_, number_.ID));
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting: at most 3 messages a minute.");

  // A write over this connection goes past the store handle of the service, so it can be noticed
  // only through SQLite itself.
  auto other = base::sqlite::DB::Open((dir_ / "app.db").string());
  ASSERT_TRUE(other) << other.error().What();
  // An UPDATE is enough, since Save above has already created the row.
  ASSERT_TRUE((*other)->Exec("UPDATE settings SET value = ? WHERE key = 'safety_settings'",
                             {R"({"per_minute":2,"quiet_on":false})"}));
  EXPECT_EQ(svc_->GlobalSettings(ctx_).PerMinute, 2);
  EXPECT_EQ(svc_->Next(ctx_, number_)->reason, "Waiting: at most 2 messages a minute.");
  // By now it is remembered that this number has no row of its own; that must be dropped too, or
  // the limit would stay at 2.
  ASSERT_TRUE((*other)->Exec("INSERT INTO safety_number_settings (profile_id, settings, updated_at) VALUES (?, ?, '')",
                             {number_.ID, R"({"per_minute":5})"}));
  EXPECT_TRUE(svc_->Next(ctx_, number_)->item.has_value());
}

TEST_F(ServiceTest, ViewShowsNullForPastNextSend) {
  // Stored directly, to have a next send time that has already passed.
  store::SafetyState st;
  st.ProfileID = number_.ID;
  st.NextSendAt = now_ - 1s;
  ASSERT_TRUE(store::SaveSafety(*db_, ctx_, st));
  auto v = svc_->ViewOf(ctx_, number_);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ToJSON()["next_send_at"].is_null());
  EXPECT_EQ(v->DailyCap, 200);
  EXPECT_EQ(v->PerMinute, 6);
}

}  // namespace
}  // namespace velqor::safety
