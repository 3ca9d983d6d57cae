/*
 * Drives the keep-alive loop through a real client and a fake server, with time moved by hand. The
 * server is told to answer, drop or hold pings, and the tests compare the pings it counted with
 * the events and log lines of the client. Before each advance a test waits until the loop has
 * registered its next timer; otherwise the clock could pass a moment that nobody is waiting for
 * yet.
 */
#include "testing/clienttest/login_testutil.h"
#include "testing/testenv/wait.h"

namespace corvimbel {
namespace {

using namespace logintest;

class KeepAliveTest : public LoginTest {
 protected:
  void SetUp() override {
    StartServer();
    Linked();
    MakeClient(Options(/*keep_alive=*/true));
    ConnectLoggedIn();
  }
  // The keep-alive task is asleep until its next ping, 20 s from now (Rand gives 0).
  void WaitInterval() { ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 20s)); }
  // Waits for at least n pings and then asks for exactly n, so one ping too many fails as well.
  void WaitPings(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
         accounts->Pings() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(accounts->Pings(), n);
  }
};

TEST_F(KeepAliveTest, PingsGoOutEveryIntervalWhileTheyAreAnswered) {
  for (size_t i = 1; i <= 3; i++) {
    WaitInterval();
    // One second short of the interval no new ping may have gone out; the next second brings it.
    clock->Advance(19s);
    EXPECT_EQ(accounts->Pings(), i - 1);
    clock->Advance(1s);
    WaitPings(i);
  }
  auto pings = server->WaitSession(0)->Received();
  auto ping = std::find_if(pings.begin(), pings.end(), [](const Node& n) { return IsIQ(n, "w:p", "get"); });
  ASSERT_NE(ping, pings.end());
  EXPECT_EQ(ping->AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID());
  EXPECT_TRUE(ping->Content.IsAbsent());
  EXPECT_EQ(rec.Count(events::Kind::KeepAliveTimeout), 0u);
}

TEST_F(KeepAliveTest, FailuresCountUpAndAForcedReconnectFollowsAfterThreeMinutes) {
  accounts->SetPingMode(fakewa::PingMode::Drop);
  // Rounds last 30 s, so the sixth ends at exactly 180 s. That does not exceed the limit, and a
  // seventh is needed.
  base::Time start = clock->Now();
  int failures = 0;
  // Each round: 20 s asleep, then 10 s waiting for an answer that never comes.
  while (clock->Now() - start <= 180s) {
    WaitInterval();
    clock->Advance(20s);
    WaitPings(static_cast<size_t>(failures) + 1);
    ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 10s));
    clock->Advance(10s);
    failures++;
    auto t = rec.Wait<events::KeepAliveTimeout>(static_cast<size_t>(failures));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ErrorCount, failures);
    EXPECT_EQ(t->LastSuccess, start);
  }
  EXPECT_EQ(failures, 7);  // the first failure more than 180 s after the start: at 210 s
  EXPECT_TRUE(WaitLog("Forcing reconnect due to keepalive failure"));
  EXPECT_TRUE(rec.Wait<events::Disconnected>());
  EXPECT_TRUE(server->WaitSession(1));
}

TEST_F(KeepAliveTest, LateAnswerFailsAndASuccessAfterFailuresRestores) {
  accounts->SetPingMode(fakewa::PingMode::Hold);
  // Answered after 9 s: a success.
  WaitInterval();
  clock->Advance(20s);
  WaitPings(1);
  ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 10s));
  clock->Advance(9s);
  ASSERT_EQ(accounts->ReleasePings(), 1u);
  // Once the loop sleeps again the answer has been handled, so the missing timeout event is a real
  // result.
  WaitInterval();
  EXPECT_EQ(rec.Count(events::Kind::KeepAliveTimeout), 0u);
  // Three pings not answered within 10 s; the late answers are dropped.
  for (size_t i = 2; i <= 4; i++) {
    clock->Advance(20s);
    WaitPings(i);
    ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 10s));
    clock->Advance(11s);
    ASSERT_TRUE(rec.Wait<events::KeepAliveTimeout>(i - 1));
    accounts->ReleasePings();
    WaitInterval();
  }
  accounts->SetPingMode(fakewa::PingMode::Answer);
  clock->Advance(20s);
  ASSERT_TRUE(rec.Wait<events::KeepAliveRestored>());
  WaitInterval();
  clock->Advance(20s);
  // One answered ping, three failed, the one that restored and this one make six.
  WaitPings(6);
  WaitInterval();
  EXPECT_EQ(rec.Count(events::Kind::KeepAliveRestored), 1u);
  EXPECT_EQ(LogCount("Keepalive timed out"), 3u);
}

}  // namespace
}  // namespace corvimbel
