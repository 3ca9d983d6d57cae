// Processes on Windows. The test program doubles as the child these tests start: a
// first argument of "--velqor-child-..." makes it that child before the tests run.
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/process.h"
#include "internal/platform/service.h"
#include "testing/testenv/wait.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

std::string Self() { return Executable().value_or(""); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child's parts.
int ChildMain(const std::vector<std::string>& args) {
  const std::string& mode = args[1];
  if (mode == "--velqor-child-env") {
    // What it was given: its arguments and variables, and an empty input.
    std::string line;
    bool empty_input = !std::getline(std::cin, line);
    std::printf("%s|%s|%s|%s|%s\n", args.size() > 2 ? args[2].c_str() : "", std::getenv("VELQOR_SPAWN_KEPT"),
                std::getenv("VELQOR_SPAWN_SET"), std::getenv("VELQOR_SPAWN_NEW"), empty_input ? "stdin-empty" : "?");
    std::fprintf(stderr, "to-stderr\n");
    return 0;
  }
  if (mode == "--velqor-child-echo") {
    _setmode(_fileno(stdout), _O_BINARY);  // its own line ends, not the C library's
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::printf("got %s\r\n", line.c_str());
      std::fflush(stdout);
    }
    std::printf("bye");
    return 0;
  }
  if (mode == "--velqor-child-sleep") {
    ::Sleep(600000);
    return 0;
  }
  if (mode == "--velqor-child-service") {
    // Runs as the service the manager started, which it must know; stops on the
    // stop control.
    if (!StartedByServiceManager()) return 4;
    auto st =
        RunServiceDispatcher(args.size() > 2 ? args[2] : "",
                             [](const std::vector<std::string>&, base::Chan<ServiceControl>& req, const auto& report) {
                               report(ServiceState::StartPending, false);
                               report(ServiceState::Running, true);
                               while (auto c = req.Recv()) {
                                 if (*c == ServiceControl::Stop || *c == ServiceControl::Shutdown) break;
                               }
                               report(ServiceState::StopPending, false);
                               return std::make_pair(false, 0u);
                             });
    return st ? 0 : 2;
  }
  return 3;
}

struct ChildSwitch {
  ChildSwitch() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
      args.push_back(std::move(s));
    }
    ::LocalFree(argv);
    if (args.size() >= 2 && args[1].rfind("--velqor-child-", 0) == 0) {
      std::fflush(stdout);
      ::ExitProcess(static_cast<UINT>(ChildMain(args)));
    }
  }
} child_switch;

bool WaitEnded(int pid) {
  (void)testenv::WaitUntil([&] { return !Running(pid); });
  return !Running(pid);
}

TEST(SpawnWin, ChildGetsQuotedArgumentsItsEnvironmentAndAnEmptyInput) {
  fs::path dir = fs::temp_directory_path() / ("velqor-spawn-" + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::SetEnvironmentVariableA("VELQOR_SPAWN_KEPT", "inherited");
  ::SetEnvironmentVariableA("VELQOR_SPAWN_SET", "replaced in the child");
  SpawnOptions opts;
  opts.Program = Self();
  opts.Args = {"--velqor-child-env", "an \"odd\" one\\"};
  opts.Env = {{"velqor_spawn_set", "child's own"}, {"VELQOR_SPAWN_NEW", "a b=c"}};
  opts.Output = dir / "out.txt";
  auto pid = Spawn(opts);
  ::SetEnvironmentVariableA("VELQOR_SPAWN_KEPT", nullptr);
  ::SetEnvironmentVariableA("VELQOR_SPAWN_SET", nullptr);
  ASSERT_TRUE(pid) << pid.error().What();
  ASSERT_TRUE(WaitEnded(*pid));
  std::string out = ReadAll(opts.Output);
  for (auto p = out.find('\r'); p != std::string::npos; p = out.find('\r')) out.erase(p, 1);
  EXPECT_EQ(out, "an \"odd\" one\\|inherited|child's own|a b=c|stdin-empty\nto-stderr\n");
  fs::remove_all(dir);
}

TEST(SpawnWin, ProgramThatCannotStartIsAnError) {
  SpawnOptions opts;
  opts.Program = "C:\\nonexistent\\velqor-no-such-program.exe";
  auto pid = Spawn(opts);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().What(),
            "cannot start C:\\nonexistent\\velqor-no-such-program.exe: The system cannot find the path specified.");
  auto detached = StartDetached("velqor-no-such-program-on-path", {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().What(),
            "cannot start velqor-no-such-program-on-path: The system cannot find the file specified.");
}

TEST(PipedProgramWin, TalksLineByLineAndEndsWithItsOwner) {
  SpawnOptions echo;
  echo.Program = Self();
  echo.Args = {"--velqor-child-echo"};
  echo.NewSession = false;
  int pid = 0;
  {
    auto p = PipedProgram::Start(echo);
    ASSERT_TRUE(p) << p.error().What();
    pid = (*p)->Pid();
    for (const std::string& line : {std::string("one"), std::string(), std::string(40000, 'x')}) {
      ASSERT_TRUE((*p)->WriteLine(line));
      auto got = (*p)->ReadLine();
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, "got " + line);
    }
  }
  EXPECT_FALSE(Running(pid));

  SpawnOptions stays = echo;
  stays.Args = {"--velqor-child-sleep"};
  auto s = PipedProgram::Start(stays);
  ASSERT_TRUE(s);
  int sleeper = (*s)->Pid();
  EXPECT_TRUE(Running(sleeper));
  s->reset();  // ended and waited for
  EXPECT_FALSE(Running(sleeper));
}

TEST(ProcessesWin, ListFindsThisProgramAndTerminateEndsAChild) {
  auto list = ListProcesses();
  ASSERT_TRUE(list) << list.error().What();
  bool found = false;
  for (const auto& p : *list) found = found || (p.pid == static_cast<int>(::GetCurrentProcessId()) && p.exe == Self());
  EXPECT_TRUE(found) << Self();

  auto pid = StartDetached(Self(), {"--velqor-child-sleep"});
  ASSERT_TRUE(pid) << pid.error().What();
  EXPECT_TRUE(Running(*pid));
  EXPECT_TRUE(Terminate(*pid));
  EXPECT_TRUE(WaitEnded(*pid));
  EXPECT_FALSE(Terminate(0x3ffffff0));
  (void)IsElevated();                                            // answers without a prompt
  EXPECT_FALSE(OpenBrowser("C:\\Windows\\System32\\calc.exe"));  // only web links
}

}  // namespace
}  // namespace velqor::platform
