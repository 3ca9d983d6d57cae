#include "internal/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  ::setenv("VELQOR_SPAWN_KEPT", "inherited", 1);
  ::setenv("VELQOR_SPAWN_SET", "replaced in the child", 1);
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
  ::unsetenv("VELQOR_SPAWN_KEPT");
  ::unsetenv("VELQOR_SPAWN_SET");
  ASSERT_TRUE(pid) << pid.error().What();
  int st = 0;
  ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadAll(opts.Output), "inherited|child's own|a b=c\n" + std::to_string(*pid) +
                                      "\nclosed\nto-stderr\nstdin-empty\n");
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

}  // namespace
}  // namespace velqor::platform
