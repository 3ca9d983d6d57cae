/*
 * Tests the record-based service manager with real processes and signals, and then the interrupt
 * contexts. One service test drives a record from creation to deletion around a sleeping child;
 * the other makes the test process itself the service by setting the variables Start would set.
 */
#include "internal/platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep runs and tests apart; a folder left by an earlier process
    // with the same pid is removed first.
    root_ = fs::temp_directory_path() / ("velqor-svc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  bool WaitState(const ServiceManager& m, ServiceState want) {
    // A failed Query counts as not there yet, so the wait goes on.
    return testenv::WaitUntil([&] {
      auto s = m.Query("Svc");
      return s && *s == want;
    });
  }
  fs::path root_;
};

TEST_F(ServiceTest, RecordLifecycle) {
  ServiceManager m(root_);
  EXPECT_TRUE(m.Query("Svc").error().Is(ErrServiceDoesNotExist));
  ServiceConfig cfg{"Velqor Connector", "Sends vouchers.", "/bin/sleep 30", StartType::Automatic};
  ASSERT_TRUE(m.Create("Svc", cfg));
  EXPECT_TRUE(m.Create("Svc", cfg).error().Is(ErrServiceExists));
  cfg.BinaryPathName = "\"/bin/sleep\" 30";
  ASSERT_TRUE(m.UpdateConfig("Svc", cfg));
  EXPECT_EQ(m.Config("Svc")->BinaryPathName, "\"/bin/sleep\" 30");
  ASSERT_TRUE(m.SetRecoveryActions("Svc", {{10, 10, 10}, 86400}));
  EXPECT_EQ(m.Recovery("Svc")->RestartDelaysSeconds, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(*m.Query("Svc"), ServiceState::Stopped);
  EXPECT_TRUE(m.Stop("Svc").error().Is(ErrServiceNotActive));

  ASSERT_TRUE(m.Start("Svc"));
  // sleep never reports a state, so the record stays at start_pending while the process lives.
  EXPECT_NE(*m.Query("Svc"), ServiceState::Stopped);
  EXPECT_TRUE(m.Start("Svc").error().Is(ErrServiceAlreadyRunning));
  ASSERT_TRUE(m.Stop("Svc"));
  // Nobody writes "stopped" here; Query answers it once the pid is dead.
  EXPECT_TRUE(WaitState(m, ServiceState::Stopped));
  ASSERT_TRUE(m.Delete("Svc"));
  EXPECT_FALSE(m.Exists("Svc"));
}

TEST_F(ServiceTest, DispatcherReportsStatesAndTurnsTerminationIntoStop) {
  ServiceManager m(root_);
  ASSERT_TRUE(m.Create("Svc", {"d", "d", "/bin/true", StartType::Manual}));
  testenv::SetEnv("VELQOR_SERVICE_MANAGER", "1");
  testenv::SetEnv("VELQOR_SERVICE_RECORD", (root_ / "Svc.json").c_str());
  EXPECT_TRUE(StartedByServiceManager());
  std::thread killer;
  auto st = RunServiceDispatcher("Svc", [&](const std::vector<std::string>&, base::Chan<ServiceControl>& req,
                                            const std::function<void(ServiceState, bool)>& report) {
    report(ServiceState::Running, true);
    EXPECT_EQ(*m.Query("Svc"), ServiceState::Running);
    // The signal comes from a second thread while this one goes on to wait in Recv.
    killer = std::thread([] { ::kill(::getpid(), SIGTERM); });
    auto c = req.Recv();
    EXPECT_EQ(c, ServiceControl::Stop);
    report(ServiceState::StopPending, false);
    return std::make_pair(false, 0u);
  });
  killer.join();
  // Cleared before the assertion that can end the test, so that later tests do not see them.
  testenv::UnsetEnv("VELQOR_SERVICE_MANAGER");
  testenv::UnsetEnv("VELQOR_SERVICE_RECORD");
  ASSERT_TRUE(st) << st.error().What();
  // The recorded pid is this live process, so the answer comes from the state the dispatcher wrote
  // last.
  EXPECT_EQ(*m.Query("Svc"), ServiceState::Stopped);
  EXPECT_FALSE(StartedByServiceManager());
}

}  // namespace
}  // namespace velqor::platform

#include "internal/platform/signals.h"

namespace velqor::platform {
namespace {

// Sleep tells the cases apart: false when a signal cuts the wait short, true when the whole time
// passes.
TEST(Signals, InterruptCancelsTheContextOnce) {
  auto [ctx, release] = NotifyInterrupt(base::Context::Background());
  EXPECT_FALSE(ctx.Done());
  ::kill(::getpid(), SIGINT);
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err().Is(base::ErrCanceled));
  release();
  // A signal the first use no longer watched is not read by the next one.
  auto [ctx1b, release1b] = NotifyInterrupt(base::Context::Background());
  ::raise(SIGTERM);  // the handler has run when raise returns
  EXPECT_FALSE(ctx1b.Sleep(std::chrono::seconds(5)));
  ::raise(SIGTERM);  // lands in the pipe after the watcher is gone
  release1b();
  // A second use starts clean.
  auto [ctx2, release2] = NotifyInterrupt(base::Context::Background());
  // A SIGTERM left over from the step above would end this wait early.
  EXPECT_TRUE(ctx2.Sleep(std::chrono::milliseconds(20)));
  release2();
  // No signal came this time: release itself ends the context.
  EXPECT_TRUE(ctx2.Done());
}

}  // namespace
}  // namespace velqor::platform
