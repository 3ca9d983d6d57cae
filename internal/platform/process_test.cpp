#include "internal/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testenv/testenv.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child reports what it was given: its variables, its session, and whether a
// descriptor of ours without close-on-exec reached it.
TEST(Spawn, ChildGetsItsEnvironmentSessionAndNoStrayDescriptors) {
  fs::path dir = fs::temp_directory_path() / ("velqor-spawn-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  testenv::SetEnv("VELQOR_SPAWN_KEPT", "inherited");
  testenv::SetEnv("VELQOR_SPAWN_SET", "replaced in the child");
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 3);

  SpawnOptions opts;
  opts.Program = "/bin/sh";
  opts.Args = {"-c",
               "printf '%s|%s|%s\\n' \"$VELQOR_SPAWN_KEPT\" \"$VELQOR_SPAWN_SET\" \"$VELQOR_SPAWN_NEW\";"
               "cut -d' ' -f6 /proc/$$/stat;"
               "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo closed; fi;"
               "echo to-stderr >&2; read x || echo stdin-empty",
               "sh", std::to_string(stray)};
  opts.Env = {{"VELQOR_SPAWN_SET", "child's own"}, {"VELQOR_SPAWN_NEW", "a b=c"}};
  opts.Output = dir / "out.txt";
  auto pid = Spawn(opts);
  ::close(stray);
  testenv::UnsetEnv("VELQOR_SPAWN_KEPT");
  testenv::UnsetEnv("VELQOR_SPAWN_SET");
  ASSERT_TRUE(pid) << pid.error().What();
  int st = 0;
  ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadAll(opts.Output),
            "inherited|child's own|a b=c\n" + std::to_string(*pid) + "\nclosed\nto-stderr\nstdin-empty\n");
  EXPECT_FALSE(Running(*pid));
  fs::remove_all(dir);
}

TEST(Spawn, ProgramThatCannotStartIsAnError) {
  SpawnOptions opts;
  opts.Program = "/nonexistent/velqor-no-such-program";
  auto pid = Spawn(opts);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().What(), "cannot start /nonexistent/velqor-no-such-program: No such file or directory");

  auto detached = StartDetached("velqor-no-such-program-on-path", {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().What(), "cannot start velqor-no-such-program-on-path: No such file or directory");
}

TEST(Spawn, EndedDetachedChildIsReapedNotLeftAZombie) {
  auto pid = StartDetached("true", {});
  ASSERT_TRUE(pid) << pid.error().What();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(Running(*pid));
  int st = 0;
  EXPECT_EQ(::waitpid(*pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A piped program answers line by line, ends when its owner lets it go (whether it
// would stop by itself or not), and a program that is not there is an error.
TEST(PipedProgram, TalksLineByLineAndEndsWithItsOwner) {
  SpawnOptions echo;
  echo.Program = "sh";
  echo.SearchPath = true;
  echo.NewSession = false;
  // Answers each line, then a last line without its end once its input ends.
  echo.Args = {"-c", "while read -r l; do printf 'got %s\\r\\n' \"$l\"; done; printf bye"};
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
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);  // already waited for
  EXPECT_EQ(errno, ECHILD);

  SpawnOptions ends = echo;
  ends.Args = {"-c", "read -r l; printf 'last'"};
  auto e = PipedProgram::Start(ends);
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->WriteLine("go"));
  EXPECT_EQ((*e)->ReadLine().value_or("?"), "last");
  auto after = (*e)->ReadLine();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "the program's output ended");
  int ended_pid = (*e)->Pid();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended_pid), &info, WEXITED | WNOWAIT), 0);
  auto late = (*e)->WriteLine("anyone?");  // an error, not SIGPIPE ending the test
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "write to the program: Broken pipe");

  SpawnOptions stays = echo;
  stays.Args = {"-c", "trap '' HUP; exec sleep 600"};
  auto s = PipedProgram::Start(stays);
  ASSERT_TRUE(s);
  s->reset();  // SIGTERM ends it; the destructor waits for it

  SpawnOptions missing;
  missing.Program = "/nonexistent/velqor-no-such-program";
  auto m = PipedProgram::Start(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().What(), "cannot start /nonexistent/velqor-no-such-program: No such file or directory");
}

}  // namespace
}  // namespace velqor::platform
