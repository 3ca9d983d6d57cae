/*
 * Runs the item hook and the watcher against a real log in a temporary directory and compares the
 * lines they write. The fixture supplies a clock that the tests set by hand and a reader that
 * returns just the lines added since its last call, so each step checks its own effect. Most
 * watcher tests call look directly, one pass at a time, with lambdas over local variables as
 * lookups; changing a variable between passes plays a change in the store. The last test runs the
 * loop on a thread.
 */
#include "internal/supportlog/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include "base/mutex.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace fs = std::filesystem;

namespace velqor::supportlog {
namespace {

// The clock handed to the log reads now_ through this fixture, so the log must not be asked for
// the time once the fixture is gone.
class FeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a POSIX zone text the sign counts westward, so this is five and a half hours ahead of
    // UTC. A fixed zone keeps the local dates the same on every machine.
    testenv::SetTZ("IST-5:30");
    dir_ = fs::path(::testing::TempDir()) /
           ("supportlog-watch-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The directory name is the same in each run, and lines left by an earlier run would be read
    // as new ones.
    fs::remove_all(dir_);
    now_ = base::FromLocal(2025, 4, 1, 9, 30, 5);
    log_ = Open(dir_.string());
    log_->Now = [this] { return now_.load(); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The lines written since the last call, oldest first, as "LEVEL EVENT [ref] text".
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    auto entries = log_->Read(base::LocalDate(now_.load()), false, "", 0);
    if (!entries) return out;
    // Entries come newest first; walking them backwards gives the order of writing.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string l = it->Level + " " + it->Event + " ";
      if (!it->Ref.empty()) l += "[" + it->Ref + "] ";
      out.push_back(l + it->Text);
    }
    // The bound keeps the start inside the list if the day's log holds fewer entries than were
    // seen before, as after a change of day.
    std::vector<std::string> fresh(out.begin() + static_cast<long>(std::min(seen_, out.size())), out.end());
    seen_ = out.size();
    return fresh;
  }

  fs::path dir_;
  // Atomic because the log's clock is also read on the watcher's thread in
  // WatchStopsWithItsContext.
  std::atomic<base::Time> now_;
  std::shared_ptr<Log> log_;
  size_t seen_ = 0;
};

store::Item MakeItem(std::string id, std::string recipient, std::string source) {
  store::Item it;
  it.ID = std::move(id);
  it.Recipient = std::move(recipient);
  it.Source = std::move(source);
  it.Attempts = 1;
  return it;
}

// One item goes through its life under a bound reference, a resend inherits that reference, and
// items without one show their source instead. The lines are compared at the end in one list,
// which also fixes their order.
TEST_F(FeederTest, FollowWritesOneLinePerEvent) {
  auto hook = Follow(log_);
  std::string ref = log_->NewRef();
  log_->Bind("item-1", ref);
  store::Item drop = MakeItem("item-1", "919876543210", "drop");
  hook(store::EventSent, drop);
  hook(store::EventDelivered, drop);
  hook(store::EventRead, drop);

  store::Item resend = MakeItem("item-2", "919876543210", "drop");
  // item-2 was never bound itself; its reference must come through item-1.
  resend.ResendOf = "item-1";
  hook(store::EventResend, resend);
  EXPECT_EQ(log_->RefOf("item-2"), ref);

  store::Item api = MakeItem("item-3", "919123456789", "bridge");
  api.Attempts = 2;
  // Holds both a credential and a phone number, so the line shows that the error text was scrubbed
  // of each.
  api.LastError = "dial tcp: token=abc123 refused for +919123456789";
  hook(store::EventRetry, api);
  api.LastError = "number is not on WhatsApp";
  hook(store::EventFailed, api);
  // Two patterns meet here: the bearer value is replaced first, then the key word together with
  // that replacement, which leaves a single "[removed]".
  api.LastError = "send: Authorization: Bearer abc.def";
  hook(store::EventFailed, api);
  api.LastError = "whatsapp: not linked";
  hook(store::EventBlocked, api);
  api.LastError.clear();
  hook(store::EventCancelled, api);
  // An event name that matches no branch writes nothing, so the expected list has no line for it.
  hook("unknown", api);
  // Five digits are too few to mask, and with an empty source there are no brackets after the
  // recipient.
  store::Item plain = MakeItem("item-4", "12345", "");
  hook(store::EventSent, plain);

  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "INFO SENT [F0001] to *******43210 | attempt 1",
          "INFO DELIVERED [F0001] to *******43210",
          "INFO SEEN [F0001] to *******43210",
          "INFO RESEND [F0001] to *******43210: queued again",
          "WARN RETRY W09: to *******56789 (bridge) | attempt 2 failed: dial tcp: [removed] refused for *******56789",
          "ERROR FAILED E08: to *******56789 (bridge) | number is not on WhatsApp",
          "ERROR FAILED E07: to *******56789 (bridge) | send: [removed]",
          "WARN WAITING W07: to *******56789 (bridge): the sending number is not connected: whatsapp: not linked",
          "INFO CANCELLED to *******56789 (bridge)",
          "INFO SENT to 12345 | attempt 1",
      }));
  auto entries = log_->Read("", true, "e08", 0);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Todo, E08.Todo);

  Follow(nullptr)(store::EventSent, drop);  // an absent log is harmless
}

