// The service control manager on Windows, with this test program as the service
// (its "--velqor-child-service" form).
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/cmdline.h"
#include "internal/platform/process.h"
#include "internal/platform/service.h"
#include "testing/testenv/wait.h"

namespace velqor::platform {
namespace {

// A failed query counts as "not yet", so an error while the service changes state does not end the
// wait early.
bool WaitState(const ServiceManager& m, const std::string& name, ServiceState want) {
  return testenv::WaitUntil([&] {
    auto s = m.Query(name);
    return s && *s == want;
  });
}

// Walks one service through create, update, start, stop and delete. Each step relies on the state
// the step before left, and the refused calls in between check the error for that state.
TEST(ServiceWin, LifecycleUnderTheServiceManager) {
  ServiceManager m = ServiceManager::Connect();
  // The process ID keeps the name apart from that of another test process running at the same
  // time.
  const std::string name = "VelqorTest" + std::to_string(::GetCurrentProcessId());
  const std::string exe = Executable().value_or("");
  EXPECT_TRUE(m.Query(name).error().Is(ErrServiceDoesNotExist));
  // The third field is a whole command line, so only the program's path is quoted and the
  // arguments follow outside the quotes.
  ServiceConfig cfg{name + " display", "Sends vouchers.", QuoteArg(exe) + " --velqor-child-service " + name,
                    StartType::Manual};
  auto created = m.Create(name, cfg);
  ASSERT_TRUE(created) << created.error().What();
  EXPECT_TRUE(m.Exists(name));
  EXPECT_TRUE(m.Create(name, cfg).error().Is(ErrServiceExists));
  // The start type and command line stay as they were, so the checks below also show that an
  // update keeps them.
  cfg.Description = "Sends vouchers and reminders.";
  cfg.DisplayName = name + " Service";
  auto updated = m.UpdateConfig(name, cfg);
  ASSERT_TRUE(updated) << updated.error().What();
  auto got = m.Config(name);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->DisplayName, name + " Service");
  EXPECT_EQ(got->Description, "Sends vouchers and reminders.");
  EXPECT_EQ(got->BinaryPathName, cfg.BinaryPathName);
  EXPECT_EQ(got->Start, StartType::Manual);
  // Accepted; reading the actions back is left to a real system (Wine keeps none).
  EXPECT_TRUE(m.SetRecoveryActions(name, {{10, 10, 10}, 86400}));
  EXPECT_EQ(*m.Query(name), ServiceState::Stopped);
  EXPECT_TRUE(m.Stop(name).error().Is(ErrServiceNotActive));

  // Windows can return from a start or stop request while the change is still pending, so each is
  // followed by a wait before the next call that depends on it.
  ASSERT_TRUE(m.Start(name));
  EXPECT_TRUE(WaitState(m, name, ServiceState::Running));
  EXPECT_TRUE(m.Start(name).error().Is(ErrServiceAlreadyRunning));
  ASSERT_TRUE(m.Stop(name));
  EXPECT_TRUE(WaitState(m, name, ServiceState::Stopped));
  // Windows may only mark a service for deletion while handles to it are open, hence the polling
  // before the name is checked.
  ASSERT_TRUE(m.Delete(name));
  (void)testenv::WaitUntil([&] { return !m.Exists(name); });
  EXPECT_FALSE(m.Exists(name));
  EXPECT_TRUE(m.Delete(name).error().Is(ErrServiceDoesNotExist));
}

// The expected text is the sentence ErrorText has for ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, so
// it does not vary with the system's language.
TEST(ServiceWin, DispatcherOutsideTheManagerIsRefused) {
  EXPECT_FALSE(StartedByServiceManager());
  auto st = RunServiceDispatcher("Svc", [](const auto&, auto&, const auto&) { return std::make_pair(false, 0u); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "The service process could not connect to the service controller.");
}

}  // namespace
}  // namespace velqor::platform