store::Profile MakeProfile(std::string id, std::string label, std::string phone, std::string state) {
  store::Profile p;
  p.ID = std::move(id);
  p.Label = std::move(label);
  p.WAPhone = std::move(phone);
  p.State = std::move(state);
  return p;
}

// Follows four numbers through state changes, one pass after each. A number is named by its masked
// phone, by the phone of the pass before, or by its label, in that order.
TEST_F(FeederTest, WatcherReportsChangesOfNumbers) {
  std::vector<store::Profile> profiles = {
      MakeProfile("a", "Shop", "919876543210", store::StateConnected),
      MakeProfile("b", "Office", "919811111111", store::StateDisconnected),
      MakeProfile("c", "Spare", "", store::StateUnlinked),
      MakeProfile("d", "Banned", "919822222222", store::StateBannedSuspected),
  };
  bool fail = false;
  Watcher w(
      log_,
      [&](const base::Context&) -> base::Result<std::vector<store::Profile>> {
        if (fail) return base::Fail("database is locked");
        return profiles;
      },
      nullptr, nullptr);
  base::Context ctx;
  // First sight: "b" is disconnected and "c" unlinked, and both stay silent because no change was
  // seen.
  w.look(ctx);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "INFO WHATSAPP *******43210 connected",
                         "WARN WHATSAPP W08: *******22222: WhatsApp has temporarily banned this number",
                     }));
  w.look(ctx);
  EXPECT_TRUE(Lines().empty());

  profiles[0].State = store::StateDisconnected;
  profiles[1].State = store::StateConnected;
  // Pairing has no line of its own, so "c" is missing from the lines of this pass.
  profiles[2].State = store::StatePairing;
  profiles[3].State = store::StateConnected;
  w.look(ctx);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "WARN WHATSAPP W06: *******43210: disconnected",
                         "INFO WHATSAPP *******11111 connected",
                         "INFO WHATSAPP *******22222 connected",
                     }));

  // Logged out: the phone is cleared, the number keeps the name it had; a number
  // that never had a phone stays silent and is named by its label elsewhere.
  profiles[0] = MakeProfile("a", "Shop", "", store::StateUnlinked);
  profiles[2].State = store::StateUnlinked;
  profiles[3].State = store::StateBannedSuspected;
  w.look(ctx);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "WARN WHATSAPP W05: *******43210: logged out",
                         "WARN WHATSAPP W08: *******22222: WhatsApp has temporarily banned this number",
                     }));

  // The change of "b" falls into a pass whose lookup fails. Nothing is written then, but the old
  // state stays remembered and the next good pass reports the disconnect.
  fail = true;
  profiles[1].State = store::StateDisconnected;
  w.look(ctx);
  EXPECT_TRUE(Lines().empty());
  fail = false;
  // "c" has had no phone in any pass, so its label "Spare" names it.
  profiles[2].State = store::StateConnected;
  w.look(ctx);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "WARN WHATSAPP W06: *******11111: disconnected",
                         "INFO WHATSAPP Spare connected",
                     }));
}

// Both numbers stay in the pairing state, which writes no state lines, so what appears comes from
// the holding reasons alone.
TEST_F(FeederTest, WatcherReportsHoldingReasonsOnce) {
  std::vector<store::Profile> profiles = {MakeProfile("a", "Shop", "919876543210", store::StatePairing),
                                          MakeProfile("b", "Office", "", store::StatePairing)};
  bool pending = true;
  int pending_calls = 0;
  // The reason of "a" contains a phone number to prove that reasons are scrubbed too; that of "b"
  // begins with "Waiting" and is dropped as ordinary pacing.
  std::map<std::string, std::string> reasons = {{"a", "Daily limit of 200 reached; call +919876543210."},
                                                {"b", "Waiting a short random time between messages."}};
  Watcher w(
      log_, [&](const base::Context&) -> base::Result<std::vector<store::Profile>> { return profiles; },
      [&](const base::Context&) {
        ++pending_calls;
        return pending;
      },
      [&](const base::Context&, const store::Profile& p) { return reasons[p.ID]; });
  base::Context ctx;
  w.look(ctx);
  // The second pass finds the same reason and adds no line.
  w.look(ctx);
  // Once per pass, not once per number: the answer is the same for every number of
  // a pass, and each question counts the queue.
  EXPECT_EQ(pending_calls, 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "WARN WAITING W08: *******43210: Daily limit of 200 reached; call *******43210.",
                     }));
  pending = false;  // nothing waits: the reason clears without a line
  w.look(ctx);
  EXPECT_TRUE(Lines().empty());
  pending = true;
  w.look(ctx);
  EXPECT_EQ(Lines().size(), 1u);  // the same reason, written afresh

  // Without a holding lookup no reason can be formed, even though something is pending. A fresh
  // watcher has no remembered reasons that could hide a line.
  Watcher no_holding(
      log_, [&](const base::Context&) -> base::Result<std::vector<store::Profile>> { return profiles; },
      [&](const base::Context&) { return true; }, nullptr);
  no_holding.look(ctx);
  EXPECT_TRUE(Lines().empty());
}

// Each file is 91 days old at the pass that must remove it: 2024-12-31 seen from April 1, and
// 2025-01-01 seen from April 2.
TEST_F(FeederTest, WatcherPrunesOnFirstPassAndNewDay) {
  auto day_file = [&](const char* day) { return fs::path(log_->Path(day)); };
  auto touch = [&](const char* day) {
    fs::create_directories(dir_);
    std::ofstream(day_file(day)) << "x\n";
  };
  touch("2024-12-31");
  // Pruning comes before the lookup of numbers, so it works without a profiles function.
  Watcher w(log_, nullptr, nullptr, nullptr);
  base::Context ctx;
  w.look(ctx);
  EXPECT_FALSE(fs::exists(day_file("2024-12-31")));
  touch("2025-01-01");
  w.look(ctx);  // same day: no prune
  EXPECT_TRUE(fs::exists(day_file("2025-01-01")));
  // One second past local midnight is still April 1 in UTC, so this passes only if the day is
  // taken in local time.
  now_ = base::FromLocal(2025, 4, 2, 0, 0, 1);
  w.look(ctx);
  EXPECT_FALSE(fs::exists(day_file("2025-01-01")));
}

// Calls Run rather than Watch, whose 10 s interval would be too slow for three passes.
TEST_F(FeederTest, WatchStopsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Mutex mu;
  std::condition_variable cv;
  int passes = 0;
  Watcher w(
      log_,
      [&](const base::Context&) -> base::Result<std::vector<store::Profile>> {
        base::MutexLock g(mu);
        ++passes;
        cv.notify_all();
        return std::vector<store::Profile>{};
      },
      nullptr, nullptr);
  std::jthread t([&, c = ctx] { w.Run(c, std::chrono::milliseconds(5)); });
  bool looped;
  {
    base::MutexLock lk(mu);
    // The wait is bounded, and its result is checked after the join. Leaving the test before
    // cancel would block in the destructor of the jthread, since Run heeds its context and not a
    // stop token.
    looped = cv.wait_for(lk.Native(), testenv::kWait, [&] { return passes >= 3; });
  }
  cancel();
  t.join();
  // Run returned (the join) after it had kept looking, pass after pass.
  EXPECT_TRUE(looped) << "the watcher looked " << passes << " times in 5s";
}

}  // namespace
}  // namespace velqor::supportlog
